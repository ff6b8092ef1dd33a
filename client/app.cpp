#include "app.h"
#include "automation_build.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QLocale>
#include <QQuickWindow>
#include <QTimer>

#include "engines/vpn_backend.h"

#ifdef Q_OS_WIN
#include <qt_windows.h>
#endif

#include "app_tray.h"
#include "controls/accessible_application.h"
#include "controls/button_keys.h"
#include "controls/bundled_images.h"
#include "controls/face_images.h"
#include "i18n/language.h"

#include "core/startup_trace.h"
#include "core/telemetry.h"
#include "qml/qml_singletons.h"
#include "automation/automation_harness.h"
#include "automation/in_app_automation_controller.h"

namespace kiv {

QString AppLifecycleObserver::stateName(Qt::ApplicationState state) {
  switch (state) {
    case Qt::ApplicationActive: return QStringLiteral("resumed");
    case Qt::ApplicationInactive: return QStringLiteral("inactive");
    case Qt::ApplicationHidden: return QStringLiteral("hidden");
    case Qt::ApplicationSuspended: return QStringLiteral("paused");
  }
  return QStringLiteral("inactive");
}

void AppLifecycleObserver::didChangeAppLifecycleState(const QString& state) {
  spawn(telemetry().logEvent(QStringLiteral("app_lifecycle_changed"),
                             {.level = QStringLiteral("debug"), .fields = Json{{"state", state}}}));
  if (state == QLatin1String("resumed")) {
    if (onResumed_) onResumed_();
  } else if (state == QLatin1String("inactive")) {
    // A desktop window beside another program is inactive but in plain view: nothing leaves.
  } else if (onLeft_) {
    onLeft_();
  }
}

KivVpnAppState::KivVpnAppState(std::function<std::unique_ptr<VpnState>()> makeState, QObject* parent)
    : QObject(parent), makeState_(std::move(makeState)) {}

KivVpnAppState::~KivVpnAppState() { dispose(); }

VpnState* KivVpnAppState::state() {
  if (!state_) {
    state_ = makeState_();
    startup::mark("state object created");
    connect(state_.get(), &VpnState::connectionChanged, this, &KivVpnAppState::_armProtectionWatch);
    connect(state_.get(), &VpnState::settingsChanged, this, &KivVpnAppState::_armProtectionWatch);
    connect(&state_->backend(), &VpnBackend::protectionPushed, this, &KivVpnAppState::_onProtectionPushed);
    VpnStateSingleton::instance = state_.get();
    if (router_) router_->setState(state_.get());
  }
  return state_.get();
}

QQuickWindow* KivVpnAppState::window() const {
  if (!engine_ || engine_->rootObjects().isEmpty()) return nullptr;
  return qobject_cast<QQuickWindow*>(engine_->rootObjects().first());
}

void KivVpnAppState::initState() {
  // Back in the foreground: the engine's status and the tunnel are looked at again. Leaving it
  // stops nothing: the guard's pushes cost nothing while nothing changes.
  lifecycle_ = new AppLifecycleObserver(
      [this] {
        spawn(state()->refreshStatus());
        spawn(state()->verifyTunnelOnResume());
      },
      [] {}, this);
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    lifecycleConnection_ = connect(app, &QGuiApplication::applicationStateChanged, lifecycle_,
                                   [this](Qt::ApplicationState s) {
                                     lifecycle_->didChangeAppLifecycleState(AppLifecycleObserver::stateName(s));
                                   });
    connect(app, &QCoreApplication::aboutToQuit, lifecycle_,
            [this] { lifecycle_->didChangeAppLifecycleState(QStringLiteral("detached")); });
  }
  state();
#if KIV_AUTOMATION
  // Automation: the harness gets the state object, the controller runs scenarios.
  AutomationHarness::instance().attach(state());
  automation_ = new InAppAutomationController(state(), [this] { return window(); }, this);
  automation_->start();
  startup::mark("automation started");
#endif
  _ensureTray();
  // The state object's start-up, not awaited; a failure becomes its error message.
  startup::mark("state object init started");
  state()->requestInit();
}

// The guard's pushes are listened to while they could tell something: the kill switch is on or
// the guard was last seen enforcing. The state object announces both.
void KivVpnAppState::_armProtectionWatch() {
  if (!state_) return;
  bool useful = false;
  if (state_->initialized()) {
    const auto phase = state_->protection().phase;
    useful = state_->killSwitch() || phase == VpnProtectionPhase::blocked || phase == VpnProtectionPhase::forwarding;
  }
  state_->backend().watchProtection(useful && !disposed_);
}

bool KivVpnAppState::protectionWatchRunning() const { return state_ && state_->backend().protectionWatched(); }

// A push (or a subscription that stood again) asks the guard once; pushes that come while that
// answer is awaited ask once more after it, so the last change is never left unread.
void KivVpnAppState::_onProtectionPushed() {
  if (disposed_ || !state_ || !state_->initialized()) return;
  if (protectionRefreshing_) {
    protectionPushedAgain_ = true;
    return;
  }
  protectionRefreshing_ = true;
  spawn([](QPointer<KivVpnAppState> self) -> QCoro::Task<void> {
    do {
      self->protectionPushedAgain_ = false;
      co_await self->state_->refreshProtection();  // skips itself while one runs
    } while (self && self->protectionPushedAgain_ && !self->disposed_);
    if (self) self->protectionRefreshing_ = false;
  }(this));
}

void KivVpnAppState::build(QQmlApplicationEngine& engine) {
  engine_ = &engine;
  installAccessibleApplicationName(QStringLiteral("Kiv B2B"));
  Language::instance()->start(&engine);  // the system's language or the one chosen in settings
  // The window may come before the state object: the router shows the spinner until it exists.
  router_ = new AppRouter(state_.get(), this);
  AppRouterSingleton::instance = router_;
  engine.addImageProvider(QStringLiteral("kivface"), new FaceImageProvider);
  engine.addImageProvider(QStringLiteral("kiv"), new BundledImageProvider);
  // The module "Kiv" lives under this resource root (its plugin is imported statically).
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Kiv/qml/main.qml")));
  if (QQuickWindow* w = window()) ButtonKeys::install(w);
  _ensureTray();
}

// Once both the window and the state object exist.
void KivVpnAppState::_ensureTray() {
  if (tray_ || !state_ || !window()) return;
  tray_ = new AppTray(state_.get(), window(), this);
}

void KivVpnAppState::endSession(std::chrono::milliseconds limit,
                                const std::function<void(std::chrono::milliseconds)>& waitForEngines) {
  if (sessionEnded_) return;
  sessionEnded_ = true;
  const QDeadlineTimer deadline(limit);
  if (state_ && !disposed_ && state_->initialized() && state_->statusCode() != 0) {
    struct Progress {
      QEventLoop loop;
      bool done = false;
    };
    auto progress = std::make_shared<Progress>();
    spawn([](QPointer<VpnState> state, std::weak_ptr<Progress> weak) -> QCoro::Task<void> {
      try {
        if (state) co_await state->disconnect();
      } catch (...) {
        // A failed disconnect does not hold the session: the engines are asked to end below.
      }
      if (auto p = weak.lock()) {
        p->done = true;
        p->loop.quit();
      }
    }(state_.get(), progress));
    if (!progress->done) {
      QTimer::singleShot(std::max<qint64>(deadline.remainingTime(), 0), &progress->loop, &QEventLoop::quit);
      progress->loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
  }
  dispose();
  if (waitForEngines) waitForEngines(std::chrono::milliseconds(std::max<qint64>(deadline.remainingTime(), 0)));
  // Last: the quit it posts would end the loop above at once (a quit ends every loop of the thread).
  quitApplication();
}

SessionEndFilter::Hooks SessionEndFilter::platformHooks(std::function<void()> stop) {
  Hooks hooks;
  hooks.stop = std::move(stop);
#ifdef Q_OS_WIN
  hooks.block = [](void* window, const QString& reason) {
    ShutdownBlockReasonCreate(static_cast<HWND>(window), reinterpret_cast<const wchar_t*>(reason.utf16()));
  };
  hooks.unblock = [](void* window) { ShutdownBlockReasonDestroy(static_cast<HWND>(window)); };
#endif
  return hooks;
}

bool SessionEndFilter::onMessage(void* window, unsigned message, quintptr wParam) {
  if (message == kQueryEndSession) {
    // Asked of every top-level window: one reason, on the first that asks.
    if (!blocked_ && !stopped_ && window) {
      blocked_ = window;
      //: Shown by Windows while the client holds the end of the session (log-off, shutdown).
      if (hooks_.block) hooks_.block(window, QCoreApplication::translate("Kiv", "Kiv B2B is disconnecting the VPN."));
    }
    return false;
  }
  if (message != kEndSession) return false;
  if (stopping_) return true;
  // wParam false: another program cancelled the end of the session, and the client goes on.
  if (wParam && !stopped_) {
    stopped_ = true;
    stopping_ = true;
    if (hooks_.stop) hooks_.stop();
    stopping_ = false;
  }
  if (blocked_) {
    if (hooks_.unblock) hooks_.unblock(blocked_);
    blocked_ = nullptr;
  }
  return false;
}

bool SessionEndFilter::nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) {
#ifdef Q_OS_WIN
  static_assert(kQueryEndSession == WM_QUERYENDSESSION && kEndSession == WM_ENDSESSION);
  if (eventType == "windows_generic_MSG" && message) {
    const MSG* msg = static_cast<const MSG*>(message);
    if (onMessage(msg->hwnd, msg->message, static_cast<quintptr>(msg->wParam))) {
      if (result) *result = 0;  // WM_ENDSESSION is answered with 0
      return true;
    }
  }
#else
  Q_UNUSED(eventType);
  Q_UNUSED(message);
  Q_UNUSED(result);
#endif
  return false;  // otherwise Qt answers the messages itself
}

void KivVpnAppState::dispose() {
  if (disposed_) return;
  disposed_ = true;
  QObject::disconnect(lifecycleConnection_);
  _armProtectionWatch();
#if KIV_AUTOMATION
  if (automation_) spawn(automation_->dispose());
#endif
  if (state_) state_->dispose();
}

}  // namespace kiv
