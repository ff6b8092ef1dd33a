#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>

class QAction;
class QMenu;
class QQuickWindow;
class QWindow;
class QSystemTrayIcon;

namespace kiv {

class Preferences;
class VpnState;

// The notification-area presence: a tray icon with the status, Connect/Disconnect and Quit, and
// the window's close turned into a hide while the tunnel runs or the kill switch is on (the
// machine would otherwise be left offline with nothing on screen).
class AppTray : public QObject {
  Q_OBJECT
 public:
  // `preferences`: where the first-hide notice is remembered (the profile's store by default).
  AppTray(VpnState* state, QQuickWindow* window, QObject* parent = nullptr,
          std::function<std::shared_ptr<Preferences>()> preferences = {});
  ~AppTray() override;

  // Whether closing the window keeps the client running: a tunnel is up or on its way, or the kill
  // switch holds the traffic.
  static bool keepsRunningOnClose(int statusCode, bool killSwitch);
  // The tray menu's status line: the button's label ("Status: Connected", "Status: Reconnecting"),
  // or "Status: Disconnected" where the button only offers to connect.
  static QString statusLine(const QString& buttonLabel, bool idle);

  bool trayShown() const;
  QMenu* menu() const { return menu_; }
  // The notice of the first hide ("" before it).
  QString lastNotice() const { return lastNotice_; }
  // The one-line notice for a hide to the tray: the first time for this user, then "" (remembered
  // in the preferences, so a restart does not repeat it).
  QString takeHideNotice();
  // The preference that remembers it.
  static QString noticeShownKey();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void _update();
  void _showWindow();

  QPointer<VpnState> state_;
  QPointer<QWindow> window_;  // a QWindow: it outlives the QQuickWindow part while it is destroyed
  QSystemTrayIcon* icon_ = nullptr;
  QMenu* menu_ = nullptr;
  QAction* status_ = nullptr;
  QAction* toggle_ = nullptr;
  QAction* quit_ = nullptr;
  std::function<std::shared_ptr<Preferences>()> preferences_;
  bool noticeShown_ = false;  // this run, also when the preference could not be stored
  QString lastNotice_;
};

}  // namespace kiv
