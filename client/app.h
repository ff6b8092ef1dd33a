#pragma once

#include <QGuiApplication>
#include <QObject>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QTimer>
#include <QQuickWindow>
#include <functional>
#include <memory>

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

// The root router: which screen the state object calls for.
class AppRouter : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString route READ route NOTIFY routeChanged)
  // A failed start's error text, for the spinner route; empty while starting or before a state exists.
  Q_PROPERTY(QString startError READ startError NOTIFY startErrorChanged)
 public:
  // Without a state object (before it is created) the route is "spinner".
  explicit AppRouter(VpnState* state, QObject* parent = nullptr);
  void setState(VpnState* state);
  // "spinner" until initialised, then "home", "privacy" or "activation".
  static QString routeFor(bool initialized, bool activated, bool privacyAccepted);
  QString route() const;
  QString startError() const;
  // The spinner's "Try again": starts the state object again after a failed start.
  Q_INVOKABLE void retryStart();
 signals:
  void routeChanged();
  void startErrorChanged();

 private:
  QPointer<VpnState> state_;
  QString last_;
  QString lastStartError_;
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

  VpnState* state();
  QQuickWindow* window() const;
  // The one-second protection watch while the window can be seen. Its timer runs only while a
  // tick could do something: the kill switch is on or the guard was last seen enforcing.
  void startProtectionWatch();
  void protectionWatchTick();
  bool protectionWatchRunning() const { return watchTimer_ && watchTimer_->isActive(); }
  AppTray* tray() const { return tray_; }

 private:
  std::function<std::unique_ptr<VpnState>()> makeState_;
  std::unique_ptr<VpnState> state_;
  InAppAutomationController* automation_ = nullptr;
  AppLifecycleObserver* lifecycle_ = nullptr;
  AppRouter* router_ = nullptr;
  AppTray* tray_ = nullptr;
  void _ensureTray();
  void _stopProtectionWatch();
  void _armProtectionWatch();
  QPointer<QTimer> watchTimer_;
  bool watchWanted_ = false;  // the window can be seen
  QPointer<QQmlApplicationEngine> engine_;
  QMetaObject::Connection lifecycleConnection_;
  bool disposed_ = false;
};

}  // namespace kiv
