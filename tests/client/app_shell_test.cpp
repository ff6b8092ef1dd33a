#include <QCoro/QCoroTask>
#include <QDeadlineTimer>
#include <QDir>
#include <QLocale>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <stdexcept>

#include "app.h"
#include "i18n/language.h"
#include "app_tray.h"
#include "support/shell_world.h"

using namespace kiv;
using namespace kiv::test;

TEST(AppRouter, RouteTable) {
  struct Case {
    bool initialized, activated, accepted;
    const char* route;
  } cases[] = {
      {false, true, true, "spinner"},      {true, true, true, "home"},        {true, true, false, "privacy"},
      {true, false, true, "activation"},   {true, false, false, "activation"},
  };
  for (const auto& c : cases) EXPECT_EQ(AppRouter::routeFor(c.initialized, c.activated, c.accepted), c.route);
}

TEST(AppLifecycleObserver, StateNamesAndCallbacks) {
  EXPECT_EQ(AppLifecycleObserver::stateName(Qt::ApplicationActive), "resumed");
  EXPECT_EQ(AppLifecycleObserver::stateName(Qt::ApplicationInactive), "inactive");
  EXPECT_EQ(AppLifecycleObserver::stateName(Qt::ApplicationHidden), "hidden");
  EXPECT_EQ(AppLifecycleObserver::stateName(Qt::ApplicationSuspended), "paused");
  auto t = std::make_shared<FakeTelemetry>();
  installTelemetry(t);
  int resumed = 0, left = 0;
  AppLifecycleObserver o([&] { ++resumed; }, [&] { ++left; });
  for (const char* s : {"resumed", "inactive", "hidden", "paused", "detached", "resumed"}) o.didChangeAppLifecycleState(s);
  EXPECT_EQ(resumed, 2);
  EXPECT_EQ(left, 3);  // an inactive window is still in view
  ASSERT_EQ(t->count("app_lifecycle_changed"), 6);
  EXPECT_EQ(t->find("app_lifecycle_changed")->level, "debug");
  installTelemetry(nullptr);
}

namespace {
// The shell with the kill switch on or off (the guard blocking or not), not enrolled.
struct Shell : ShellWorld {
  explicit Shell(bool killSwitch) {
    timing = VpnStateTiming{};
    prefs->setBool("kill_switch", killSwitch);
    backend->protection = {killSwitch ? VpnProtectionPhase::blocked : VpnProtectionPhase::off, {}};
    startShell();
  }
};
}  // namespace

// The window comes before the state object: the spinner shows until one exists and has
// finished its start-up, then the router follows it.
TEST(AppRouter, SpinnerUntilAStateObjectIsAttachedAndInitialised) {
  StateWorld w;
  auto state = w.make();
  AppRouter router(nullptr);
  int changes = 0;
  QObject::connect(&router, &AppRouter::routeChanged, [&] { ++changes; });
  EXPECT_EQ(router.route(), "spinner");
  router.setState(state.get());
  EXPECT_EQ(router.route(), "spinner");
  EXPECT_EQ(changes, 0);
  kiv::waitBlocking(state->init());
  EXPECT_EQ(router.route(), "activation");
  EXPECT_EQ(changes, 1);
}

TEST(ProtectionWatch, ListensOnlyWhileTheGuardCouldTellSomething) {
  Shell shell(false);
  // Nothing to listen to: the kill switch is off and the guard does not enforce.
  EXPECT_FALSE(shell.root->protectionWatchRunning());
  kiv::waitBlocking(shell.root->state()->setKillSwitch(true));
  ASSERT_TRUE(shell.root->state()->killSwitch());
  EXPECT_TRUE(shell.root->protectionWatchRunning());
  kiv::waitBlocking(shell.root->state()->setKillSwitch(false));
  EXPECT_FALSE(shell.root->protectionWatchRunning());
  // The guard seen enforcing with the switch off (changed elsewhere) listens again.
  shell.backend->protection = {VpnProtectionPhase::blocked, {}};
  kiv::waitBlocking(shell.root->state()->refreshProtection());
  EXPECT_TRUE(shell.root->protectionWatchRunning());
  shell.root->dispose();
  EXPECT_FALSE(shell.root->protectionWatchRunning());
}

// Every push asks once; pushes that come while its answer is awaited ask once more after it,
// never twice at once, so the last change is read.
TEST(ProtectionWatch, APushAsksTheGuardAndABurstAsksTwiceAtMost) {
  Shell shell(true);
  shell.backend->protectionDelay = 50ms;
  const int before = shell.backend->protectionQueries;
  emit shell.backend->protectionPushed();
  kiv::waitBlocking(kiv::sleep(100ms));
  EXPECT_EQ(shell.backend->protectionQueries, before + 1);
  shell.backend->protection = {VpnProtectionPhase::forwarding, {}};
  for (int i = 0; i < 3; ++i) emit shell.backend->protectionPushed();
  kiv::waitBlocking(kiv::sleep(200ms));
  EXPECT_EQ(shell.backend->protectionQueries, before + 3);
  EXPECT_EQ(shell.backend->maxProtectionInFlight, 1);
  EXPECT_EQ(shell.root->state()->protectionPhase(), "forwarding");
}

// Leaving the foreground, minimising or hiding the window leaves the listening as it is: it
// costs nothing while nothing changes.
TEST(ProtectionWatch, DoesNotFollowTheWindow) {
  auto t = std::make_shared<FakeTelemetry>();
  installTelemetry(t);
  Shell shell(true);
  QQmlApplicationEngine engine;
  shell.root->build(engine);
  QQuickWindow* w = shell.root->window();
  ASSERT_TRUE(w);
  EXPECT_TRUE(shell.root->protectionWatchRunning());
  QMetaObject::invokeMethod(qApp, "applicationStateChanged", Q_ARG(Qt::ApplicationState, Qt::ApplicationHidden));
  w->showMinimized();
  EXPECT_TRUE(shell.root->protectionWatchRunning());
  w->hide();
  EXPECT_TRUE(shell.root->protectionWatchRunning());
  w->show();
  EXPECT_TRUE(shell.root->protectionWatchRunning());
  shell.root->dispose();
  installTelemetry(nullptr);
}

// Idle with the kill switch on and the window shown: the client asks the guard nothing (the
// guard tells it of every change).
TEST(ProtectionWatch, AsksTheGuardNothingWhileIdle) {
  auto t = std::make_shared<FakeTelemetry>();
  installTelemetry(t);
  Shell shell(true);
  QQmlApplicationEngine engine;
  shell.root->build(engine);
  ASSERT_TRUE(shell.root->window());
  shell.root->window()->show();
  kiv::waitBlocking(kiv::sleep(200ms));  // the start-up's own questions
  const int before = shell.backend->protectionQueries;
  kiv::waitBlocking(kiv::sleep(1500ms));
  EXPECT_EQ(shell.backend->protectionQueries, before);
  shell.root->dispose();
  installTelemetry(nullptr);
}

// Closing the window while a tunnel runs or the kill switch holds the traffic keeps the client:
// to the tray where there is one, else minimised (here: a test without a notification area).
TEST(AppTray, ClosingKeepsTheClientWhileConnectedOrWithTheKillSwitch) {
  struct Case {
    int statusCode;
    bool killSwitch;
    bool keeps;
  };
  for (const Case& c : {Case{0, false, false}, Case{1, false, true}, Case{2, false, true}, Case{3, false, true},
                        Case{0, true, true}})
    EXPECT_EQ(AppTray::keepsRunningOnClose(c.statusCode, c.killSwitch), c.keeps) << c.statusCode << c.killSwitch;

  auto t = std::make_shared<FakeTelemetry>();
  installTelemetry(t);
  Shell shell(true);
  QQmlApplicationEngine engine;
  shell.root->build(engine);
  QQuickWindow* w = shell.root->window();
  ASSERT_TRUE(w && shell.root->tray());
  EXPECT_FALSE(shell.root->tray()->trayShown());
  w->close();
  EXPECT_TRUE(w->isVisible());
  EXPECT_EQ(w->visibility(), QWindow::Minimized);
  shell.root->dispose();
  installTelemetry(nullptr);
}

// A system language the client does not speak: English (United States).
TEST(AppShell, TheFrameSpeaksEnglishUnitedStatesOnASystemInAnotherLanguage) {
  const QLocale system;
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  Language::setSystemUiLanguagesForTest([] { return QStringList{"de-DE"}; });
  {
    Shell shell(false);
    QQmlApplicationEngine engine;
    shell.root->build(engine);
    EXPECT_EQ(QLocale().name(), "en_US");
    EXPECT_EQ(engine.uiLanguage(), "en-US");
    EXPECT_EQ(engine.evaluate("Qt.locale().name").toString(), "en_US");
    EXPECT_EQ(engine.evaluate("Number(1234.5).toLocaleString(Qt.locale(), 'f', 1)").toString(), "1,234.5");
  }
  Language::setSystemUiLanguagesForTest({});
  QLocale::setDefault(system);
}
