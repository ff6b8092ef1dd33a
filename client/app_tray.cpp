#include "app_tray.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QQuickWindow>
#include <QTimer>
#include <atomic>
#include <QtGui/private/qguiapplication_p.h>
#include <qpa/qplatformmenu.h>
#include <qpa/qplatformscreen.h>
#include <qpa/qplatformsystemtrayicon.h>
#include <qpa/qplatformtheme.h>
#include <vector>

#include "controls/bundled_images.h"
#include "core/async.h"
#include "core/preferences.h"
#include "i18n/language.h"
#include "state/vpn_state.h"

namespace kiv {

namespace {
std::atomic<bool> quitting{false};

// The state object's button labels are English words; the tray says them in the screen's language.
QString shownLabel(const QString& label) {
  static const char* const kLabels[] = {
      QT_TRANSLATE_NOOP("kiv::AppTray", "Connecting..."),    QT_TRANSLATE_NOOP("kiv::AppTray", "Disconnecting..."),
      QT_TRANSLATE_NOOP("kiv::AppTray", "Connected"),        QT_TRANSLATE_NOOP("kiv::AppTray", "Connect"),
      QT_TRANSLATE_NOOP("kiv::AppTray", "Switching..."),     QT_TRANSLATE_NOOP("kiv::AppTray", "Cancel reconnect"),
      QT_TRANSLATE_NOOP("kiv::AppTray", "Reconnecting"),     QT_TRANSLATE_NOOP("kiv::AppTray", "Connect VPN")};
  for (const char* known : kLabels)
    if (label == QLatin1String(known)) return AppTray::tr(known);
  return label;
}

enum Entry { kStatus = 0, kToggle = 2, kOpen = 3, kQuit = 5 };

// The platform integration's own tray icon and menu (what Qt's widgets tray uses underneath on
// Windows: Shell_NotifyIcon and a native popup menu, shown by the icon on a right click).
class PlatformTrayIcon : public TrayIcon {
 public:
  // `iconShowsMenu`: the menu came from the icon, which opens it itself on a right click (Windows);
  // another one is opened here where the icon asks for it.
  PlatformTrayIcon(QPlatformSystemTrayIcon* icon, QPlatformMenu* menu, bool iconShowsMenu) : icon_(icon), menu_(menu) {
    connect(icon_.get(), &QPlatformSystemTrayIcon::activated, this, [this](QPlatformSystemTrayIcon::ActivationReason reason) {
      if (reason == QPlatformSystemTrayIcon::Trigger || reason == QPlatformSystemTrayIcon::DoubleClick) emit clicked();
    });
    if (!iconShowsMenu)
      connect(icon_.get(), &QPlatformSystemTrayIcon::contextMenuRequested, this, [this](QPoint at, const QPlatformScreen*) {
        if (menu_) menu_->showPopup(nullptr, QRect(at, QSize(1, 1)), nullptr);
      });
    icon_->init();
  }
  ~PlatformTrayIcon() override {
    icon_->cleanup();  // the icon leaves the notification area before its menu goes
    for (auto& item : items_) menu_->removeMenuItem(item.get());
  }

  bool available() const override { return icon_->isSystemTrayAvailable(); }
  void setIcon(const QImage& image) override { icon_->updateIcon(QIcon(QPixmap::fromImage(image))); }
  void setToolTip(const QString& text) override { icon_->updateToolTip(text); }
  void showMessage(const QString& title, const QString& text) override {
    if (icon_->supportsMessages()) icon_->showMessage(title, text, QIcon(), QPlatformSystemTrayIcon::Information, 5000);
  }

  void setMenu(const QList<TrayMenuEntry>& entries) override {
    if (!menu_) return;
    if (items_.size() != static_cast<size_t>(entries.size())) {
      for (auto& item : items_) menu_->removeMenuItem(item.get());
      items_.clear();
      for (int i = 0; i < entries.size(); ++i) {
        std::unique_ptr<QPlatformMenuItem> item(menu_->createMenuItem());
        if (!item) return;
        item->setTag(static_cast<quintptr>(i + 1));
        connect(item.get(), &QPlatformMenuItem::activated, this, [this, i] { emit entryChosen(i); });
        menu_->insertMenuItem(item.get(), nullptr);
        items_.push_back(std::move(item));
      }
    }
    for (int i = 0; i < entries.size(); ++i) {
      QPlatformMenuItem* item = items_[static_cast<size_t>(i)].get();
      item->setIsSeparator(entries[i].separator);
      item->setText(entries[i].text);
      item->setEnabled(entries[i].enabled);
      item->setVisible(true);
      menu_->syncMenuItem(item);
    }
    icon_->updateMenu(menu_.get());
  }

 private:
  std::unique_ptr<QPlatformSystemTrayIcon> icon_;
  std::unique_ptr<QPlatformMenu> menu_;  // outlives the items, which are removed from it first
  std::vector<std::unique_ptr<QPlatformMenuItem>> items_;
};
}  // namespace

void quitApplication() {
  quitting = true;
  QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
}

bool applicationQuitting() { return quitting; }

std::unique_ptr<TrayIcon> makePlatformTrayIcon() {
  QPlatformTheme* theme = QGuiApplicationPrivate::platformTheme();
  if (!theme) return nullptr;
  QPlatformSystemTrayIcon* icon = theme->createPlatformSystemTrayIcon();
  if (!icon) return nullptr;
  QPlatformMenu* menu = icon->createMenu();
  const bool iconShowsMenu = menu != nullptr;
  if (!menu) menu = theme->createPlatformMenu();
  return std::make_unique<PlatformTrayIcon>(icon, menu, iconShowsMenu);
}

AppTray::AppTray(VpnState* state, QQuickWindow* window, QObject* parent,
                 std::function<std::shared_ptr<Preferences>()> preferences,
                 std::function<std::unique_ptr<TrayIcon>()> icon)
    : QObject(parent), state_(state), window_(window), preferences_(std::move(preferences)) {
  if (!preferences_) preferences_ = [] { return Preferences::instance(); };
  icon_ = icon ? icon() : makePlatformTrayIcon();
  if (icon_ && !icon_->available()) icon_.reset();
  if (icon_) {
    connect(icon_.get(), &TrayIcon::clicked, this, &AppTray::_showWindow);
    connect(icon_.get(), &TrayIcon::entryChosen, this, &AppTray::_choose);
    // Hiding to the tray must not end the program; a close that is let through quits.
    QGuiApplication::setQuitOnLastWindowClosed(false);
  }
  if (state_) {
    connect(state_, &VpnState::connectionChanged, this, &AppTray::_update);
    connect(state_, &VpnState::catalogChanged, this, &AppTray::_update);  // the server in the tooltip
  }
  connect(Language::instance(), &Language::changed, this, &AppTray::_update);
  if (window_) window_->installEventFilter(this);
  _update();
}

AppTray::~AppTray() = default;

bool AppTray::keepsRunningOnClose(int statusCode, bool killSwitch) { return statusCode != 0 || killSwitch; }

QString AppTray::statusLine(const QString& buttonLabel, bool idle) {
  //: The tray menu's first line: %1 is the connection's state.
  return tr("Status: %1").arg(idle ? tr("Disconnected") : shownLabel(buttonLabel));
}

QImage AppTray::iconFor(TrayState state) {
  constexpr int kSize = 64;
  QImage image = loadBundledPng(QStringLiteral(":/kiv/assets/icon.png"), QSize(kSize, kSize))
                     .convertToFormat(QImage::Format_ARGB32_Premultiplied);
  if (image.isNull()) {
    image = QImage(kSize, kSize, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
  }
  if (state == TrayState::disconnected || state == TrayState::blocked) {
    for (int y = 0; y < image.height(); ++y) {
      auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
      for (int x = 0; x < image.width(); ++x) {
        const QRgb p = line[x];
        const int grey = qRound(0.2126 * qRed(p) + 0.7152 * qGreen(p) + 0.0722 * qBlue(p));
        line[x] = qRgba(grey, grey, grey, qAlpha(p));
      }
    }
  }
  QColor badge;
  switch (state) {
    case TrayState::connecting: badge = QColor(0xF0, 0x88, 0x3E); break;
    case TrayState::connected: badge = QColor(0x3F, 0xB9, 0x50); break;
    case TrayState::blocked: badge = QColor(0xF8, 0x51, 0x49); break;
    case TrayState::disconnected: break;
  }
  if (badge.isValid()) {
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF dot(kSize * 0.52, kSize * 0.52, kSize * 0.46, kSize * 0.46);
    painter.setPen(QPen(QColor(0x0D, 0x11, 0x17), kSize * 0.05));  // apart from the icon under it
    painter.setBrush(badge);
    painter.drawEllipse(dot);
    if (state == TrayState::blocked) {  // a bar: no way through
      painter.setPen(QPen(Qt::white, kSize * 0.07, Qt::SolidLine, Qt::RoundCap));
      painter.drawLine(QPointF(dot.left() + dot.width() * 0.27, dot.center().y()),
                       QPointF(dot.right() - dot.width() * 0.27, dot.center().y()));
    }
  }
  return image;
}

QString AppTray::toolTipFor(const QString& stateText, const QString& serverName) {
  QString tip = QStringLiteral("Kiv B2B — ") + stateText;
  if (serverName.trimmed().isEmpty()) return tip;
  tip += QStringLiteral(" — ");
  constexpr int kLimit = 127;  // what Windows keeps of a notification icon's tip
  QString name = serverName.simplified();
  if (tip.size() + name.size() > kLimit) name = name.left(std::max(0, kLimit - static_cast<int>(tip.size()) - 1)) + QChar(0x2026);
  return tip + name;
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
  lastNotice_ = tr("Kiv B2B keeps running here; quit it from this icon's menu.");
  return lastNotice_;
}

bool AppTray::trayShown() const { return icon_ != nullptr; }

void AppTray::_update() {
  QString status = statusLine(QString(), true), toggle = tr("Connect");
  bool toggleEnabled = true;
  QString stateText = tr("Disconnected"), server;
  TrayState trayState = TrayState::disconnected;
  if (state_) {
    const ConnectButtonView button = state_->connectButtonView();
    // "Connect" and "Connect VPN" are offers, not states.
    const bool idle = !button.connected && !button.busy && !button.disconnecting &&
                      (button.labelOverride.isEmpty() || button.labelOverride == QLatin1String("Connect VPN"));  // not shown: a state
    status = statusLine(button.label, idle);
    toggle = state_->statusCode() == 2 ? tr("Disconnect") : tr("Connect");
    toggleEnabled = button.enabled();
    stateText = idle ? tr("Disconnected") : shownLabel(button.label);
    server = state_->selectedServer().name;
    const bool blocked = state_->protection().phase == VpnProtectionPhase::blocked;
    if (button.connected) trayState = TrayState::connected;
    else if (button.busy || button.disconnecting) trayState = TrayState::connecting;
    else if (blocked) trayState = TrayState::blocked;
    if (trayState == TrayState::blocked && idle) stateText = tr("Internet blocked");
  }
  toolTip_ = toolTipFor(stateText, server);
  if (icon_ && (!iconSet_ || trayState != trayState_)) icon_->setIcon(iconFor(trayState));
  iconSet_ = iconSet_ || icon_ != nullptr;
  trayState_ = trayState;
  const TrayMenuEntry separator{QString(), true, true};
  const QList<TrayMenuEntry> entries{{status, false, false}, separator, {toggle, toggleEnabled, false},
                                     {tr("Open Kiv B2B"), true, false}, separator,
                                     {tr("Quit"), true, false}};
  if (icon_ && toolTip_ != shownToolTip_) {
    shownToolTip_ = toolTip_;
    icon_->setToolTip(toolTip_);
  }
  if (entries == entries_) return;
  entries_ = entries;
  if (icon_) icon_->setMenu(entries_);
}

void AppTray::_choose(int index) {
  if (index < 0 || index >= entries_.size() || !entries_[index].enabled) return;
  switch (index) {
    case kToggle:
      if (state_) state_->toggleConnection();
      break;
    case kOpen:
      _showWindow();
      break;
    case kQuit:
      _quit();
      break;
    default:
      break;
  }
}

void AppTray::_showWindow() {
  if (!window_) return;
  window_->show();
  window_->raise();
  window_->requestActivate();
}

// The window goes at once; a tunnel that runs or is on its way is disconnected as the user's own
// disconnect would, then the client ends.
void AppTray::_quit() {
  if (quitting_) return;
  quitting_ = true;
  if (window_) window_->hide();
  if (!state_ || state_->statusCode() == 0) {
    QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    return;
  }
  spawn([](QPointer<VpnState> state) -> QCoro::Task<void> {
    try {
      if (state) co_await withTimeLimit(state->disconnect(), kQuitDisconnectLimit,
                                 QStringLiteral("disconnect before quit"));  // not shown: for the log
    } catch (...) {
      // A disconnect that failed or hangs does not keep the client: the engines end on the way out.
    }
    // Queued: quit does nothing outside the event loop, and a disconnect may end before it runs.
    QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
  }(state_));
}

bool AppTray::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_ && event->type() == QEvent::Close && (quitting_ || applicationQuitting()))
    return QObject::eventFilter(watched, event);
  if (watched == window_ && event->type() == QEvent::Close && state_ &&
      keepsRunningOnClose(state_->statusCode(), state_->killSwitch())) {
    event->ignore();
    if (trayShown()) {
      window_->hide();
      const QString notice = takeHideNotice();
      if (!notice.isEmpty()) icon_->showMessage(QStringLiteral("Kiv B2B"), notice);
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
