#pragma once

#include <QAbstractNativeEventFilter>
#include <QGuiApplication>
#include <QObject>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QTimer>
#include <QQuickWindow>
#include <chrono>
#include <functional>
#include <memory>

#include "screens/app_router.h"
#include "state/vpn_state.h"

namespace kiv {

class InAppAutomationController;
class AppTray;

// Maps the toolkit's application states onto "resumed", "inactive", "hidden", "paused", "detached".
// "inactive" (another window has the focus) neither resumes nor leaves.
class AppLifecycleObserver : public QObject {
  Q_OBJECT
 public:
  AppLifecycleObserver(std::function<void()> onResumed, std::function<void()> onLeft, QObject* parent = nullptr)
      : QObject(parent), onResumed_(std::move(onResumed)), onLeft_(std::move(onLeft)) {}

  static QString stateName(Qt::ApplicationState state);
  void didChangeAppLifecycleState(const QString& state);

 private:
  std::function<void()> onResumed_;
  std::function<void()> onLeft_;
};

// The end of the Windows session (log-off, shutdown, restart). The system asks every top-level
// window whether the session may end (WM_QUERYENDSESSION), then tells them that it ends
// (WM_ENDSESSION) and ends the process as soon as that message returns: a quit posted to the event
// loop never runs. The orderly stop therefore runs inside that message; from the question on, the
// end of the session is held with a reason the system shows the user. Qt's own handling (its
// session manager, aboutToQuit) still follows each message.
class SessionEndFilter : public QAbstractNativeEventFilter {
 public:
  // The messages' documented numbers, so that the rule is checked where they are not defined.
  static constexpr unsigned kQueryEndSession = 0x0011;
  static constexpr unsigned kEndSession = 0x0016;
  struct Hooks {
    std::function<void(void* window, const QString& reason)> block;  // ShutdownBlockReasonCreate
    std::function<void(void* window)> unblock;                        // ShutdownBlockReasonDestroy
    std::function<void()> stop;  // the orderly stop, bounded; runs before the message returns
  };
  explicit SessionEndFilter(Hooks hooks) : hooks_(std::move(hooks)) {}
  // The Win32 calls for block and unblock; elsewhere they do nothing.
  static Hooks platformHooks(std::function<void()> stop);

  // True when the message is to be answered here and kept from Qt: an end message for another
  // window while the stop runs (Qt's own handling would quit, which ends the stop's loop too).
  bool onMessage(void* window, unsigned message, quintptr wParam);
  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

 private:
  Hooks hooks_;
  void* blocked_ = nullptr;
  bool stopped_ = false;
  bool stopping_ = false;  // the stop turns the event loop: the other windows' messages come in it
};

// The root application state: owns the state object for the life of the process.
class KivVpnAppState : public QObject {
  Q_OBJECT
 public:
  KivVpnAppState(std::function<std::unique_ptr<VpnState>()> makeState, QObject* parent = nullptr);
  ~KivVpnAppState() override;

  void initState();
  void build(QQmlApplicationEngine& engine);
  void dispose();
  // The session ends: the tray's Quit done in place, since no event loop runs after it. A running
  // tunnel is disconnected as the user would (the event loop turning inside, user input left out),
  // then the state object is disposed, which asks the engines to end, and `waitForEngines` waits
  // for them with what is left of `limit`.
  void endSession(std::chrono::milliseconds limit, const std::function<void(std::chrono::milliseconds)>& waitForEngines);

  VpnState* state();
  QQuickWindow* window() const;
  // Whether the guard's pushes are listened to: while the kill switch is on or the guard was
  // last seen enforcing, whatever the window does. The guard is asked only on a push (and at
  // start, on resume and after the pipe reconnects); no timer runs.
  bool protectionWatchRunning() const;
  AppTray* tray() const { return tray_; }

 private:
  std::function<std::unique_ptr<VpnState>()> makeState_;
  std::unique_ptr<VpnState> state_;
  InAppAutomationController* automation_ = nullptr;
  AppLifecycleObserver* lifecycle_ = nullptr;
  AppRouter* router_ = nullptr;
  AppTray* tray_ = nullptr;
  void _ensureTray();
  void _armProtectionWatch();
  void _onProtectionPushed();
  bool protectionRefreshing_ = false;
  bool protectionPushedAgain_ = false;
  QPointer<QQmlApplicationEngine> engine_;
  QMetaObject::Connection lifecycleConnection_;
  bool disposed_ = false;
  bool sessionEnded_ = false;
};

}  // namespace kiv
