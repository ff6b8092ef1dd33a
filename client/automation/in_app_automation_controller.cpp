#include "automation/in_app_automation_controller.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImage>
#include <QMetaMethod>
#include <QQuickItem>
#include <QQuickWindow>

#include "core/telemetry.h"
#include "state/vpn_state.h"

namespace kiv {

InAppAutomationController::InAppAutomationController(VpnState* state, std::function<QQuickWindow*()> window,
                                                     QObject* parent)
    : QObject(parent), state_(state), window_(std::move(window)) {}

InAppAutomationController::~InAppAutomationController() {
  if (listening_) AutomationHarness::instance().removeListener();
  QObject::disconnect(subscription_);
}

void InAppAutomationController::start() {
  auto& harness = AutomationHarness::instance();
  for (auto& r : harness.takePendingScenarioRequests()) _enqueue(std::move(r));
  subscription_ = connect(&harness, &AutomationHarness::scenarioRequests, this,
                          [this](const AutomationScenarioRequest& r) { _enqueue(r); });
  harness.addListener();
  listening_ = true;
}

QCoro::Task<void> InAppAutomationController::dispose() {
  QObject::disconnect(subscription_);
  if (listening_) AutomationHarness::instance().removeListener();
  listening_ = false;
  co_return;
}

void InAppAutomationController::_enqueue(AutomationScenarioRequest request) {
  if (!request.id.isEmpty()) {
    if (seenScenarioIds_.contains(request.id)) return;  // a scenario runs once
    seenScenarioIds_.insert(request.id);
  }
  QPointer<InAppAutomationController> self(this);
  spawn(queue_.run<void>([self, request]() -> QCoro::Task<void> {
    if (self) return self->_run(request);
    return []() -> QCoro::Task<void> { co_return; }();
  }));
}

void InAppAutomationController::_fail(const QString& scenario, const QString& message) {
  qCritical().noquote() << QStringLiteral("[Automation] scenario %1 failed: %2").arg(scenario, message);
  QCoreApplication::exit(3);
}

QCoro::Task<void> InAppAutomationController::_run(AutomationScenarioRequest request) {
  QPointer<InAppAutomationController> self(this);
  if (!request.id.isEmpty())
    co_await telemetry().updateContext(TelemetryContext{.scenarioId = request.id});
  int index = 0;
  for (const auto& step : request.steps) {
    if (!self) co_return;
    ++index;
    try {
      co_await _runStep(step);
    } catch (...) {
      if (self)
        _fail(request.id, QStringLiteral("step %1 (%2): %3").arg(index).arg(dumpJsonText(step), currentErrorText()));
      co_return;
    }
  }
}

QObject* InAppAutomationController::_findItem(const QString& objectName) const {
  QQuickWindow* w = window_ ? window_() : nullptr;
  if (!w) return nullptr;
  if (w->objectName() == objectName) return w;
  if (QObject* found = w->findChild<QObject*>(objectName)) return found;
  return w->contentItem() ? w->contentItem()->findChild<QObject*>(objectName) : nullptr;
}

namespace {
// Invokes a method of `target` by name with JSON arguments converted to its parameter types.
bool invokeByName(QObject* target, const QString& name, const Json& args, QVariant* result) {
  const QMetaObject* mo = target->metaObject();
  const int argc = args.is_array() ? static_cast<int>(args.size()) : 0;
  for (int i = mo->methodCount() - 1; i >= 0; --i) {
    const QMetaMethod m = mo->method(i);
    if (QString::fromLatin1(m.name()) != name || m.parameterCount() != argc) continue;
    QList<QVariant> values;
    for (int a = 0; a < argc; ++a) {
      QVariant v = toVariant(args[a]);
      if (!v.convert(m.parameterMetaType(a))) return false;
      values << v;
    }
    QGenericArgument ga[10];
    for (int a = 0; a < argc && a < 10; ++a) ga[a] = QGenericArgument(m.parameterMetaType(a).name(), values[a].constData());
    QVariant ret;
    const bool ok = m.invoke(target, Qt::DirectConnection, QGenericReturnArgument(), ga[0], ga[1], ga[2], ga[3],
                             ga[4], ga[5], ga[6], ga[7], ga[8], ga[9]);
    if (result) *result = ret;
    return ok;
  }
  return false;
}
}  // namespace

QCoro::Task<void> InAppAutomationController::_runStep(const Json& step) {
  QPointer<InAppAutomationController> self(this);
  const QString op = jsonString(step, "op");
  const auto timeout = std::chrono::milliseconds(jsonInt(step, "timeout_ms").value_or(10000));
  if (op == QLatin1String("wait")) {
    const QString property = jsonString(step, "property");
    const QString objectName = jsonString(step, "object");
    const Json expected = step.contains("equals") ? step["equals"] : Json(true);
    QElapsedTimer timer;
    timer.start();
    while (true) {
      QObject* target = objectName.isEmpty() ? static_cast<QObject*>(state_.data()) : _findItem(objectName);
      if (target) {
        const Json actual = fromVariant(target->property(property.toUtf8().constData()));
        if (actual == expected) co_return;
      }
      if (timer.elapsed() > timeout.count())
        throw KivError::timeout(timeout, property + QStringLiteral(" never became ") + dumpJsonText(expected));
      co_await sleep(50ms);
      if (!self) co_return;
    }
  }
  if (op == QLatin1String("call")) {
    if (!state_) throw KivError::state(QStringLiteral("no state object"));
    const QString method = jsonString(step, "method");
    if (!invokeByName(state_, method, step.value("args", Json::array()), nullptr))
      throw KivError::argument(QStringLiteral("cannot call ") + method);
    co_return;
  }
  if (op == QLatin1String("type") || op == QLatin1String("click")) {
    const QString objectName = jsonString(step, "object");
    QElapsedTimer timer;
    timer.start();
    QObject* item = nullptr;
    while (!(item = _findItem(objectName))) {
      if (timer.elapsed() > timeout.count())
        throw KivError::timeout(timeout, QStringLiteral("no item named ") + objectName);
      co_await sleep(50ms);
      if (!self) co_return;
    }
    if (op == QLatin1String("type")) {
      item->setProperty("text", jsonString(step, "text"));
    } else if (!QMetaObject::invokeMethod(item, "clicked")) {
      throw KivError::argument(objectName + QStringLiteral(" cannot be clicked"));
    }
    co_return;
  }
  if (op == QLatin1String("sleep")) {
    co_await sleep(std::chrono::milliseconds(jsonInt(step, "ms").value_or(0)));
    co_return;
  }
  if (op == QLatin1String("screenshot")) {
    QQuickWindow* w = window_ ? window_() : nullptr;
    if (!w) throw KivError::state(QStringLiteral("no window"));
    co_await sleep(std::chrono::milliseconds(jsonInt(step, "settle_ms").value_or(300)));
    if (!self) co_return;
    const QString path = jsonString(step, "path");
    QDir().mkpath(QFileInfo(path).absolutePath());
    const QImage image = w->grabWindow();
    if (image.isNull() || !image.save(path)) throw KivError::plain(QStringLiteral("screenshot failed: ") + path);
    qInfo().noquote() << "[Automation] screenshot" << path;
    co_return;
  }
  if (op == QLatin1String("quit")) {
    QCoreApplication::exit(static_cast<int>(jsonInt(step, "status").value_or(0)));
    co_return;
  }
  throw KivError::argument(QStringLiteral("unknown step op: ") + op);
}

}  // namespace kiv
