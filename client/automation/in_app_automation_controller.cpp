#include <functional>

#include "automation/in_app_automation_controller.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImage>
#include <QMetaMethod>
#include <QMetaProperty>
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
  if (!w->contentItem()) return nullptr;
  if (QObject* found = w->contentItem()->findChild<QObject*>(objectName)) return found;
  // List delegates (the server tiles) have a visual parent but no object parent.
  std::function<QObject*(QQuickItem*)> visual = [&](QQuickItem* item) -> QObject* {
    for (QQuickItem* child : item->childItems()) {
      if (child->objectName() == objectName) return child;
      if (QObject* found = child->findChild<QObject*>(objectName)) return found;
      if (QObject* found = visual(child)) return found;
    }
    return nullptr;
  };
  return visual(w->contentItem());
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

namespace {
// A typed value (a gadget such as the connect button's) as a map of its properties, so that a
// scenario compares it as a JSON object.
QVariant gadgetAsMap(const QVariant& value) {
  const QMetaType type = value.metaType();
  const QMetaObject* mo = type.metaObject();
  if (!mo || !(type.flags() & QMetaType::IsGadget)) return value;
  QVariantMap out;
  for (int i = mo->propertyOffset(); i < mo->propertyCount(); ++i) {
    const QMetaProperty p = mo->property(i);
    out.insert(QString::fromLatin1(p.name()), p.readOnGadget(value.constData()));
  }
  return out;
}
}  // namespace

QVariant InAppAutomationController::_readProperty(QObject* target, const QString& name) const {
  // The state object answers for every item of its record, screen-bound or not.
  if (target == state_.data()) {
    const QVariant item = state_->item(name);
    if (item.isValid()) return item;
  }
  return gadgetAsMap(target->property(name.toUtf8().constData()));
}

namespace {
bool boolArg(const Json& args, size_t i) {
  if (!args.is_array() || args.size() <= i || !args[i].is_boolean())
    throw KivError::argument(QStringLiteral("argument %1 must be true or false").arg(i + 1));
  return args[i].get<bool>();
}
QString textArg(const Json& args, size_t i) {
  if (!args.is_array() || args.size() <= i || !args[i].is_string())
    throw KivError::argument(QStringLiteral("argument %1 must be a text").arg(i + 1));
  return fromStd(args[i].get<std::string>());
}
}  // namespace

// The user operations of the state object by their own names, with their JSON arguments.
std::optional<QCoro::Task<void>> InAppAutomationController::_userOperation(const QString& name, const Json& args) {
  VpnState* s = state_.data();
  if (name == QLatin1String("connect"))
    return s->connect(args.is_array() && !args.empty() ? boolArg(args, 0) : false);
  if (name == QLatin1String("disconnect")) return s->disconnect();
  if (name == QLatin1String("setKillSwitch")) return s->setKillSwitch(boolArg(args, 0));
  if (name == QLatin1String("setRuBypass")) return s->setRuBypass(boolArg(args, 0));
  if (name == QLatin1String("setAiBypass")) return s->setAiBypass(boolArg(args, 0));
  if (name == QLatin1String("setAdBlock")) return s->setAdBlock(boolArg(args, 0));
  if (name == QLatin1String("setDebugLogging")) return s->setDebugLogging(boolArg(args, 0));
  if (name == QLatin1String("addBypassDomain"))
    return [](VpnState* state, QString text) -> QCoro::Task<void> { co_await state->addBypassDomain(text); }(
        s, textArg(args, 0));
  if (name == QLatin1String("removeBypassDomain")) return s->removeBypassDomain(textArg(args, 0));
  if (name == QLatin1String("openProtectionSettings")) return s->openProtectionSettings();
  if (name == QLatin1String("restoreSettingsFromServer")) return s->restoreSettingsFromServer();
  if (name == QLatin1String("activateWithCode")) return s->activateWithCode(textArg(args, 0));
  if (name == QLatin1String("acceptPrivacyDisclosure")) return s->acceptPrivacyDisclosure();
  if (name == QLatin1String("selectServer")) return s->selectServer(textArg(args, 0));
  if (name == QLatin1String("testAllLatencies")) return s->testAllLatencies();
  if (name == QLatin1String("testLatency")) return s->testLatency(textArg(args, 0));
  if (name == QLatin1String("switchMethod")) return s->switchMethod(textArg(args, 0));
  return std::nullopt;
}

QCoro::Task<void> InAppAutomationController::_runStep(const Json& step) {
  QPointer<InAppAutomationController> self(this);
  const QString op = jsonString(step, "op");
  const auto timeout = std::chrono::milliseconds(jsonInt(step, "timeout_ms").value_or(10000));
  if (op == QLatin1String("wait")) {
    const QString property = jsonString(step, "property");
    const QString objectName = jsonString(step, "object");
    const bool exists = jsonBool(step, "exists").value_or(false);
    const bool negate = step.contains("not_equals");
    // "starts_with": a text that begins with the given one.
    const std::optional<QString> prefix =
        step.contains("starts_with") ? std::optional<QString>(jsonString(step, "starts_with")) : std::nullopt;
    const Json expected = prefix                        ? Json(*prefix)
                          : negate                      ? step["not_equals"]
                          : step.contains("equals")     ? step["equals"]
                                                        : Json(true);
    QElapsedTimer timer;
    timer.start();
    while (true) {
      QObject* target = objectName.isEmpty() ? static_cast<QObject*>(state_.data()) : _findItem(objectName);
      if (target && exists && property.isEmpty()) co_return;
      if (target && !property.isEmpty()) {
        const Json actual = fromVariant(_readProperty(target, property));
        if (prefix) {
          if (actual.is_string() && fromStd(actual.get<std::string>()).startsWith(*prefix)) co_return;
        } else if ((actual == expected) != negate) {
          co_return;
        }
      }
      if (timer.elapsed() > timeout.count()) {
        const QString what = exists && property.isEmpty()
                                 ? objectName + QStringLiteral(" never appeared")
                                 : property + (negate ? QStringLiteral(" never left ") : QStringLiteral(" never became ")) +
                                       dumpJsonText(expected);
        throw KivError::timeout(timeout, what);
      }
      co_await sleep(50ms);
      if (!self) co_return;
    }
  }
  if (op == QLatin1String("call")) {
    if (!state_) throw KivError::state(QStringLiteral("no state object"));
    const QString method = jsonString(step, "method");
    const Json args = step.value("args", Json::array());
    if (auto operation = _userOperation(method, args)) {
      co_await withTimeLimit(std::move(*operation), timeout, method + QStringLiteral(" did not finish"));
      co_return;
    }
    if (!invokeByName(state_, method, args, nullptr))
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
    } else if (item->property("enabled").isValid() && !item->property("enabled").toBool()) {
      // A user's press on a disabled control does nothing; a scenario that relies on it is wrong.
      throw KivError::state(objectName + QStringLiteral(" is disabled"));
    } else if (!QMetaObject::invokeMethod(item, "clicked")) {
      throw KivError::argument(objectName + QStringLiteral(" cannot be clicked"));
    }
    co_return;
  }
  if (op == QLatin1String("clipboard")) {
    // Saves the clipboard's plain text to a file, for the test to read back.
    const QString path = jsonString(step, "path");
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile out(path);
    const QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard || !out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(clipboard->text().toUtf8()) < 0)
      throw KivError::plain(QStringLiteral("clipboard not saved: ") + path);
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
