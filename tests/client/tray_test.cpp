// The notification-area menu and the notice of the first hide, in a widgets application (the tray
// is a Qt Widgets facility). The menu is rendered to a PNG: a screen here has no notification area.
#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "app_tray.h"
#include "fakes.h"
#include "state/vpn_state.h"

using namespace kiv;
using namespace kiv::test;
using namespace std::chrono_literals;

namespace {

QStringList actionTexts(const QMenu& menu) {
  QStringList out;
  for (const QAction* a : menu.actions())
    out << (a->isSeparator() ? QStringLiteral("--") : a->text() + (a->isEnabled() ? "" : " (disabled)"));
  return out;
}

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

// The menu follows the state object (status line, Connect/Disconnect) and is saved as a picture.
TEST(AppTray, MenuFollowsTheConnectionAndIsRendered) {
  QTemporaryDir dir;
  auto telemetry = std::make_shared<FakeTelemetry>();
  installTelemetry(telemetry);
  auto prefs = std::make_shared<Preferences>(dir.filePath("prefs.ini"));
  prefs->setString("subscription_url", "https://panel.kiv.test/sub/aaaaaaaaaaaaaaaa");
  prefs->setBool("privacy_disclosure_v1", true);
  auto backend = std::make_shared<FakeBackend>();
  VpnStateDeps deps;
  deps.backend = backend;
  deps.panel = std::make_shared<FakePanel>();
  deps.diagnostics = std::make_shared<FakeDiagnostics>();
  deps.preferences = [prefs] { return prefs; };
  deps.defaultSubscriptionUrl = kDefaultUrl;
  auto state = std::make_unique<VpnState>(std::move(deps));
  VpnStateTiming timing;
  timing.autoLatencyDelay = 1h;
  state->setTiming(timing);
  waitBlocking(state->init());

  {
    AppTray tray(state.get(), nullptr, nullptr, [prefs] { return prefs; });
    ASSERT_TRUE(tray.menu());
    EXPECT_EQ(actionTexts(*tray.menu()),
              (QStringList{"Status: Disconnected (disabled)", "--", "Connect", "Open Kiv B2B", "--", "Quit"}));

    emit backend->statusChanged({{"status", "Started"}, {"statusCode", 2}});
    pump(20ms);
    EXPECT_EQ(actionTexts(*tray.menu()),
              (QStringList{"Status: Connected (disabled)", "--", "Disconnect", "Open Kiv B2B", "--", "Quit"}));

    // As the notification area would show it: popped up at a point, then grabbed.
    tray.menu()->popup(QPoint(40, 40));
    pump(50ms);
    const QPixmap shot = tray.menu()->grab();
    tray.menu()->hide();
    ASSERT_FALSE(shot.isNull());
    EXPECT_GT(shot.height(), 4 * tray.menu()->fontMetrics().height());
    ASSERT_TRUE(QDir().mkpath(KIV_TRAY_SHOT_DIR));
    EXPECT_TRUE(shot.save(QStringLiteral(KIV_TRAY_SHOT_DIR "/tray_menu_connected.png")));
  }
  state.reset();
  installTelemetry(nullptr);
}

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
