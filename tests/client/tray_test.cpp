// The notification-area menu and the notice of the first hide, over a stand-in for the system's
// tray icon (a screen here has no notification area).
#include <QGuiApplication>
#include <QQuickWindow>
#include <QTimer>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "app_tray.h"
#include "support/state_world.h"

using namespace kiv;
using namespace kiv::test;
using namespace std::chrono_literals;

namespace {

// What the notification area would show, and a way to click it.
class FakeTrayIcon : public TrayIcon {
 public:
  bool available() const override { return true; }
  void setIcon(const QImage&) override { ++iconSets; }
  void setToolTip(const QString& text) override { toolTip = text; }
  void setMenu(const QList<TrayMenuEntry>& entries) override {
    menu.clear();
    for (const auto& e : entries) menu << (e.separator ? QStringLiteral("--") : e.text + (e.enabled ? "" : " (disabled)"));
  }
  void showMessage(const QString& title, const QString& text) override { messages << title + ": " + text; }
  int iconSets = 0;
  QString toolTip;
  QStringList menu, messages;
};

// The state object of an enrolled account (the kill switch on when asked: the guard blocks).
struct World : StateWorld {
  explicit World(bool killSwitch = false) {
    if (killSwitch) {
      prefs->setBool("kill_switch", true);
      backend->protection = {VpnProtectionPhase::blocked, {}};
    }
    enroll().start();
  }
};

}  // namespace

// Once per user: a second hide, a restart (a new tray over the same preferences) show nothing;
// another profile shows it again; a store that cannot be read still shows it once in the run.
TEST(AppTray, TheHideNoticeShowsOncePerUser) {
  QTemporaryDir dir;
  auto prefs = std::make_shared<Preferences>(dir.filePath("prefs.ini"));
  {
    AppTray tray(nullptr, nullptr, nullptr, [prefs] { return prefs; });
    EXPECT_FALSE(tray.takeHideNotice().isEmpty());
    EXPECT_TRUE(tray.takeHideNotice().isEmpty());
  }
  {
    auto reread = std::make_shared<Preferences>(dir.filePath("prefs.ini"));
    EXPECT_EQ(reread->getBool(AppTray::noticeShownKey()), true);
    AppTray restarted(nullptr, nullptr, nullptr, [reread] { return reread; });
    EXPECT_TRUE(restarted.takeHideNotice().isEmpty());
  }
  {
    auto other = std::make_shared<Preferences>(dir.filePath("other/prefs.ini"));
    AppTray tray(nullptr, nullptr, nullptr, [other] { return other; });
    EXPECT_EQ(tray.takeHideNotice(), "Kiv B2B keeps running here; quit it from this icon's menu.");
  }
  {
    AppTray tray(nullptr, nullptr, nullptr, []() -> std::shared_ptr<Preferences> { throw std::runtime_error("no store"); });
    EXPECT_FALSE(tray.takeHideNotice().isEmpty());
    EXPECT_TRUE(tray.takeHideNotice().isEmpty());
  }
}

// The menu follows the state object (status line, Connect/Disconnect, the tooltip); its entries
// do what they say; a disabled one does nothing.
TEST(AppTray, MenuFollowsTheConnectionAndItsEntriesAct) {
  World w;
  FakeTrayIcon* icon = nullptr;
  AppTray tray(w.state.get(), nullptr, nullptr, [p = w.prefs] { return p; }, [&] {
    auto made = std::make_unique<FakeTrayIcon>();
    icon = made.get();
    return made;
  });
  ASSERT_TRUE(icon);
  EXPECT_TRUE(tray.trayShown());
  EXPECT_EQ(icon->iconSets, 1);
  EXPECT_EQ(icon->menu, (QStringList{"Status: Disconnected (disabled)", "--", "Connect", "Open Kiv B2B", "--", "Quit"}));
  EXPECT_EQ(icon->toolTip, "Kiv B2B — Disconnected — Amsterdam");

  emit w.backend->statusChanged({{"status", "Started"}, {"statusCode", 2}});
  pump(20ms);
  EXPECT_EQ(icon->menu, (QStringList{"Status: Connected (disabled)", "--", "Disconnect", "Open Kiv B2B", "--", "Quit"}));
  EXPECT_EQ(icon->toolTip, "Kiv B2B — Connected — Amsterdam");
  EXPECT_EQ(icon->iconSets, 2);  // the connected icon
  EXPECT_EQ(tray.state(), TrayState::connected);

  const int stops = w.backend->stopCount;
  emit icon->entryChosen(0);  // the status line: disabled
  emit icon->entryChosen(2);  // Disconnect
  for (int i = 0; i < 200 && w.backend->stopCount == stops; ++i) pump(10ms);
  EXPECT_EQ(w.backend->stopCount, stops + 1);

  bool quit = false;
  // With a context, so the connection ends with this test (a later quit would write to `quit`).
  QObject::connect(qApp, &QCoreApplication::aboutToQuit, &tray, [&] { quit = true; });
  emit icon->entryChosen(5);  // Quit: asks the application to end
  QTimer::singleShot(2000, qApp, [] { QCoreApplication::exit(1); });
  EXPECT_EQ(QCoreApplication::exec(), 0);
  EXPECT_TRUE(quit);
}

// Closing the window while the tunnel is up hides it to the tray with the notice once; without a
// notification area it is minimised instead.
TEST(AppTray, CloseHidesToTheTrayOnlyWhereThereIsOne) {
  World w;
  emit w.backend->statusChanged({{"status", "Started"}, {"statusCode", 2}});
  pump(20ms);
  QQuickWindow window;
  window.show();
  FakeTrayIcon* icon = nullptr;
  {
    AppTray tray(w.state.get(), &window, nullptr, [p = w.prefs] { return p; }, [&] {
      auto made = std::make_unique<FakeTrayIcon>();
      icon = made.get();
      return made;
    });
    window.close();
    EXPECT_FALSE(window.isVisible());
    ASSERT_EQ(icon->messages.size(), 1);
    EXPECT_EQ(icon->messages[0], "Kiv B2B: Kiv B2B keeps running here; quit it from this icon's menu.");
    window.show();
    window.close();
    EXPECT_EQ(icon->messages.size(), 1);
  }
  window.show();
  {
    AppTray bare(w.state.get(), &window, nullptr, [p = w.prefs] { return p; }, [] { return std::unique_ptr<TrayIcon>(); });
    EXPECT_FALSE(bare.trayShown());
    window.close();
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(window.visibility(), QWindow::Minimized);
  }
}

// Quit in the menu ends the client with its window shown while the tunnel is up or the kill switch
// is on (the application's quit first closes every window, and a close refused there cancels it):
// a running tunnel is stopped first, within the engines' stop limit.
TEST(AppTray, QuitEndsTheClientWhileConnectedOrWithTheKillSwitchOn) {
  for (const bool connected : {true, false}) {
    SCOPED_TRACE(connected ? "connected" : "kill switch on, disconnected");
    World w(/*killSwitch=*/!connected);
    if (connected) {
      emit w.backend->statusChanged({{"status", "Started"}, {"statusCode", 2}});
      pump(20ms);
    }
    ASSERT_TRUE(AppTray::keepsRunningOnClose(w.state->statusCode(), w.state->killSwitch()));
    QQuickWindow window;
    window.show();
    FakeTrayIcon* icon = nullptr;
    AppTray tray(w.state.get(), &window, nullptr, [p = w.prefs] { return p; }, [&] {
      auto made = std::make_unique<FakeTrayIcon>();
      icon = made.get();
      return made;
    });
    const int stops = w.backend->stopCount;
    emit icon->entryChosen(5);  // Quit, as the menu item's activation delivers it
    QTimer limit;  // ends with this case, so it cannot end a later loop
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    limit.start(3000);
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_FALSE(window.isVisible());
    EXPECT_TRUE(icon->messages.isEmpty());  // no "keeps running here" notice for a quit
    EXPECT_EQ(w.backend->stopCount, stops + (connected ? 1 : 0));
  }
}

// One icon per state, each different from the others (colour or grey, and its badge); the
// pictures are left as tray-<state>.png beside the test. The tooltip names the state and the
// server, cut to what the notification area keeps.
TEST(AppTray, AnIconPerStateAndATooltipWithTheServer) {
  const struct {
    TrayState state;
    const char* name;
  } states[] = {{TrayState::disconnected, "disconnected"},
                {TrayState::connecting, "connecting"},
                {TrayState::connected, "connected"},
                {TrayState::blocked, "blocked"}};
  QList<QImage> images;
  for (const auto& s : states) {
    const QImage image = AppTray::iconFor(s.state);
    ASSERT_EQ(image.size(), QSize(64, 64)) << s.name;
    for (const QImage& other : images) EXPECT_NE(image, other) << s.name;
    images << image;
    EXPECT_TRUE(image.save(QStringLiteral("tray-%1.png").arg(QLatin1String(s.name)))) << s.name;
  }
  // Drawn from the application icon: grey without a tunnel, in colour with one (away from the badge).
  const auto saturation = [](const QImage& i) {
    int most = 0;
    for (int y = 0; y < 30; ++y)
      for (int x = 0; x < 30; ++x)
        if (i.pixelColor(x, y).alpha() > 0) most = std::max(most, i.pixelColor(x, y).hsvSaturation());
    return most;
  };
  EXPECT_EQ(saturation(images[0]), 0);
  EXPECT_GT(saturation(images[2]), 0);

  EXPECT_EQ(AppTray::toolTipFor("Connected", "Amsterdam"), "Kiv B2B — Connected — Amsterdam");
  EXPECT_EQ(AppTray::toolTipFor("Disconnected", ""), "Kiv B2B — Disconnected");
  const QString tip = AppTray::toolTipFor("Connected", QString(300, QLatin1Char('x')));
  EXPECT_EQ(tip.size(), 127);
  EXPECT_TRUE(tip.endsWith(QChar(0x2026)));

  // Blocked: the kill switch holds the traffic with no tunnel.
  World w(/*killSwitch=*/true);
  FakeTrayIcon* icon = nullptr;
  AppTray tray(w.state.get(), nullptr, nullptr, [p = w.prefs] { return p; }, [&] {
    auto made = std::make_unique<FakeTrayIcon>();
    icon = made.get();
    return made;
  });
  EXPECT_EQ(tray.state(), TrayState::blocked);
  EXPECT_EQ(icon->toolTip, "Kiv B2B — Internet blocked — Amsterdam");
  emit w.backend->statusChanged({{"status", "Starting"}, {"statusCode", 1}});
  pump(20ms);
  EXPECT_EQ(tray.state(), TrayState::connecting);
}

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
