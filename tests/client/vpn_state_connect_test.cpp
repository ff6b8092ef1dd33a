// The connect sequence against fakes of the engine side and the panel: phases, cancellation by
// the user, the download deadline and cache, failures with their phase, and the kill switch.
#include <QFile>
#include <gtest/gtest.h>

#include "state/vpn_state.h"
#include "support/state_world.h"

using namespace kiv;
using namespace kiv::test;

namespace {

void finish(const CompletionPtr& c) {
  kiv::waitBlocking(waitFor(c, std::chrono::milliseconds(5000)));
  ASSERT_TRUE(c->isCompleted());
}

class ConnectTest : public ::testing::Test, public StateWorld {
 public:
  void SetUp() override {
    renew();
    enroll();
    panel->config = fixture("subscription_v1.json");
  }
  void TearDown() override {
    // Release downloads and starts a test left waiting, so their frames end.
    if (panel->fetchGate) panel->fetchGate->complete();
    if (backend->startGate) backend->startGate->complete();
    kiv::waitBlocking(sleep(std::chrono::milliseconds(5)));
    state.reset();
  }

  VpnState& init() {
    timing = VpnStateTiming{};
    timing.lastErrorDelay = 1ms;
    timing.debugTailDelay = 1ms;
    timing.autoLatencyDelay = 1ms;
    timing.disconnectConfirmLimit = 50ms;
    timing.subscriptionFetchDeadline = deadline;
    return start();
  }

  void connect() { kiv::waitBlocking(state->connect()); }
  void engineReports(const QString& status, int code) {
    emit backend->statusChanged({{QStringLiteral("status"), status}, {QStringLiteral("statusCode"), code}});
    kiv::waitBlocking(sleep(std::chrono::milliseconds(5)));
  }
  QString phaseOfFailure() const {
    const auto* e = telemetry->find(QStringLiteral("connect_failed"));
    return e ? jsonString(e->fields, "connect_phase") : QString();
  }
  QString session() const {
    const auto* e = telemetry->find(QStringLiteral("session_finished"));
    return e ? e->message : QString();
  }
  int countCalls(const QString& prefix) const {
    int n = 0;
    for (const auto& c : backend->calls) n += c.startsWith(prefix);
    return n;
  }

  std::chrono::milliseconds deadline{5000};
};

}  // namespace

TEST_F(ConnectTest, SingboxConnectRunsEveryPhaseAndWaitsForTheEngine) {
  auto& s = init();
  backend->calls.clear();
  panel->fetched.clear();  // init refreshes the offered methods
  connect();
  // The start was accepted; the engine has not reported the tunnel yet.
  EXPECT_EQ(s.statusCode(), 1);
  EXPECT_EQ(s.status(), "Connecting");
  EXPECT_FALSE(s.isConnecting());
  EXPECT_EQ(s.connectAttempts(), 1);
  EXPECT_EQ(s.currentConnectAttempt(), 1);
  EXPECT_EQ(panel->fetched, QStringList{kAccountUrl});
  EXPECT_EQ(backend->calls, (QStringList{"saveConfig", "startVPN singbox"}));
  EXPECT_EQ(diagnostics->connectStarts, QStringList{"vless_reality"});
  // The saved configuration is the patched document, without the client's own members.
  ASSERT_EQ(backend->savedConfigs.size(), 1);
  const Json saved = *parseJson(backend->savedConfigs.first());
  EXPECT_EQ(saved["log"]["level"], "warn");
  for (const char* member : {"_kiv_settings", "available_servers", "available_methods"}) EXPECT_FALSE(saved.contains(member)) << member;
  EXPECT_EQ(saved["route"]["rules"][0]["action"], "sniff");
  EXPECT_EQ(saved["route"]["rules"][1]["action"], "hijack-dns");
  EXPECT_EQ(s.servers().size(), 2);

  const auto* requested = telemetry->find("connect_requested");
  ASSERT_NE(requested, nullptr);
  EXPECT_EQ(requested->fields, (Json{{"server", "nl-amsterdam"}, {"method", "vless_reality"}, {"network_type", "wifi"},
                                     {"kill_switch", false}, {"ru_bypass", true}, {"ad_block", true}}));
  const auto* fetched = telemetry->find("config_fetched");
  ASSERT_NE(fetched, nullptr);
  EXPECT_EQ(fetched->fields, (Json{{"source", "network"}, {"config_version", "legacy"}}));
  EXPECT_TRUE(fetched->metrics.contains("fetch_ms"));
  const auto* start = telemetry->find("vpn_start_requested");
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->metrics["config_bytes"], backend->savedConfigs.first().size());
  EXPECT_TRUE(start->metrics.contains("connect_request_ms"));
  EXPECT_EQ(telemetry->find("session_started")->message, "vless_reality nl-amsterdam");

  engineReports("Started", 2);
  EXPECT_EQ(s.status(), "Connected");
  EXPECT_EQ(telemetry->count("tunnel_established"), 1);
  EXPECT_EQ(telemetry->count("connect_failed"), 0);
}

TEST_F(ConnectTest, XhttpConnectStoresTheXrayConfigurationAndStartsXray) {
  prefs->setString(QStringLiteral("bypass_method"), QStringLiteral("xhttp"));
  panel->config = fixture("subscription_v2.json");
  auto& s = init();
  backend->calls.clear();
  panel->fetched.clear();
  connect();
  EXPECT_EQ(s.activeMethod(), "xhttp");
  EXPECT_EQ(panel->fetched, QStringList{"https://panel.kiv.test:9443/subs/v2/k7f3a9d2e41b8c60/config.json"});
  EXPECT_EQ(backend->calls, QStringList{"startVPN xhttp"});
  EXPECT_EQ(backend->shared.value("xray_selected_outbound_tag"), "xhttp-nl-out");
  EXPECT_EQ(backend->shared.value("xray_server_id"), "nl-amsterdam");
  const auto xray = parseJson(backend->shared.value("xray_config"));
  ASSERT_TRUE(xray && xray->is_object());
  EXPECT_TRUE(xray->contains("outbounds"));
  const auto* start = telemetry->find("vpn_start_requested");
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->fields, (Json{{"engine", "xray"}, {"xhttp_outbound", "xhttp-nl-out"}}));
  EXPECT_EQ(start->metrics["config_bytes"], backend->shared.value("xray_config").size());
  EXPECT_EQ(jsonString(telemetry->find("config_fetched")->fields, "config_version"), "v2");
  EXPECT_EQ(s.statusCode(), 1);
}

// Bundled engine data the engine could not read turns its feature off, and the user is told; the
// connect goes on without it.
TEST_F(ConnectTest, MissingEngineDataIsSaidOnScreenAndLeftOutOfTheConfiguration) {
  backend->unavailableData = {QStringLiteral("geoip-ru")};
  auto& s = init();
  connect();
  EXPECT_EQ(s.errorMessageText(), QStringLiteral("Russian IP bypass unavailable: rule set missing"));
  ASSERT_EQ(backend->savedConfigs.size(), 1);
  EXPECT_FALSE(backend->savedConfigs.first().contains(QStringLiteral("geoip-ru")));
  EXPECT_EQ(s.statusCode(), 1);

  // Over XHTTP the same for the geo files.
  backend->unavailableData = {QStringLiteral("geosite:category-ads-all")};
  state.reset();
  prefs->setString(QStringLiteral("bypass_method"), QStringLiteral("xhttp"));
  panel->config = fixture("subscription_v2.json");
  auto& x = init();
  connect();
  EXPECT_EQ(x.errorMessageText(), QStringLiteral("Ad blocking unavailable: geo data missing"));
  EXPECT_FALSE(backend->shared.value("xray_config").contains(QStringLiteral("category-ads-all")));
}

TEST_F(ConnectTest, FailuresEndWithTheirPhaseMessageAndSession) {
  struct Case {
    const char* name;
    std::function<void(ConnectTest&)> setup;
    QString phase;
    QString message;  // what the screen shows
    bool started;
    QString technical = {};  // what the report keeps, when it differs from the screen
  };
  const std::vector<Case> cases{
      {"empty subscription URL",
       [](ConnectTest& t) { t.prefs->setString(QStringLiteral("subscription_url"), QString()); }, "pre_check",
       "No subscription configured. Activate the app before connecting.", false},
      {"download refused", [](ConnectTest& t) { t.panel->config.reset(); }, "fetch_subscription",
       "Failed to fetch subscription: 404", false},
      {"document the patcher refuses", [](ConnectTest& t) { t.panel->config->erase("dns"); }, "fetch_subscription",
       "Invalid subscription config: missing dns", false},
      {"save refused with a reason",
       [](ConnectTest& t) {
         t.backend->saveResult = false;
         t.backend->lastError = QStringLiteral("Access is denied. (5)");
       },
       "save_config", "Could not save the VPN configuration: Access is denied.", false,
       "Exception: Failed to save VPN configuration: Access is denied. (5)"},
      {"save refused without a reason", [](ConnectTest& t) { t.backend->saveResult = false; }, "save_config",
       "Could not save the VPN configuration. Try again.", false, "Exception: Failed to save VPN configuration"},
      {"start refused", [](ConnectTest& t) { t.backend->startResult = false; }, "start_vpn",
       "Could not start the VPN. Try again; if it keeps failing, send a diagnostics report.", true,
       "Exception: Failed to start VPN tunnel"},
      {"start refused, the backend says why",
       [](ConnectTest& t) {
         t.backend->startResult = false;
         t.backend->lastError = QStringLiteral("engine exited with code 1460");
         t.backend->fail({BackendFailure::Kind::engine, QStringLiteral("The tunnel engine stopped at start. Try again."),
                          QStringLiteral("exit 1460")});
       },
       "start_vpn", "The tunnel engine stopped at start. Try again.", true,
       "Exception: Failed to start VPN tunnel: engine exited with code 1460"},
      {"XHTTP start refused",
       [](ConnectTest& t) {
         t.prefs->setString(QStringLiteral("bypass_method"), QStringLiteral("xhttp"));
         t.panel->config = fixture("subscription_v2.json");
         t.backend->startResult = false;
       },
       "start_vpn", "Could not start the VPN. Try again; if it keeps failing, send a diagnostics report.", true,
       "Exception: Failed to start XHTTP tunnel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.setup(*this);
    auto& s = init();
    backend->calls.clear();
    connect();
    EXPECT_EQ(s.errorMessageText().toStdString(), c.message.toStdString());
    EXPECT_EQ(s.statusCode(), 0);
    EXPECT_EQ(s.status(), "Disconnected");
    EXPECT_FALSE(s.isConnecting());
    EXPECT_EQ(phaseOfFailure().toStdString(), c.phase.toStdString());
    const auto* failed = telemetry->find(QStringLiteral("connect_failed"));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->message.toStdString(),
              (c.technical.isEmpty() ? QStringLiteral("Exception: ") + c.message : c.technical).toStdString());
    EXPECT_TRUE(session().startsWith("failed ")) << session().toStdString();
    EXPECT_EQ(countCalls("startVPN"), c.started ? 1 : 0);
    // A failure without a user disconnect never stops an engine.
    EXPECT_EQ(backend->stopCount, 0);
    TearDown();
  }
}

TEST_F(ConnectTest, PrivacyNoticeNotAcceptedChangesNothingElse) {
  prefs->setBool(QStringLiteral("privacy_disclosure_v1"), false);
  auto& s = init();
  panel->fetched.clear();
  connect();
  EXPECT_EQ(s.errorMessageText(), "Please review the privacy notice before connecting.");
  EXPECT_EQ(s.statusCode(), 0);
  EXPECT_EQ(s.connectAttempts(), 0);
  EXPECT_TRUE(panel->fetched.isEmpty());
  EXPECT_EQ(telemetry->count("session_started"), 0);
  EXPECT_EQ(telemetry->count("connect_requested"), 0);
}

TEST_F(ConnectTest, SecondPressWhileConnectingAndPressWhileConnectedDoNothing) {
  auto& s = init();
  panel->fetched.clear();
  panel->fetchGate = makeCompletion();
  auto first = launch(s.connect());
  EXPECT_TRUE(s.isConnecting());
  auto second = launch(s.connect());
  EXPECT_TRUE(second->isCompleted());
  panel->fetchGate->complete();
  finish(first);
  EXPECT_EQ(panel->fetched.size(), 1);
  EXPECT_EQ(s.connectAttempts(), 1);

  engineReports("Started", 2);
  connect();
  EXPECT_EQ(telemetry->count("connect_ignored_already_connected"), 1);
  EXPECT_EQ(panel->fetched.size(), 1);
  EXPECT_EQ(s.statusCode(), 2);
}

TEST_F(ConnectTest, ConnectDuringARunningDisconnectWaitsForIt) {
  auto& s = init();
  connect();
  engineReports("Started", 2);
  backend->emitStoppedOnStop = false;  // the disconnect waits for a stop that never comes
  backend->calls.clear();
  auto disconnecting = launch(s.disconnect());
  auto connecting = launch(s.connect());
  EXPECT_FALSE(connecting->isCompleted());
  EXPECT_TRUE(telemetry->logs.contains("vpn_state: connect() waiting for in-flight disconnect to finish"));
  finish(disconnecting);
  finish(connecting);
  EXPECT_EQ(backend->calls, (QStringList{"stopVPN", "saveConfig", "startVPN singbox"}));
  EXPECT_EQ(s.connectAttempts(), 2);
  EXPECT_EQ(s.statusCode(), 1);
}

TEST_F(ConnectTest, UserDisconnectDuringTheDownloadCancelsWithoutAFailure) {
  auto& s = init();
  panel->fetchGate = makeCompletion();
  auto connecting = launch(s.connect());
  kiv::waitBlocking(s.disconnect());
  panel->fetchGate->complete();
  finish(connecting);
  const auto* canceled = telemetry->find("connect_canceled_by_user_disconnect");
  ASSERT_NE(canceled, nullptr);
  EXPECT_EQ(jsonString(canceled->fields, "connect_phase"), "fetch_subscription");
  EXPECT_EQ(session(), "canceled user_disconnect");
  EXPECT_EQ(telemetry->count("connect_failed"), 0);
  EXPECT_EQ(s.status(), "Disconnected");
  EXPECT_EQ(s.statusCode(), 0);
  EXPECT_FALSE(s.hasError());
  EXPECT_TRUE(backend->savedConfigs.isEmpty());
  EXPECT_EQ(countCalls("startVPN"), 0);
}

TEST_F(ConnectTest, UserDisconnectWhileTheStartIsInFlightStopsTheEngineAgain) {
  auto& s = init();
  backend->startGate = makeCompletion();
  backend->calls.clear();
  auto connecting = launch(s.connect());
  kiv::waitBlocking(s.disconnect());
  backend->startGate->complete();  // the backend accepts the start after all
  finish(connecting);
  EXPECT_EQ(backend->calls, (QStringList{"saveConfig", "startVPN singbox", "stopVPN", "stopVPN"}));
  EXPECT_EQ(jsonString(telemetry->find("connect_canceled_by_user_disconnect")->fields, "connect_phase"), "start_vpn");
  EXPECT_EQ(session(), "canceled user_disconnect");
  EXPECT_EQ(telemetry->count("vpn_start_requested"), 0);
  EXPECT_EQ(telemetry->count("connect_failed"), 0);
  EXPECT_EQ(s.statusCode(), 0);
}

TEST_F(ConnectTest, RefusedStartAfterAUserDisconnectIsACancellationToo) {
  auto& s = init();
  backend->startGate = makeCompletion();
  backend->startResult = false;
  auto connecting = launch(s.connect());
  kiv::waitBlocking(s.disconnect());
  backend->startGate->complete();
  finish(connecting);
  EXPECT_EQ(telemetry->count("connect_failed"), 0);
  EXPECT_EQ(telemetry->count("connect_canceled_by_user_disconnect"), 1);
  EXPECT_FALSE(s.hasError());
}

TEST_F(ConnectTest, DeadlineFallsBackToTheCachedDocument) {
  deadline = 50ms;
  auto& s = init();
  panel->fetchGate = makeCompletion();  // the panel never answers
  panel->cached = fixture("subscription_v1.json");
  connect();
  EXPECT_EQ(s.errorMessageText(), "Using cached config — the panel did not answer in time");
  EXPECT_EQ(s.statusCode(), 1);
  EXPECT_EQ(countCalls("startVPN"), 1);
  const auto* used = telemetry->find("subscription_fetch_deadline_used_cache");
  ASSERT_NE(used, nullptr);
  EXPECT_EQ(used->level, "warning");
  EXPECT_EQ(jsonString(used->fields, "cause"), "TimeoutException after 0:00:00.050000: Future not completed");
  EXPECT_EQ(used->metrics["deadline_ms"], 50);
  // The notice stays until the tunnel is up; the late download changes nothing.
  panel->fetchGate->complete();
  kiv::waitBlocking(sleep(std::chrono::milliseconds(5)));
  EXPECT_EQ(countCalls("saveConfig"), 1);
  engineReports("Started", 2);
  EXPECT_FALSE(s.hasError());
}

TEST_F(ConnectTest, DeadlineWithoutACachedDocumentFailsTheDownload) {
  deadline = 50ms;
  auto& s = init();
  panel->fetchGate = makeCompletion();
  connect();
  EXPECT_EQ(s.errorMessageText(), "No answer came in time. Check your internet connection and try again.");
  EXPECT_EQ(telemetry->find(QStringLiteral("connect_failed"))->message,
            "TimeoutException after 0:00:00.050000: Future not completed");
  EXPECT_EQ(phaseOfFailure(), "fetch_subscription");
  EXPECT_EQ(s.statusCode(), 0);
  EXPECT_TRUE(backend->savedConfigs.isEmpty());
}

TEST_F(ConnectTest, BlockedProtectionStartsFromTheCacheWithoutThePanel) {
  backend->protection = {VpnProtectionPhase::blocked, {}};
  panel->cached = fixture("subscription_v1.json");
  auto& s = init();
  ASSERT_EQ(s.protectionPhase(), "blocked");
  panel->fetched.clear();
  connect();
  EXPECT_TRUE(panel->fetched.isEmpty());
  EXPECT_EQ(panel->cacheAsked, QStringList{kAccountUrl});
  EXPECT_EQ(telemetry->count("protected_reconnect_used_cache"), 1);
  EXPECT_EQ(countCalls("startVPN"), 1);
  EXPECT_FALSE(s.hasError());

  // Without a cached copy the panel is asked after all.
  panel->cached.reset();
  engineReports("Stopped", 0);
  connect();
  EXPECT_EQ(panel->fetched, QStringList{kAccountUrl});
}

TEST_F(ConnectTest, PanelWarningAndServerFallbackStayUntilTheTunnelIsUp) {
  struct Case {
    const char* name;
    std::function<void(ConnectTest&)> setup;
    QString message;
  };
  const std::vector<Case> cases{
      {"panel notice", [](ConnectTest& t) { (*t.panel->config)["_warning"] = "Your plan ends soon"; },
       "Your plan ends soon"},
      {"selected server gone",
       [](ConnectTest& t) { t.prefs->setString(QStringLiteral("selected_server"), QStringLiteral("jp-tokyo")); },
       "Selected server no longer available, using Amsterdam"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.setup(*this);
    auto& s = init();
    connect();
    EXPECT_EQ(s.errorMessageText(), c.message);
    EXPECT_EQ(s.selectedServerId(), "nl-amsterdam");
    engineReports("Started", 2);
    EXPECT_FALSE(s.hasError());
    TearDown();
  }
  EXPECT_EQ(prefs->getString("selected_server"), "nl-amsterdam");
}

TEST_F(ConnectTest, EngineStopWhileConnectingShowsItsErrorWithoutReconnecting) {
  auto& s = init();
  connect();
  backend->lastError = QStringLiteral("FATAL[0000] start service: open tun: permission denied");
  engineReports("Stopped", 0);
  kiv::waitBlocking(sleep(std::chrono::milliseconds(20)));
  EXPECT_EQ(s.errorMessageText(), backend->lastError);
  EXPECT_FALSE(telemetry->logs.contains("vpn_state: auto-reconnect not scheduled: connect sequence unavailable"));

  // The stop of an earlier attempt does not put its error over a newer attempt.
  backend->lastError = QStringLiteral("old attempt failed");
  connect();
  emit backend->statusChanged({{QStringLiteral("status"), QStringLiteral("Stopped")}, {QStringLiteral("statusCode"), 0}});
  connect();  // before the read of the stopped attempt runs
  kiv::waitBlocking(sleep(std::chrono::milliseconds(20)));
  EXPECT_FALSE(s.hasError()) << s.errorMessageText().toStdString();
  EXPECT_EQ(s.currentConnectAttempt(), 3);
}

TEST_F(ConnectTest, KillSwitchIsConfirmedByTheGuardAndGoesIntoTheStart) {
  auto& s = init();
  kiv::waitBlocking(s.setKillSwitch(true));
  EXPECT_TRUE(s.killSwitch());
  EXPECT_FALSE(s.killSwitchBusy());
  EXPECT_EQ(prefs->getBool("kill_switch"), true);
  EXPECT_TRUE(backend->sharedWrites.contains("kill_switch=true"));
  EXPECT_EQ(s.protectionPhase(), "blocked");
  connect();
  EXPECT_TRUE(backend->calls.contains("startVPN singbox killSwitch"));

  // A refusal keeps the setting and shows the guard's reason.
  backend->killSwitchAccepted = false;
  backend->lastError = QStringLiteral("Could not update internet protection.");
  kiv::waitBlocking(s.setKillSwitch(false));
  EXPECT_TRUE(s.killSwitch());
  EXPECT_EQ(s.errorMessageText(), "Could not update internet protection.");
  EXPECT_EQ(telemetry->count("kill_switch_change_failed"), 1);
}

TEST(ConnectButtonRules, FlagsAndLabels) {
  using P = VpnProtectionPhase;
  struct Case {
    int code;
    bool reasserting, reconnectPending, switching, killSwitch;
    P phase;
    bool connected, busy, disconnecting;
    const char* label;
  };
  const Case cases[] = {
      {0, false, false, false, false, P::off, false, false, false, "Connect"},
      {0, false, false, false, true, P::blocked, false, false, false, "Connect VPN"},
      {1, false, false, false, true, P::blocked, false, true, false, "Connecting..."},
      {2, false, false, false, false, P::off, true, false, false, "Connected"},
      {2, false, false, false, true, P::forwarding, true, false, false, "Connected"},
      // Connected but the guard still blocks: idle, enabled, and a press disconnects.
      {2, false, false, false, true, P::blocked, false, false, false, "Reconnecting"},
      {2, true, false, false, true, P::forwarding, false, true, false, "Connecting..."},
      {3, false, false, false, true, P::blocked, false, false, true, "Connect VPN"},
      {3, false, false, false, false, P::off, false, false, true, "Disconnecting..."},
      // An armed reconnect: the button stays pressable, and a press cancels it.
      {0, false, true, false, true, P::blocked, false, false, false, "Cancel reconnect"},
      {0, false, true, false, false, P::off, false, false, false, "Cancel reconnect"},
      {2, false, false, true, false, P::off, true, true, false, "Switching..."},
      {0, false, false, true, true, P::unconfirmed, false, true, false, "Switching..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "code " << c.code << " label " << c.label);
    const auto v = VpnState::connectButtonView(c.code, c.reasserting, c.reconnectPending, c.switching, c.killSwitch, c.phase);
    EXPECT_EQ(v.connected, c.connected);
    EXPECT_EQ(v.busy, c.busy);
    EXPECT_EQ(v.disconnecting, c.disconnecting);
    EXPECT_EQ(v.enabled(), !c.busy && !c.disconnecting);
    EXPECT_EQ(v.label.toStdString(), c.label);
  }
}

TEST(ConnectButtonRules, ContentColumnWidth) {
  EXPECT_EQ(VpnState::homeContentWidth(1280), 760);
  EXPECT_EQ(VpnState::homeContentWidth(821), 760);
  EXPECT_EQ(VpnState::homeContentWidth(820), 788);
  EXPECT_EQ(VpnState::homeContentWidth(420), 388);
}

TEST_F(ConnectTest, EveryItemOfTheRecordIsReadableByName) {
  auto& s = init();
  for (const auto& name : VpnState::itemNames())
    EXPECT_TRUE(s.item(name).isValid()) << name.toStdString();
  EXPECT_FALSE(s.item(QStringLiteral("noSuchItem")).isValid());
  connect();
  EXPECT_EQ(s.item(QStringLiteral("currentConnectAttempt")).toInt(), 1);
  EXPECT_EQ(s.item(QStringLiteral("protectionPhase")).toString(), "off");
  EXPECT_TRUE(s.item(QStringLiteral("connectedAt")).isNull());
  engineReports("Started", 2);
  EXPECT_FALSE(s.item(QStringLiteral("connectedAt")).isNull());
  EXPECT_EQ(s.item(QStringLiteral("connectButton")).isValid(), false);
}
