#include "app_tray.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QMenu>
#include <QQuickWindow>
#include <QSystemTrayIcon>
#include <QTimer>

#include "controls/bundled_images.h"
#include "core/preferences.h"
#include "state/vpn_state.h"

namespace kiv {

namespace {
const QString kNotice = QStringLiteral("Kiv B2B keeps running here; quit it from this icon's menu.");
}

AppTray::AppTray(VpnState* state, QQuickWindow* window, QObject* parent,
                 std::function<std::shared_ptr<Preferences>()> preferences)
    : QObject(parent), state_(state), window_(window), preferences_(std::move(preferences)) {
  if (!preferences_) preferences_ = [] { return Preferences::instance(); };
  // The tray is a Qt Widgets facility: only with a QApplication and a notification area.
  if (qobject_cast<QApplication*>(QCoreApplication::instance())) {
    menu_ = new QMenu;
    status_ = menu_->addAction(QString());
    status_->setEnabled(false);
    menu_->addSeparator();
    toggle_ = menu_->addAction(QString());
    connect(toggle_, &QAction::triggered, this, [this] {
      if (state_) state_->toggleConnection();
    });
    QAction* open = menu_->addAction(QStringLiteral("Open Kiv B2B"));
    connect(open, &QAction::triggered, this, &AppTray::_showWindow);
    menu_->addSeparator();
    quit_ = menu_->addAction(QStringLiteral("Quit"));
    connect(quit_, &QAction::triggered, qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
      icon_ = new QSystemTrayIcon(QIcon(QPixmap::fromImage(loadBundledPng(QStringLiteral(":/kiv/assets/icon.png"), QSize(64, 64)))), this);
      icon_->setContextMenu(menu_);
      connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) _showWindow();
      });
      icon_->show();
      // Hiding to the tray must not end the program; a close that is let through quits.
      QGuiApplication::setQuitOnLastWindowClosed(false);
    }
  }
  if (state_) connect(state_, &VpnState::connectionChanged, this, &AppTray::_update);
  if (window_) window_->installEventFilter(this);
  _update();
}

AppTray::~AppTray() { delete menu_; }

bool AppTray::keepsRunningOnClose(int statusCode, bool killSwitch) { return statusCode != 0 || killSwitch; }

QString AppTray::statusLine(const QString& buttonLabel, bool idle) {
  return QStringLiteral("Status: ") + (idle ? QStringLiteral("Disconnected") : buttonLabel);
}

QString AppTray::noticeShownKey() { return QStringLiteral("tray_notice_shown"); }

QString AppTray::takeHideNotice() {
  if (noticeShown_) return {};
  noticeShown_ = true;
  try {
    const auto prefs = preferences_();
    if (prefs->getBool(noticeShownKey()).value_or(false)) return {};
    prefs->setBool(noticeShownKey(), true);
  } catch (...) {
    // A store that cannot be written: the notice still shows, once in this run.
  }
  lastNotice_ = kNotice;
  return kNotice;
}

bool AppTray::trayShown() const { return icon_ && icon_->isVisible(); }

void AppTray::_update() {
  if (!state_) return;
  const ConnectButtonView button = state_->connectButtonView();
  // "Connect" and "Connect VPN" are offers, not states.
  const bool idle = !button.connected && !button.busy && !button.disconnecting &&
                    (button.labelOverride.isEmpty() || button.labelOverride == QLatin1String("Connect VPN"));
  const QString line = statusLine(button.label, idle);
  if (status_) status_->setText(line);
  if (toggle_) {
    toggle_->setText(state_->statusCode() == 2 ? QStringLiteral("Disconnect") : QStringLiteral("Connect"));
    toggle_->setEnabled(button.enabled());
  }
  if (icon_) icon_->setToolTip(QStringLiteral("Kiv B2B — ") + (idle ? QStringLiteral("Disconnected") : button.label));
}

void AppTray::_showWindow() {
  if (!window_) return;
  window_->show();
  window_->raise();
  window_->requestActivate();
}

bool AppTray::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_ && event->type() == QEvent::Close && state_ &&
      keepsRunningOnClose(state_->statusCode(), state_->killSwitch())) {
    event->ignore();
    if (trayShown()) {
      window_->hide();
      const QString notice = takeHideNotice();
      if (!notice.isEmpty())
        icon_->showMessage(QStringLiteral("Kiv B2B"), notice, QSystemTrayIcon::Information, 5000);
    } else {
      // No notification area to come back from: keep the window within reach.
      window_->showMinimized();
    }
    return true;
  }
  if (watched == window_ && event->type() == QEvent::Close && trayShown())
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
  return QObject::eventFilter(watched, event);
}

}  // namespace kiv
