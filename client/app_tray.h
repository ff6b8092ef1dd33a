#pragma once

#include <QImage>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>

class QQuickWindow;
class QWindow;

namespace kiv {

class Preferences;
class VpnState;

// One line of the tray menu as the notification area shows it.
struct TrayMenuEntry {
  QString text;
  bool enabled = true;
  bool separator = false;
  bool operator==(const TrayMenuEntry&) const = default;
};

// The notification-area icon the system provides: its own icon and native menu. Not Qt Widgets'
// tray: the widgets library and application cost the client about 3 MB at every start, for one
// icon and a six-line menu. Tests give a stand-in.
class TrayIcon : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  // Whether a notification area shows the icon.
  virtual bool available() const = 0;
  virtual void setIcon(const QImage& image) = 0;
  virtual void setToolTip(const QString& text) = 0;
  // The whole menu; entries that only change text or state are updated in place.
  virtual void setMenu(const QList<TrayMenuEntry>& entries) = 0;
  virtual void showMessage(const QString& title, const QString& text) = 0;

 signals:
  // A click or double-click on the icon (the menu comes with the other button).
  void clicked();
  // The menu entry at this position was chosen.
  void entryChosen(int index);
};

// Ends the client: from here on a window's close is let through (the application's quit closes
// every window first, and a close turned into a hide would cancel it). Safe from any thread.
void quitApplication();
// Whether `quitApplication` was called.
bool applicationQuitting();

// The platform's tray icon and menu; nullptr where the system has no notification area.
std::unique_ptr<TrayIcon> makePlatformTrayIcon();

// What the tray icon shows: the tunnel down, on its way (or stopping), up, or the internet blocked
// by the kill switch with no tunnel.
enum class TrayState { disconnected, connecting, connected, blocked };

// The notification-area presence: a tray icon with the status, Connect/Disconnect and Quit, and
// the window's close turned into a hide while the tunnel runs or the kill switch is on (the
// machine would otherwise be left offline with nothing on screen).
class AppTray : public QObject {
  Q_OBJECT
 public:
  // `preferences`: where the first-hide notice is remembered (the profile's store by default);
  // `icon`: the tray icon to use (the platform's by default).
  AppTray(VpnState* state, QQuickWindow* window, QObject* parent = nullptr,
          std::function<std::shared_ptr<Preferences>()> preferences = {},
          std::function<std::unique_ptr<TrayIcon>()> icon = {});
  ~AppTray() override;

  // Whether closing the window keeps the client running: a tunnel is up or on its way, or the kill
  // switch holds the traffic.
  static bool keepsRunningOnClose(int statusCode, bool killSwitch);
  // The tray menu's status line: the button's label ("Status: Connected", "Status: Reconnecting"),
  // or "Status: Disconnected" where the button only offers to connect.
  static QString statusLine(const QString& buttonLabel, bool idle);
  // The icon for a state (64 by 64): the application icon in colour while connected or on its
  // way, in grey otherwise, with a badge: orange while on its way, green while connected, red
  // while blocked; none while disconnected.
  static QImage iconFor(TrayState state);
  // The tooltip: the product, the state and the server ("Kiv B2B — Connected — Amsterdam"); a long
  // server name is cut so the whole fits the notification area's 127 characters.
  static QString toolTipFor(const QString& stateText, const QString& serverName);
  TrayState state() const { return trayState_; }

  bool trayShown() const;
  // The menu as it stands: status line, separator, Connect/Disconnect, "Open Kiv B2B", separator, "Quit".
  QList<TrayMenuEntry> menuEntries() const { return entries_; }
  QString toolTip() const { return toolTip_; }
  // The notice of the first hide ("" before it).
  QString lastNotice() const { return lastNotice_; }
  // The one-line notice for a hide to the tray: the first time for this user, then "" (remembered
  // in the preferences, so a restart does not repeat it).
  QString takeHideNotice();
  // The preference that remembers it.
  static QString noticeShownKey();
  // How long Quit waits for a running tunnel to stop before the client ends anyway (the engines'
  // stop limit, 10 s, and a margin); the engines that are left are ended on the way out.
  static constexpr std::chrono::milliseconds kQuitDisconnectLimit{12000};

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void _update();
  void _choose(int index);
  void _showWindow();
  void _quit();

  QPointer<VpnState> state_;
  QPointer<QWindow> window_;  // a QWindow: it outlives the QQuickWindow part while it is destroyed
  std::unique_ptr<TrayIcon> icon_;
  QList<TrayMenuEntry> entries_;
  QString toolTip_;
  QString shownToolTip_;
  TrayState trayState_ = TrayState::disconnected;
  bool iconSet_ = false;
  std::function<std::shared_ptr<Preferences>()> preferences_;
  bool quitting_ = false;     // Quit was chosen: the tunnel is being stopped, the window stays hidden
  bool noticeShown_ = false;  // this run, also when the preference could not be stored
  QString lastNotice_;
};

}  // namespace kiv
