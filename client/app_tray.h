#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

class QAction;
class QMenu;
class QQuickWindow;
class QWindow;
class QSystemTrayIcon;

namespace kiv {

class VpnState;

// The notification-area presence: a tray icon with the status, Connect/Disconnect and Quit, and
// the window's close turned into a hide while the tunnel runs or the kill switch is on (the
// machine would otherwise be left offline with nothing on screen).
class AppTray : public QObject {
  Q_OBJECT
 public:
  AppTray(VpnState* state, QQuickWindow* window, QObject* parent = nullptr);
  ~AppTray() override;

  // Whether closing the window keeps the client running: a tunnel is up or on its way, or the kill
  // switch holds the traffic.
  static bool keepsRunningOnClose(int statusCode, bool killSwitch);
  // The tray menu's status line ("Status: Connected").
  static QString statusLine(const QString& buttonLabel);

  bool trayShown() const;
  QMenu* menu() const { return menu_; }
  // The notice of the first hide, once per run ("" before it).
  QString lastNotice() const { return lastNotice_; }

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
  bool noticeShown_ = false;
  QString lastNotice_;
};

}  // namespace kiv
