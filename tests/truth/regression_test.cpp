// Overlapping and failing operations against a scripted engine side: whatever happens, the
// state object ends showing what the backend reports, with the backend's reason when something
// failed. One case per fault that once let the screen and the engine disagree.
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "support/fakes.h"
#include "state/vpn_state.h"

using namespace kiv;
using namespace kiv::test;
using namespace std::chrono_literals;

namespace {

const QString kAccountUrl = QStringLiteral("https://panel.kiv.test:9443/subs/k7f3a9d2e41b8c60/config.json");

// The scripted engine side, with the behaviours of the real backend that the cases need.
class ScriptedBackend : public FakeBackend {
 public:
  QCoro::Task<bool> startVPN(bool killSwitch, QString mode) override {
    // The engine is already running: the start is accepted and nothing new happens.
    if (engineStatus == QLatin1String("Started") && silentWhenRunning) {
      calls << QStringLiteral("startVPN ") + mode + QStringLiteral(" (running)");
      co_return true;
    }
    if (!startResult) {
      calls << QStringLiteral("startVPN ") + mode;
      co_return false;
    }
    const bool ok = co_await FakeBackend::startVPN(killSwitch, mode);
    if (ok && !emitStartedOnStart) engineStatus = QStringLiteral("Starting");
    co_return ok;
  }
  // Turning protection on while an engine runs restarts it through the protected start.
  QCoro::Task<bool> setKillSwitch(bool enabled) override {
    const bool ok = co_await FakeBackend::setKillSwitch(enabled);
    if (ok && enabled && engineStatus == QLatin1String("Started") && protectedRestartFails) {
      engineStatus = QStringLiteral("Stopped");
      lastError = QStringLiteral("Failed to start Windows VPN backend: Protection did not confirm preparation");
      emit statusChanged({{QStringLiteral("status"), QStringLiteral("Stopping")}, {QStringLiteral("statusCode"), 3}});
      emit statusChanged({{QStringLiteral("status"), QStringLiteral("Stopped")}, {QStringLiteral("statusCode"), 0}});
    }
    co_return ok;
  }
  void report(const QString& status, int code) {
    engineStatus = status;
    emit statusChanged({{QStringLiteral("status"), status}, {QStringLiteral("statusCode"), code}});
  }
  bool silentWhenRunning = true;
  bool protectedRestartFails = false;
};

// The XHTTP method downloads the version 2 document.
class ScriptedPanel : public FakePanel {
 public:
  QCoro::Task<Json> fetchConfig(QString url) override {
    if (!url.contains(QStringLiteral("/v2/"))) co_return co_await FakePanel::fetchConfig(url);
    fetched << url;
    if (fetchGate) co_await waitFor(fetchGate);
    co_return fixture("subscription_v2.json");
  }
};

class Truth : public ::testing::Test {
 public:
  void SetUp() override {
    telemetry = std::make_shared<FakeTelemetry>();
    installTelemetry(telemetry);
    prefs = std::make_shared<Preferences>(dir.filePath(QStringLiteral("prefs.ini")));
    prefs->setString(QStringLiteral("subscription_url"), kAccountUrl);
    prefs->setBool(QStringLiteral("privacy_disclosure_v1"), true);
    backend = std::make_shared<ScriptedBackend>();
    panel = std::make_shared<ScriptedPanel>();
    panel->config = fixture("subscription_v1.json");
    diagnostics = std::make_shared<FakeDiagnostics>();
    timing.lastErrorDelay = 100ms;
    timing.debugTailDelay = 1ms;
    timing.autoLatencyDelay = 1ms;
    timing.disconnectConfirmLimit = 200ms;
    timing.autoReconnectBaseDelay = 50ms;
    timing.settingsPushDelay = 30ms;
    timing.bypassLiveApplyDelay = 100ms;
    timing.engineBoundarySettle = 1ms;
    timing.nativeStopPoll = 10ms;
    timing.postConnectRefreshDelay = 60000ms;
  }
  void TearDown() override {
    if (panel->fetchGate) panel->fetchGate->complete();
    if (backend->startGate) backend->startGate->complete();
    if (panel->pushGate) panel->pushGate->complete();
    pump(20ms);
    state.reset();
    installTelemetry(nullptr);
  }

  VpnState& init() {
    VpnStateDeps deps;
    deps.backend = backend;
    deps.panel = panel;
    deps.diagnostics = diagnostics;
    auto p = prefs;
    deps.preferences = [p] { return p; };
    deps.defaultSubscriptionUrl = kDefaultUrl;
    state = std::make_unique<VpnState>(std::move(deps));
    state->setTiming(timing);
    kiv::waitBlocking(state->init());
    backend->calls.clear();
    return *state;
  }
  // Connects and lets the engine report the tunnel.
  void connected() {
    backend->emitStartedOnStart = true;
    kiv::waitBlocking(state->connect());
    pump(20ms);
    ASSERT_TRUE(state->isConnected()) << state->status().toStdString() << " " << state->errorMessageText().toStdString();
    backend->emitStartedOnStart = false;
    backend->calls.clear();
  }
  bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 3000ms) {
    for (int waited = 0; !condition(); waited += 5) {
      if (waited > limit.count()) return false;
      pump(5ms);
    }
    return true;
  }
  int count(const QString& prefix) const {
    int n = 0;
    for (const auto& c : backend->calls) n += c.startsWith(prefix);
    return n;
  }
  std::string seen() const {
    return ("status=" + state->status() + " error=" + state->errorMessageText() + " calls=" +
            backend->calls.join(QStringLiteral(", ")))
        .toStdString();
  }

  QTemporaryDir dir;
  VpnStateTiming timing;
  std::shared_ptr<FakeTelemetry> telemetry;
  std::shared_ptr<Preferences> prefs;
  std::shared_ptr<ScriptedBackend> backend;
  std::shared_ptr<ScriptedPanel> panel;
  std::shared_ptr<FakeDiagnostics> diagnostics;
  std::unique_ptr<VpnState> state;
};

}  // namespace

// A stop the backend refuses (the guard did not confirm its block) leaves the engine running:
// the screen keeps the tunnel and shows why, and the next connect settles on what runs.
TEST_F(Truth, RefusedStopKeepsTheTunnelOnScreenWithTheBackendsReason) {
  auto& s = init();
  connected();
  backend->stopResult = false;
  backend->emitStoppedOnStop = false;
  backend->lastError = QStringLiteral("Could not confirm the internet block. Try again.");
  kiv::waitBlocking(s.disconnect());
  EXPECT_EQ(s.statusCode(), 2) << seen();
  EXPECT_EQ(s.errorMessageText(), backend->lastError);

  // The engine still runs: connect settles on it without waiting for the window's focus.
  backend->stopResult = true;
  backend->emitStoppedOnStop = true;
  kiv::waitBlocking(s.connect());
  pump(20ms);
  EXPECT_EQ(s.statusCode(), 2) << seen();
  EXPECT_TRUE(s.connectButtonView().enabled());
}

TEST_F(Truth, ConnectThatFindsTheEngineRunningSettlesConnected) {
  auto& s = init();
  // A disconnect that once failed left the engine running behind a screen that said otherwise.
  backend->engineStatus = QStringLiteral("Started");
  kiv::waitBlocking(s.connect());
  pump(20ms);
  EXPECT_EQ(s.statusCode(), 2) << seen();
  EXPECT_FALSE(s.connectButtonView().busy);
}

// The user disconnects while the start runs, and the stop of the cancelled start fails.
TEST_F(Truth, CancelledConnectWhoseStopFailsShowsTheRunningEngine) {
  auto& s = init();
  backend->startGate = makeCompletion();
  backend->emitStartedOnStart = true;
  auto connecting = launch(s.connect());
  ASSERT_TRUE(waitUntil([&] { return count("startVPN") == 1; }));
  backend->stopResult = false;
  backend->emitStoppedOnStop = false;
  backend->lastError = QStringLiteral("Could not confirm the internet block. Try again.");
  auto disconnecting = launch(s.disconnect());
  pump(20ms);
  backend->startGate->complete();
  ASSERT_TRUE(waitUntil([&] { return connecting->isCompleted() && disconnecting->isCompleted(); }));
  pump(50ms);
  EXPECT_EQ(backend->engineStatus, "Started");
  EXPECT_EQ(s.statusCode(), 2) << seen();
  EXPECT_EQ(s.errorMessageText(), backend->lastError);
}

// A method switch while "Connecting...": the tunnel ends up in the new method, not down without
// a word, and no runtime file is cleared under the running start.
TEST_F(Truth, MethodSwitchDuringConnectingEndsInTheNewMethod) {
  auto& s = init();
  panel->fetchGate = makeCompletion();
  auto connecting = launch(s.connect());
  ASSERT_TRUE(waitUntil([&] { return panel->fetched.size() >= 2 || s.statusCode() == 1; }));
  ASSERT_EQ(s.statusCode(), 1);
  auto switching = launch(s.switchMethod(QStringLiteral("xhttp")));
  pump(20ms);
  EXPECT_EQ(count("clearRuntimeState"), 0) << seen();
  panel->fetchGate->complete();
  ASSERT_TRUE(waitUntil([&] { return switching->isCompleted() && connecting->isCompleted(); }, 5000ms)) << seen();
  pump(20ms);
  EXPECT_EQ(s.bypassMethod(), "xhttp");
  EXPECT_TRUE(s.statusCode() != 0 || s.hasError()) << seen();
  EXPECT_EQ(count("startVPN xhttp"), 1) << seen();
}

// A method chosen while a switch runs is kept and carried out after it: the last choice wins.
TEST_F(Truth, MethodChosenWhileASwitchRunsIsCarriedOutAfterIt) {
  auto& s = init();
  connected();
  backend->emitStartedOnStart = true;
  panel->fetchGate = makeCompletion();
  auto first = launch(s.switchMethod(QStringLiteral("xhttp")));
  ASSERT_TRUE(waitUntil([&] { return s.isSwitching() && !panel->fetched.isEmpty(); })) << seen();
  auto second = launch(s.switchMethod(QStringLiteral("direct")));
  pump(20ms);
  panel->fetchGate->complete();
  ASSERT_TRUE(waitUntil([&] { return first->isCompleted() && second->isCompleted() && !s.isSwitching() &&
                                     s.bypassMethod() == QLatin1String("direct") && s.statusCode() == 2; },
                        5000ms))
      << seen() << " method=" << s.bypassMethod().toStdString();
  EXPECT_EQ(s.activeMethod(), "vless_reality") << seen();
  EXPECT_GE(count("startVPN singbox"), 1) << seen();
}

// Turning the kill switch on restarts the engine through the protected start; when that start
// fails the tunnel is down, so the user reads why and a reconnect follows.
TEST_F(Truth, FailedProtectedRestartLeavesTheReasonAndAReconnect) {
  auto& s = init();
  connected();
  backend->protectedRestartFails = true;
  kiv::waitBlocking(s.setKillSwitch(true));
  pump(20ms);
  EXPECT_EQ(s.statusCode(), 0) << seen();
  EXPECT_TRUE(s.errorMessageText().contains(QStringLiteral("Protection did not confirm preparation"))) << seen();
  EXPECT_TRUE(s.autoReconnectPending() || count("startVPN") > 0) << seen();
}

// The window regains focus while the connect downloads its configuration: the engine has not
// started yet, and the screen still shows the running connect.
TEST_F(Truth, FocusDuringConnectKeepsConnecting) {
  auto& s = init();
  panel->fetchGate = makeCompletion();
  auto connecting = launch(s.connect());
  ASSERT_TRUE(waitUntil([&] { return s.statusCode() == 1; }));
  kiv::waitBlocking(s.refreshStatus());
  EXPECT_EQ(s.status(), "Connecting");
  EXPECT_TRUE(s.connectButtonView().busy);
  panel->fetchGate->complete();
  ASSERT_TRUE(waitUntil([&] { return connecting->isCompleted(); }));
  EXPECT_EQ(count("startVPN"), 1);
}

// A start refused before the engine was launched shows the backend's cause.
TEST_F(Truth, RefusedStartShowsTheBackendsCause) {
  struct Case {
    const char* cause;
  };
  for (const Case c : {Case{"Kiv B2B protection service is unavailable."},
                       Case{"FATAL[0000] decode config at sing-box.json: outbound/vless[0]: missing server"},
                       Case{"sing-box.exe not found. Bundle it with the Windows app or set KIVVPN_SINGBOX_EXECUTABLE."}}) {
    SCOPED_TRACE(c.cause);
    auto& s = init();
    backend->startResult = false;
    backend->lastError = QString::fromUtf8(c.cause);
    kiv::waitBlocking(s.connect());
    EXPECT_EQ(s.statusCode(), 0);
    EXPECT_TRUE(s.errorMessageText().contains(backend->lastError)) << seen();
    state.reset();
    backend->startResult = true;
  }
}

// The engine crashes and the user disconnects within the error read's delay: the disconnect's
// cleared error stays cleared.
TEST_F(Truth, CrashFollowedByDisconnectStaysClear) {
  auto& s = init();
  connected();
  backend->lastError = QStringLiteral("VPN process exited with code 1");
  backend->report(QStringLiteral("Stopped"), 0);
  pump(5ms);
  kiv::waitBlocking(s.disconnect());
  pump(timing.lastErrorDelay * 3);
  EXPECT_FALSE(s.hasError()) << seen();
  EXPECT_FALSE(s.autoReconnectPending());
}

// A settings push that fails is tried again; one cut short by quitting is sent at the next start.
TEST_F(Truth, UnpushedSettingsAreSentLater) {
  auto& s = init();
  panel->pushError = QStringLiteral("Failed to push settings: 503");
  kiv::waitBlocking(s.setAiBypass(false));
  ASSERT_TRUE(waitUntil([&] { return panel->pushes.size() == 1; }));
  panel->pushError.reset();
  panel->pushAnswer = QStringLiteral("2026-12-01T10:00:00Z");
  EXPECT_TRUE(waitUntil([&] { return panel->pushes.size() >= 2; })) << "the failed push was never tried again";
  EXPECT_TRUE(waitUntil([&] { return !prefs->getBool(QStringLiteral("settings_dirty")).value_or(true); }));

  // Quitting within the debounce: the change is marked unpushed; the next start sends it.
  kiv::waitBlocking(s.setAiBypass(true));
  state.reset();
  const auto before = panel->pushes.size();
  ASSERT_TRUE(prefs->getBool(QStringLiteral("settings_dirty")).value_or(false));
  init();
  EXPECT_TRUE(waitUntil([&] { return panel->pushes.size() > before; })) << "the unpushed change was never sent";
  EXPECT_TRUE(waitUntil([&] { return !prefs->getBool(QStringLiteral("settings_dirty")).value_or(true); }));
}

// The change comes after the connect built its configuration, while the engine starts.
TEST_F(Truth, RoutingChangeDuringConnectingReachesTheTunnel) {
  auto& s = init();
  backend->startGate = makeCompletion();
  auto connecting = launch(s.connect());
  ASSERT_TRUE(waitUntil([&] { return count("startVPN") == 1; }));
  auto changing = launch(s.setAdBlock(false));
  pump(10ms);
  backend->startGate->complete();
  backend->startGate.reset();
  ASSERT_TRUE(waitUntil([&] { return connecting->isCompleted() && changing->isCompleted(); }));
  ASSERT_TRUE(waitUntil([&] { return !backend->savedConfigs.isEmpty() && !s.isConnecting() && !s.isSwitching(); }));
  pump(50ms);
  // The configuration the engine runs was made with the new value.
  const Json last = *parseJson(backend->savedConfigs.last());
  EXPECT_EQ(last.dump().find("geosite-ads"), std::string::npos) << seen();
  EXPECT_GE(count("startVPN"), 1);
}

// A server chosen while a connect runs reaches that tunnel: the screen never names one server
// while the engine runs another (found by the randomised test, seed 20000).
TEST_F(Truth, ServerChosenDuringConnectingReachesTheTunnel) {
  auto& s = init();
  // The catalog fills with the first connect.
  connected();
  kiv::waitBlocking(s.disconnect());
  pump(20ms);
  ASSERT_FALSE(s.isConnected());
  QString other;
  for (const auto& server : s.servers())
    if (server.id != s.selectedServerId()) other = server.id;
  ASSERT_FALSE(other.isEmpty());
  backend->startGate = makeCompletion();
  auto connecting = launch(s.connect());
  ASSERT_TRUE(waitUntil([&] { return count("startVPN") == 1; }));
  auto choosing = launch(s.selectServer(other));
  pump(10ms);
  backend->startGate->complete();
  backend->startGate.reset();
  ASSERT_TRUE(waitUntil([&] { return connecting->isCompleted() && choosing->isCompleted(); }));
  ASSERT_TRUE(waitUntil([&] { return !s.isConnecting() && !s.isSwitching(); }));
  pump(50ms);
  EXPECT_EQ(s.selectedServerId(), other);
  const Json last = *parseJson(backend->savedConfigs.last());
  EXPECT_NE(last.dump().find("\"default\":\"" + other.toStdString() + "\""), std::string::npos) << seen();
}

TEST_F(Truth, ServerThatIsNotInTheCatalogIsRefused) {
  auto& s = init();
  const QString before = s.selectedServerId();
  kiv::waitBlocking(s.selectServer(QStringLiteral("zz-nowhere")));
  EXPECT_EQ(s.selectedServerId(), before);
  EXPECT_EQ(prefs->getString(QStringLiteral("selected_server")).value_or(before), before);
  EXPECT_TRUE(s.hasError());
}

// A method switch past its limit stops: the restart it abandoned does not bring up a tunnel of
// the method that was rolled back.
TEST_F(Truth, MethodSwitchPastItsLimitStops) {
  timing.methodSwitchLimit = 150ms;
  auto& s = init();
  connected();
  panel->fetchGate = makeCompletion();
  kiv::waitBlocking(s.switchMethod(QStringLiteral("xhttp")));
  EXPECT_EQ(s.bypassMethod(), "direct");
  EXPECT_TRUE(s.hasError());
  EXPECT_FALSE(s.isSwitching());
  panel->fetchGate->complete();
  pump(200ms);
  EXPECT_EQ(count("startVPN xhttp"), 0) << seen();
  EXPECT_EQ(s.statusCode(), 0) << seen();
  EXPECT_TRUE(s.connectButtonView().enabled());
}

// A live apply armed while connected does not fire into the next session.
TEST_F(Truth, LiveApplyDoesNotOutliveItsSession) {
  auto& s = init();
  connected();
  ASSERT_TRUE(kiv::waitBlocking(s.addBypassDomain(QStringLiteral("example.org"))));
  ASSERT_TRUE(waitUntil([&] { return s.item(QStringLiteral("bypassLiveApplyTimer")).toBool(); }, 200ms));
  kiv::waitBlocking(s.disconnect());
  connected();
  const int stopsBefore = backend->stopCount;
  pump(timing.bypassLiveApplyDelay * 3);
  EXPECT_EQ(backend->stopCount, stopsBefore) << seen();
  EXPECT_TRUE(s.isConnected());
}

// An armed auto-reconnect can be cancelled from the button.
TEST_F(Truth, ArmedReconnectCanBeCancelled) {
  timing.autoReconnectBaseDelay = 5000ms;
  auto& s = init();
  connected();
  backend->lastError = QStringLiteral("VPN process exited with code 1");
  backend->report(QStringLiteral("Stopped"), 0);
  ASSERT_TRUE(waitUntil([&] { return s.autoReconnectPending(); }));
  const ConnectButtonView button = s.connectButtonView();
  EXPECT_TRUE(button.enabled());
  EXPECT_EQ(button.label, "Cancel reconnect");
  s.toggleConnection();
  pump(20ms);
  EXPECT_FALSE(s.autoReconnectPending());
  EXPECT_EQ(s.statusCode(), 0);
  EXPECT_TRUE(s.connectButtonView().enabled());
  EXPECT_EQ(count("startVPN"), 0);
}

// The guard went away and took the tunnel with it; when it answers again, the user who was
// connected is connected again.
TEST_F(Truth, GuardBackReconnectsAUserWhoWasConnected) {
  timing.autoReconnectBaseDelay = 1ms;
  auto& s = init();
  kiv::waitBlocking(s.setKillSwitch(true));
  connected();
  backend->protection = {VpnProtectionPhase::unconfirmed, QStringLiteral("Protection service is unavailable.")};
  backend->startResult = false;
  backend->lastError = QStringLiteral("Kiv B2B protection service is unavailable.");
  backend->report(QStringLiteral("Stopped"), 0);
  kiv::waitBlocking(s.refreshProtection());
  // The reconnects find no guard and give up.
  ASSERT_TRUE(waitUntil([&] { return !s.autoReconnectPending() && !s.isConnecting(); }));
  pump(100ms);
  ASSERT_EQ(s.statusCode(), 0);
  backend->calls.clear();
  backend->protection = {VpnProtectionPhase::blocked, {}};
  backend->startResult = true;
  backend->emitStartedOnStart = true;
  kiv::waitBlocking(s.refreshProtection());
  EXPECT_TRUE(waitUntil([&] { return s.isConnected(); })) << seen();
}

// The guard answers slower than the state waits: a refresh that gave up does not send another
// request beside the one still running.
TEST_F(Truth, ProtectionRefreshesNeverOverlap) {
  timing.protectionLimit = 50ms;
  auto& s = init();
  backend->protectionDelay = 300ms;
  backend->maxProtectionInFlight = 0;
  for (int i = 0; i < 4; ++i) kiv::waitBlocking(s.refreshProtection());
  pump(400ms);
  EXPECT_EQ(backend->maxProtectionInFlight, 1);
  EXPECT_EQ(s.protectionPhase(), "unconfirmed");
}
