#include <cmath>
#include <algorithm>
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
#include <QKeyEvent>
#include <QMetaEnum>
#include <QMouseEvent>
#include <QPointingDevice>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QQuickItem>
#include <QQuickWindow>

#include "automation/layout_check.h"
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
  outputDir_ = request.outputDir;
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

namespace {
// The first object named `name` under `root`: its object children, then its visual descendants
// (list delegates have a visual parent but no object parent).
QObject* findUnder(QQuickItem* root, const QString& name) {
  if (!root) return nullptr;
  if (root->objectName() == name) return root;
  if (QObject* found = root->findChild<QObject*>(name)) return found;
  for (QQuickItem* child : root->childItems())
    if (QObject* found = findUnder(child, name)) return found;
  return nullptr;
}

void collectStacks(QQuickItem* root, QList<QQuickItem*>& out) {
  if (!root) return;
  if (root->inherits("QQuickStackView")) out << root;
  for (QQuickItem* child : root->childItems()) collectStacks(child, out);
}

QList<QQuickItem*> stackViews(QQuickWindow* w) {
  QList<QQuickItem*> out;
  if (w) collectStacks(w->contentItem(), out);
  return out;
}

QQuickItem* topPage(QQuickItem* stack) { return qobject_cast<QQuickItem*>(stack->property("currentItem").value<QObject*>()); }

// Text for a key: what a keyboard would type with it.
QString keyText(int key) {
  switch (key) {
    case Qt::Key_Return:
    case Qt::Key_Enter: return QStringLiteral("\r");
    case Qt::Key_Space: return QStringLiteral(" ");
    case Qt::Key_Tab: return QStringLiteral("\t");
    case Qt::Key_Escape: return QString(QChar(0x1b));
    default: return {};
  }
}

void sendKey(QQuickWindow* w, int key, const QString& text, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
  QCoreApplication::sendEvent(w, &press);
  QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
  QCoreApplication::sendEvent(w, &release);
}

double relativeLuminance(QRgb c) {
  const auto channel = [](int v) {
    const double x = v / 255.0;
    return x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(qRed(c)) + 0.7152 * channel(qGreen(c)) + 0.0722 * channel(qBlue(c));
}

}  // namespace

// The pixels around `item` (its bounds and 4 logical pixels beyond) whose colour changed between
// the two pictures by at least 3:1 contrast.
int focusMarkPixels(const QImage& before, const QImage& after, QQuickItem* item) {
  if (before.size() != after.size() || !item || !item->window()) return 0;
  const qreal ratio = item->window()->effectiveDevicePixelRatio();
  const QRectF scene = item->mapRectToScene(QRectF(QPointF(0, 0), item->size())).adjusted(-4, -4, 4, 4);
  const QRect area = QRect(QPoint(qFloor(scene.left() * ratio), qFloor(scene.top() * ratio)),
                           QPoint(qCeil(scene.right() * ratio), qCeil(scene.bottom() * ratio)))
                         .intersected(before.rect());
  int count = 0;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    const auto* a = reinterpret_cast<const QRgb*>(before.constScanLine(y));
    const auto* b = reinterpret_cast<const QRgb*>(after.constScanLine(y));
    for (int x = area.left(); x <= area.right(); ++x) {
      if (a[x] == b[x]) continue;
      const double la = relativeLuminance(a[x]), lb = relativeLuminance(b[x]);
      if ((std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05) >= 3.0) ++count;
    }
  }
  return count;
}

namespace {

// Scrolls the nearest scrolling view around `item` so that the item is in view, as a user scrolls
// to what they want to press. Positions outside any scrolling view stay as they are.
void scrollIntoView(QQuickItem* item) {
  for (QQuickItem* p = item->parentItem(); p; p = p->parentItem()) {
    if (!p->inherits("QQuickFlickable")) continue;
    auto* content = qobject_cast<QQuickItem*>(p->property("contentItem").value<QObject*>());
    if (!content) return;
    const qreal top = content->mapFromItem(item, QPointF(0, 0)).y();
    const qreal bottom = top + item->height();
    const qreal y = p->property("contentY").toReal();
    if (top >= y && bottom <= y + p->height()) return;
    const qreal most = std::max<qreal>(0, p->property("contentHeight").toReal() - p->height());
    p->setProperty("contentY", std::clamp<qreal>(top - (p->height() - item->height()) / 2, 0, most));
    return;
  }
}

// `path` (relative: under `base`) as an absolute path inside `base`; throws when it lies outside,
// also through a symbolic link, so a scenario cannot write elsewhere.
QString confinedPath(const QString& base, const QString& path) {
  if (base.isEmpty()) throw KivError::state(QStringLiteral("no output folder for ") + path);
#ifdef Q_OS_WIN
  constexpr Qt::CaseSensitivity cs = Qt::CaseInsensitive;
#else
  constexpr Qt::CaseSensitivity cs = Qt::CaseSensitive;
#endif
  const QString root = QDir::cleanPath(QFileInfo(base).absoluteFilePath());
  const QString full = QDir::cleanPath(QDir(root).absoluteFilePath(path));
  const auto inside = [cs](const QString& p, const QString& r) { return p.startsWith(r + QLatin1Char('/'), cs); };
  if (!inside(full, root) || path.isEmpty())
    throw KivError::argument(path + QStringLiteral(" is outside the output folder ") + root);
  const QString parent = QFileInfo(full).absolutePath();
  QDir().mkpath(parent);
  const QString realRoot = QFileInfo(root).canonicalFilePath();
  const QString realParent = QFileInfo(parent).canonicalFilePath();
  if (realRoot.isEmpty() || realParent.isEmpty() || !(realParent == realRoot || inside(realParent, realRoot)))
    throw KivError::argument(path + QStringLiteral(" is outside the output folder ") + root);
  if (QFileInfo(full).isSymLink()) throw KivError::argument(path + QStringLiteral(" is a link"));
  return full;
}

// Counts emissions of a control's `clicked` signal.
class ClickCounter : public QObject {
  Q_OBJECT
 public:
  int count = 0;
 public slots:
  void hit() { ++count; }
};
}  // namespace

QObject* InAppAutomationController::_findItem(const QString& objectName) const {
  QQuickWindow* w = window_ ? window_() : nullptr;
  if (!w) return nullptr;
  if (w->objectName() == objectName) return w;
  // Names repeat across pushed pages (every title bar has a `backButton`): the top pages first.
  const QList<QQuickItem*> stacks = stackViews(w);
  for (auto it = stacks.rbegin(); it != stacks.rend(); ++it)
    if (QObject* found = findUnder(topPage(*it), objectName)) return found;
  if (QObject* found = w->findChild<QObject*>(objectName)) return found;
  return findUnder(w->contentItem(), objectName);
}

QString InAppAutomationController::_unreachableReason(QQuickItem* item) const {
  QQuickWindow* w = item->window();
  if (!w || !w->isVisible()) return QStringLiteral("is not in a shown window");
  if (!item->isVisible() || item->opacity() <= 0.0) return QStringLiteral("is hidden");
  if (!item->isEnabled()) return QStringLiteral("is disabled");
  for (QQuickItem* stack : stackViews(w)) {
    if (!stack->isAncestorOf(item)) continue;
    if (stack->property("busy").toBool()) return QStringLiteral("is on a page that is still moving");
    QQuickItem* top = topPage(stack);
    if (top != item && !(top && top->isAncestorOf(item))) return QStringLiteral("is on a page covered by another");
  }
  const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
  if (item->width() <= 0 || item->height() <= 0 || centre.x() < 0 || centre.y() < 0 || centre.x() >= w->width() ||
      centre.y() >= w->height())
    return QStringLiteral("lies outside the window");
  for (QQuickItem* p = item->parentItem(); p; p = p->parentItem()) {
    if (!p->clip()) continue;
    if (!p->contains(p->mapFromScene(centre))) return QStringLiteral("is clipped off by its container");
  }
  return {};
}

// Waits, as a user would, until the named item is shown and can be pressed; fails with the reason.
QCoro::Task<QQuickItem*> InAppAutomationController::_reachableItem(const QString& objectName,
                                                                  std::chrono::milliseconds timeout) {
  QPointer<InAppAutomationController> self(this);
  QElapsedTimer timer;
  timer.start();
  while (true) {
    QString reason = QStringLiteral("does not exist");
    QObject* found = _findItem(objectName);
    if (found) {
      auto* item = qobject_cast<QQuickItem*>(found);
      if (!item) throw KivError::argument(objectName + QStringLiteral(" is not a control on the screen"));
      if (item->isVisible()) scrollIntoView(item);
      reason = _unreachableReason(item);
      if (reason.isEmpty()) co_return item;
    }
    if (timer.elapsed() > timeout.count()) throw KivError::timeout(timeout, objectName + QLatin1Char(' ') + reason);
    co_await sleep(50ms);
    if (!self) throw KivError::state(QStringLiteral("automation ended"));
  }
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
    // "exists": true waits for the control to appear; false for it to be gone or hidden.
    const std::optional<bool> existence = step.contains("exists") ? jsonBool(step, "exists") : std::nullopt;
    const bool exists = existence.value_or(false);
    const bool absent = existence == false;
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
      if (absent && property.isEmpty()) {
        auto* item = qobject_cast<QQuickItem*>(target);
        if (!target || (item && !item->isVisible())) co_return;
      }
      if (target && !property.isEmpty()) {
        Json actual = fromVariant(_readProperty(target, property));
        // An empty text reads as "" (the state object's absent texts read as null).
        if (actual.is_null() && expected.is_string() && expected.get<std::string>().empty()) actual = "";
        if (prefix) {
          if (actual.is_string() && fromStd(actual.get<std::string>()).startsWith(*prefix)) co_return;
        } else if ((actual == expected) != negate) {
          co_return;
        }
      }
      if (timer.elapsed() > timeout.count()) {
        const QString what = absent && property.isEmpty() ? objectName + QStringLiteral(" never went away")
                             : exists && property.isEmpty()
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
    QQuickItem* item = co_await _reachableItem(objectName, timeout);
    if (!self) co_return;
    QQuickWindow* w = item->window();
    if (op == QLatin1String("type")) {
      // Key events into the focused field, replacing its text as a user's select-all and typing would.
      const QString text = jsonString(step, "text");
      w->requestActivate();
      item->forceActiveFocus(Qt::OtherFocusReason);
      if (!item->hasActiveFocus()) throw KivError::state(objectName + QStringLiteral(" does not take the focus"));
      QMetaObject::invokeMethod(item, "selectAll");
      if (text.isEmpty()) sendKey(w, Qt::Key_Delete, {});
      for (const QChar ch : text) {
        const int key = ch.isLetterOrNumber() && ch.unicode() < 128 ? ch.toUpper().unicode() : Qt::Key_unknown;
        sendKey(w, key, QString(ch));
      }
      // A field may reformat what is typed (upper case); one that did not follow the keys at all
      // never had them.
      if (item->property("text").toString().compare(text, Qt::CaseInsensitive) != 0)
        throw KivError::state(objectName + QStringLiteral(" shows \"") + item->property("text").toString() +
                              QStringLiteral("\" after typing"));
      co_return;
    }
    // A real press and release at the item's centre; the control must report the click, or
    // something else took the press (an item on top of it).
    const int signalIndex = item->metaObject()->indexOfSignal("clicked()");
    if (signalIndex < 0) throw KivError::argument(objectName + QStringLiteral(" cannot be clicked"));
    ClickCounter counter;
    const QMetaMethod slot = counter.metaObject()->method(counter.metaObject()->indexOfSlot("hit()"));
    QObject::connect(item, item->metaObject()->method(signalIndex), &counter, slot);
    const QPointF at = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    const QPointF global = w->mapToGlobal(at.toPoint());
    const QPointingDevice* mouse = QPointingDevice::primaryPointingDevice();
    QMouseEvent press(QEvent::MouseButtonPress, at, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier, mouse);
    QCoreApplication::sendEvent(w, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, at, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier,
                        mouse);
    QCoreApplication::sendEvent(w, &release);
    if (counter.count == 0)
      throw KivError::state(objectName + QStringLiteral(" did not take the press: another item covers it"));
    co_return;
  }
  if (op == QLatin1String("key")) {
    // One key to the focused item, by its Qt name without the "Key_" prefix.
    const QString name = jsonString(step, "key");
    bool ok = false;
    const int key = QMetaEnum::fromType<Qt::Key>().keyToValue(("Key_" + name).toLatin1().constData(), &ok);
    if (!ok || name.isEmpty()) throw KivError::argument(QStringLiteral("unknown key: ") + name);
    QQuickWindow* w = window_ ? window_() : nullptr;
    if (!w || !w->isVisible()) throw KivError::state(QStringLiteral("no shown window"));
    w->requestActivate();
    sendKey(w, key, keyText(key), key == Qt::Key_Backtab ? Qt::ShiftModifier : Qt::NoModifier);
    co_return;
  }
  if (op == QLatin1String("focus_mark")) {
    // One key that moves the focus (Tab by default), then the focused control must show it: around
    // the control, enough pixels change with at least 3:1 contrast between before and after (a
    // 2-pixel mark along about half its outline or more). Optionally saves the "after" picture.
    const QString name = step.contains("key") ? jsonString(step, "key") : QStringLiteral("Tab");
    bool ok = false;
    const int key = QMetaEnum::fromType<Qt::Key>().keyToValue(("Key_" + name).toLatin1().constData(), &ok);
    if (!ok || name.isEmpty()) throw KivError::argument(QStringLiteral("unknown key: ") + name);
    QQuickWindow* w = window_ ? window_() : nullptr;
    if (!w || !w->isVisible()) throw KivError::state(QStringLiteral("no shown window"));
    w->requestActivate();
    const QImage before = w->grabWindow().convertToFormat(QImage::Format_RGB32);
    sendKey(w, key, keyText(key), key == Qt::Key_Backtab ? Qt::ShiftModifier : Qt::NoModifier);
    co_await sleep(std::chrono::milliseconds(jsonInt(step, "settle_ms").value_or(350)));
    if (!self) co_return;
    const QImage after = w->grabWindow().convertToFormat(QImage::Format_RGB32);
    QQuickItem* focused = w->activeFocusItem();
    if (!focused || focused == w->contentItem())
      throw KivError::state(name + QStringLiteral(" left no control focused"));
    const QString path = step.contains("path") ? confinedPath(outputDir_, jsonString(step, "path")) : QString();
    if (!path.isEmpty() && !after.save(path)) throw KivError::plain(QStringLiteral("screenshot failed: ") + path);
    const int changed = focusMarkPixels(before, after, focused);
    const QSizeF size = focused->size() * w->effectiveDevicePixelRatio();
    const int needed = static_cast<int>(size.width() + size.height());
    if (changed < needed)
      throw KivError::state(QStringLiteral("focus on ") + focused->objectName() + QStringLiteral(" (") +
                            QString::fromLatin1(focused->metaObject()->className()) + QStringLiteral(") shows ") +
                            QString::number(changed) + QStringLiteral(" pixels changed at 3:1, under ") +
                            QString::number(needed));
    co_return;
  }
  if (op == QLatin1String("resize")) {
    // The window's size, as a user would drag it (within its minimum).
    QQuickWindow* w = window_ ? window_() : nullptr;
    if (!w) throw KivError::state(QStringLiteral("no window"));
    const auto width = jsonInt(step, "width");
    const auto height = jsonInt(step, "height");
    w->resize(std::clamp(static_cast<int>(width.value_or(w->width())), w->minimumWidth(), 10000),
              std::clamp(static_cast<int>(height.value_or(w->height())), w->minimumHeight(), 10000));
    co_await sleep(100ms);
    co_return;
  }
  if (op == QLatin1String("check_layout")) {
    // After the pages stop moving: what a user would see cut off, outside the window or covered.
    QQuickWindow* w = window_ ? window_() : nullptr;
    if (!w) throw KivError::state(QStringLiteral("no window"));
    QElapsedTimer timer;
    timer.start();
    const auto moving = [w] {
      for (QQuickItem* stack : stackViews(w))
        if (stack->property("busy").toBool()) return true;
      return false;
    };
    while (moving() && timer.elapsed() < timeout.count()) {
      co_await sleep(50ms);
      if (!self) co_return;
    }
    const QStringList problems = layoutProblems(w);
    if (!problems.isEmpty())
      throw KivError::state(QStringLiteral("layout: ") + problems.mid(0, 12).join(QStringLiteral("; ")));
    co_return;
  }
  if (op == QLatin1String("clipboard")) {
    // Saves the clipboard's plain text to a file, for the test to read back.
    const QString path = confinedPath(outputDir_, jsonString(step, "path"));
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
    const QString path = confinedPath(outputDir_, jsonString(step, "path"));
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

#include "in_app_automation_controller.moc"
