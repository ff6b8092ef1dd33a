#include <QCoro/QCoroTask>
#include <array>
#include <QDir>
#include <QFile>
#include <QMetaProperty>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include "engine_config/bypass_domains.h"
#include "state/vpn_state.h"
#include "support/state_world.h"

using namespace kiv;
using namespace kiv::test;

namespace {

QStringList builtInAi() {
  QStringList out;
  for (auto d : kBuiltInAiBypassDomains) out << QString::fromUtf8(d.data(), static_cast<qsizetype>(d.size()));
  return out;
}

// Counts each change signal of the state object, in the order connection, catalog, settings, session.
struct GroupSpies {
  explicit GroupSpies(VpnState& s)
      : connection(&s, &VpnState::connectionChanged),
        catalog(&s, &VpnState::catalogChanged),
        settings(&s, &VpnState::settingsChanged),
        session(&s, &VpnState::sessionChanged) {}
  std::array<qsizetype, 4> counts() const {
    return {connection.count(), catalog.count(), settings.count(), session.count()};
  }
  void clear() {
    for (auto* spy : {&connection, &catalog, &settings, &session}) spy->clear();
  }
  QSignalSpy connection, catalog, settings, session;
};
using Counts = std::array<qsizetype, 4>;

class VpnStateTest : public ::testing::Test, public StateWorld {
 protected:
  VpnStateTest() {
    now = [this] { return clock; };
    timing = VpnStateTiming{};
    timing.lastErrorDelay = 1ms;
    timing.debugTailDelay = 1ms;
    timing.autoLatencyDelay = 1ms;
    timing.disconnectConfirmLimit = 50ms;
  }
  void SetUp() override { renew(); }
  void TearDown() override { state.reset(); }
  VpnState& make() { return build(); }
  VpnState& init() { return start(); }

  QDateTime clock = QDateTime(QDate(2026, 12, 15), QTime(9, 0));
};

}  // namespace

TEST_F(VpnStateTest, ConstructionTouchesNothing) {
  auto& s = make();
  EXPECT_EQ(s.status(), "Disconnected");
  EXPECT_EQ(s.servers().size(), 1);
  EXPECT_EQ(s.selectedServer().id, "nl-amsterdam");
  EXPECT_FALSE(s.initialized());
  EXPECT_TRUE(backend->sharedWrites.isEmpty());
  EXPECT_FALSE(QFile::exists(prefs->filePath()));
}

TEST_F(VpnStateTest, DefaultsWithNoStoredPreferences) {
  auto& s = init();
  EXPECT_TRUE(s.initialized());
  EXPECT_EQ(s.subscriptionUrl(), kDefaultUrl);
  EXPECT_FALSE(s.isActivated());
  EXPECT_EQ(s.selectedServerId(), "nl-amsterdam");
  EXPECT_EQ(s.availableMethods(), (QStringList{"direct", "xhttp"}));
  EXPECT_EQ(s.bypassMethod(), "direct");
  EXPECT_FALSE(s.killSwitch());
  EXPECT_TRUE(s.ruBypass());
  EXPECT_TRUE(s.aiBypass());
  EXPECT_TRUE(s.adBlock());
  EXPECT_EQ(s.bypassDomains(), builtInAi());
  EXPECT_EQ(s.networkType(), "wifi");
  EXPECT_EQ(diagnostics->networkType, "wifi");
  // Shared defaults are synchronised in their fixed order, then the test-app flag.
  EXPECT_EQ(backend->sharedWrites.mid(0, 9),
            (QStringList{"selected_server=nl-amsterdam", "bypass_method=direct", "subscription_url=" + kDefaultUrl,
                         "user_name=", "kill_switch=false", "ru_bypass=true", "ad_block=true", "debug_logging=false",
                         "allow_test_app_through_vpn=false"}));
  // Nothing is written back for defaults except the migration marker.
  EXPECT_FALSE(prefs->contains("bypass_domains"));
  EXPECT_FALSE(prefs->contains("bypass_method"));
  EXPECT_EQ(prefs->getBool("migration_reset_defaults_20260414_grpc"), true);
  // A second init does nothing.
  const int writes = backend->sharedWrites.size();
  kiv::waitBlocking(s.init());
  EXPECT_EQ(backend->sharedWrites.size(), writes);
}

TEST_F(VpnStateTest, RetiredMethodAndUnofferedMethodMigrate) {
  struct Case {
    QString stored;
    QStringList offered;
    bool event;
  } cases[] = {
      {"vkturn", {"direct", "xhttp"}, true},
      {"dns_tunnel", {"direct"}, true},
      {"xhttp", {"direct"}, false},
      {"something", {"direct", "xhttp"}, false},
  };
  for (const auto& c : cases) {
    SetUp();
    prefs->setString("bypass_method", c.stored);
    prefs->setStringList("available_methods", c.offered);
    auto& s = init();
    EXPECT_EQ(s.bypassMethod(), "direct") << c.stored.toStdString();
    EXPECT_EQ(prefs->getString("bypass_method"), QString("direct"));
    const auto* e = telemetry->find("bypass_method_retired_migrated");
    if (c.event) {
      ASSERT_TRUE(e) << c.stored.toStdString();
      EXPECT_EQ(e->fields, (Json{{"from", c.stored}, {"to", "direct"}}));
      EXPECT_EQ(e->level, "info");
    } else {
      EXPECT_FALSE(e) << c.stored.toStdString();
    }
    TearDown();
  }
}

TEST_F(VpnStateTest, RetiredServersAndTheOneTimeReset) {
  for (const QString id : {QStringLiteral("de-frankfurt-grpc"), QStringLiteral("relay-nl-1")}) {
    SetUp();
    prefs->setString("selected_server", id);
    EXPECT_EQ(init().selectedServerId(), "nl-amsterdam");
    EXPECT_EQ(prefs->getString("selected_server"), QString("nl-amsterdam"));
    TearDown();
  }
  SetUp();
  prefs->setString("selected_server", "il-telaviv");
  EXPECT_EQ(init().selectedServerId(), "nl-amsterdam");
  // The migration ran once: a later choice of il-telaviv sticks, with no forced clean-up.
  prefs->setString("selected_server", "il-telaviv");
  backend->calls.clear();
  EXPECT_EQ(init().selectedServerId(), "il-telaviv");
  EXPECT_FALSE(backend->calls.contains("clearRuntimeState"));
}

TEST_F(VpnStateTest, MigrationThatChangedSomethingForcesReconciliation) {
  prefs->setString("selected_server", "auto");
  init();
  EXPECT_TRUE(backend->calls.contains("clearRuntimeState"));
}

TEST_F(VpnStateTest, UnacceptableSubscriptionUrlIsRemoved) {
  prefs->setString("subscription_url", "ftp://panel.kiv.test/sub/x");
  auto& s = init();
  EXPECT_EQ(s.subscriptionUrl(), "");
  EXPECT_FALSE(prefs->contains("subscription_url"));
  const auto* e = telemetry->find("subscription_url_rejected");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->level, "warning");
  EXPECT_EQ(e->fields, (Json{{"scheme", "ftp"}, {"source", "persisted"}}));
}

TEST_F(VpnStateTest, AcceptableSubscriptionUrls) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {{"", true},          {"https://a.b/x", true}, {"HTTP://host", true}, {"ftp://host/x", false},
               {"https:///nohost", false}, {"no scheme", false}, {"http://", false}};
  for (const auto& c : cases) EXPECT_EQ(VpnState::isAcceptableSubscriptionUrl(c.url), c.ok) << c.url;
}

TEST_F(VpnStateTest, LegacyCustomDomainsFollowTheBuiltInList) {
  prefs->setStringList("custom_bypass_domains", {"corp.example.com"});
  EXPECT_EQ(init().bypassDomains(), builtInAi() + QStringList{"corp.example.com"});
  EXPECT_FALSE(prefs->contains("bypass_domains"));
  SetUp();
  prefs->setStringList("custom_bypass_domains", {"corp.example.com"});
  prefs->setStringList("bypass_domains", {});
  EXPECT_TRUE(init().bypassDomains().isEmpty());
}

TEST_F(VpnStateTest, LatencyReportsStoreOnlyValidChanges) {
  auto& s = init();
  QSignalSpy changed(&s, &VpnState::catalogChanged);
  emit backend->latencyUpdate({{"nl-amsterdam", -1}});
  emit backend->latencyUpdate({{"nl-amsterdam", 12.5}});
  emit backend->latencyUpdate({{"nl-amsterdam", "40"}});
  EXPECT_EQ(changed.count(), 0);
  EXPECT_TRUE(s.latencies().empty());
  emit backend->latencyUpdate({{"nl-amsterdam", 40}, {"de-frankfurt", 0}});
  EXPECT_EQ(changed.count(), 1);
  emit backend->latencyUpdate({{"nl-amsterdam", 40}});
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(s.latencies().at("de-frankfurt"), 0);
  // The backend's report form: the tested tag, its delay, and the server id mapped to it.
  emit backend->latencyUpdate({{"tag", "fi-helsinki"}, {"delayMs", 33}, {"fi-helsinki", 33}});
  EXPECT_EQ(s.latencies().at("fi-helsinki"), 33);
  EXPECT_EQ(s.latencies().count("delayMs"), 0u);
  EXPECT_EQ(s.latencies().count("tag"), 0u);
}

TEST_F(VpnStateTest, TrafficNotifiesOnlyWithLiveDisplayAndChangedTexts) {
  auto& s = init();
  QSignalSpy changed(&s, &VpnState::sessionChanged);
  emit backend->trafficUpdate({{"uplinkSpeed", "1 KiB/s"}, {"downlinkSpeed", "2 KiB/s"}});
  EXPECT_EQ(s.uploadSpeed(), "1 KiB/s");
  EXPECT_EQ(changed.count(), 0);  // the diagnostics screen is not showing live traffic
  s.setLiveTrafficDisplay(true);
  changed.clear();
  emit backend->trafficUpdate({{"uplinkSpeed", "1 KiB/s"}, {"downlinkSpeed", "2 KiB/s"}});
  EXPECT_EQ(changed.count(), 0);  // unchanged texts
  clock = clock.addMSecs(600);
  emit backend->trafficUpdate({{"formattedUplinkSpeed", "3 KiB/s"}, {"uplinkSpeed", "ignored"}});
  EXPECT_EQ(s.uploadSpeed(), "3 KiB/s");
  EXPECT_EQ(s.downloadSpeed(), "0 B/s");
  EXPECT_EQ(changed.count(), 1);
  emit backend->trafficUpdate({{"uplinkSpeed", "4 KiB/s"}});
  EXPECT_EQ(changed.count(), 1);  // within 500 ms of the last notification
  clock = clock.addMSecs(600);
  emit backend->trafficUpdate({{"uplinkSpeed", "5 KiB/s"}});
  EXPECT_EQ(changed.count(), 2);
}

// Each group of properties has its own change signal, emitted only when a value of the group
// changed: a latency report or a traffic tick leaves the home screen's bindings alone.
TEST_F(VpnStateTest, ChangesNotifyOnlyTheirOwnGroup) {
  auto& s = init();
  s.setLiveTrafficDisplay(true);
  GroupSpies spies(s);
  struct Case {
    const char* what;
    std::function<void()> act;
    Counts expected;  // connection, catalog, settings, session
  } cases[] = {
      {"latency report", [&] { emit backend->latencyUpdate({{"nl-amsterdam", 40}}); }, {0, 1, 0, 0}},
      {"the same latency again", [&] { emit backend->latencyUpdate({{"nl-amsterdam", 40}}); }, {0, 0, 0, 0}},
      {"traffic tick",
       [&] {
         clock = clock.addMSecs(600);
         emit backend->trafficUpdate({{"uplinkSpeed", "1 KiB/s"}, {"downlinkSpeed", "2 KiB/s"}});
       },
       {0, 0, 0, 1}},
      {"a notification with nothing changed", [&] { s.notifyListeners(); }, {0, 0, 0, 0}},
      {"error message", [&] { s.setError(QStringLiteral("broken")); }, {1, 0, 0, 0}},
      {"live display off", [&] { s.setLiveTrafficDisplay(false); }, {0, 0, 0, 1}},
      // Values held by the settings and enrollment parts: one notice of their group, once.
      {"a routing switch", [&] { kiv::waitBlocking(s.setRuBypass(false)); }, {0, 0, 1, 0}},
      {"an empty enrollment code", [&] { s.requestActivate(QStringLiteral("  ")); }, {0, 0, 1, 0}},
      {"the same empty code again", [&] { s.requestActivate(QString()); }, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    spies.clear();
    c.act();
    EXPECT_EQ(spies.counts(), c.expected) << c.what;
  }
}

// The connect button and the selected server reach QML as typed values with named fields; the
// automation harness still reads the selected server as a map.
TEST_F(VpnStateTest, ButtonAndServerAreTypedValues) {
  auto& s = init();
  const QVariant button = s.property("connectButton");
  ASSERT_EQ(button.metaType(), QMetaType::fromType<ConnectButtonView>());
  const auto* mo = button.metaType().metaObject();
  ASSERT_TRUE(mo);
  QStringList fields;
  for (int i = 0; i < mo->propertyCount(); ++i) fields << QString::fromLatin1(mo->property(i).name());
  EXPECT_EQ(fields, (QStringList{"connected", "busy", "disconnecting", "enabled", "labelOverride", "label"}));
  EXPECT_EQ(button.value<ConnectButtonView>(), s.connectButtonView());
  EXPECT_EQ(mo->property(mo->indexOfProperty("enabled")).readOnGadget(button.constData()), true);
  EXPECT_EQ(mo->property(mo->indexOfProperty("label")).readOnGadget(button.constData()), "Connect");

  const QVariant server = s.property("selectedServer");
  ASSERT_EQ(server.metaType(), QMetaType::fromType<Server>());
  EXPECT_EQ(server.value<Server>(), s.selectedServer());
  const auto* smo = server.metaType().metaObject();
  ASSERT_TRUE(smo);
  EXPECT_EQ(smo->property(smo->indexOfProperty("flag")).readOnGadget(server.constData()), s.selectedServer().flag);
  EXPECT_EQ(s.item(QStringLiteral("selectedServer")).toMap(), s.selectedServer().toVariant());
}

TEST_F(VpnStateTest, NetworkChangesAreRecordedOnce) {
  auto& s = init();
  emit backend->networkChanged({{"networkType", "wifi"}});
  EXPECT_EQ(telemetry->count("network_type_changed"), 0);
  emit backend->networkChanged({});
  EXPECT_EQ(s.networkType(), "unknown");
  const auto* e = telemetry->find("network_type_changed");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->fields["old_type"], "wifi");
  EXPECT_EQ(e->fields["new_type"], "unknown");
  EXPECT_EQ(diagnostics->networkType, "unknown");
}

TEST_F(VpnStateTest, StaleSessionIsForcedToDisconnect) {
  backend->engineStatus = "Connected";
  backend->lastError = "tun: device gone";
  backend->pingAnswer.reset();
  auto& s = init();
  EXPECT_EQ(backend->stopCount, 1);
  EXPECT_EQ(s.statusCode(), 0);
  EXPECT_EQ(s.status(), "Disconnected");
  EXPECT_EQ(s.errorMessageText(), "Previous VPN session ended. Please reconnect.");
  EXPECT_TRUE(s.initialized());
}

TEST_F(VpnStateTest, LiveEngineKeepsItsSession) {
  backend->engineStatus = "Connected";
  backend->lastError = "old error";
  backend->pingAnswer = QStringLiteral("pong 1");
  auto& s = init();
  EXPECT_EQ(backend->stopCount, 0);
  EXPECT_EQ(s.statusCode(), 2);
  EXPECT_FALSE(s.hasError());
}

TEST_F(VpnStateTest, StatusEventParsing) {
  struct Case {
    QVariantMap event;
    bool status;
    QString text;
    int code;
    bool reasserting;
  } cases[] = {
      {{{"status", "Connected"}, {"statusCode", 2}}, true, "Connected", 2, false},
      {{{"status", "Connected"}, {"statusCode", 2}, {"isReasserting", true}}, true, "Reasserting", 1, true},
      {{{"status", "Connected"}, {"isReasserting", "true"}}, true, "Connected", 2, false},
      {{{"type", "status"}, {"message", "Stopping"}}, true, "Stopping", 3, false},
      {{{"status", "Weird"}}, true, "Weird", 0, false},
      {{{"status", ""}, {"type", "error"}, {"message", "bad"}}, false, "", 0, false},
      {{{"type", "status"}}, false, "", 0, false},
  };
  for (const auto& c : cases) {
    const auto p = VpnState::_parseStatusEvent(c.event);
    ASSERT_EQ(p.has_value(), c.status);
    if (!p) continue;
    EXPECT_EQ(p->text, c.text);
    EXPECT_EQ(p->code, c.code);
    EXPECT_EQ(p->reasserting, c.reasserting);
  }
  EXPECT_EQ(VpnState::_mapStatus("Stopping"), "Disconnecting");
  EXPECT_EQ(VpnState::_mapStatus("Invalid"), "Disconnected");
  EXPECT_EQ(VpnState::_mapStatus("Paused"), "Paused");
}

TEST_F(VpnStateTest, EngineEventsDriveTheStatus) {
  auto& s = init();
  emit backend->statusChanged({{"type", "error"}, {"message", "config rejected"}});
  EXPECT_EQ(s.errorMessageText(), "config rejected");
  emit backend->statusChanged({{"status", "Connected"}, {"statusCode", 2}});
  kiv::waitBlocking(kiv::sleep(20ms));
  EXPECT_EQ(s.statusCode(), 2);
  EXPECT_FALSE(s.hasError());
  EXPECT_EQ(telemetry->count("tunnel_established"), 1);
  ASSERT_TRUE(s.connectedAt());
  // Reasserting after connected: interruption report with outcome "reasserting".
  emit backend->statusChanged({{"status", "Connected"}, {"statusCode", 2}, {"isReasserting", true}});
  kiv::waitBlocking(kiv::sleep(20ms));
  EXPECT_EQ(s.status(), "Connecting");
  EXPECT_EQ(telemetry->count("connection_reconnecting"), 1);
  EXPECT_EQ(telemetry->count("connection_interrupted"), 1);
  // The engine stops by itself while connecting: its last error is shown.
  backend->lastError = "";
  emit backend->statusChanged({{"status", "Stopped"}, {"statusCode", 0}});
  kiv::waitBlocking(kiv::sleep(50ms));
  EXPECT_EQ(s.errorMessageText(), "VPN stopped unexpectedly.");
  const auto* e = telemetry->find("vpn_error_read");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->fields["disconnect_reason"], "unknown");
}

TEST_F(VpnStateTest, UserDisconnectIsNotAnError) {
  auto& s = init();
  emit backend->statusChanged({{"status", "Connected"}, {"statusCode", 2}});
  kiv::waitBlocking(kiv::sleep(10ms));
  kiv::waitBlocking(s.disconnect());
  kiv::waitBlocking(kiv::sleep(30ms));
  EXPECT_EQ(s.statusCode(), 0);
  EXPECT_FALSE(s.hasError());
  const auto* e = telemetry->find("connection_interrupted");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->fields["disconnect_reason"], "userInitiated");
  EXPECT_EQ(e->level, "info");
  EXPECT_EQ(telemetry->count("connection_interrupted_unexpected"), 0);
}

// The stop was accepted but the engine never reported it and still says it runs: the screen keeps
// what the engine says (never a guessed "Disconnected"), and a restart fails.
TEST_F(VpnStateTest, UnconfirmedStopKeepsTheEngineOnScreenOrFailsForRestarts) {
  auto& s = init();
  backend->emitStoppedOnStop = false;
  backend->engineStatus = QStringLiteral("Started");
  emit backend->statusChanged({{"status", "Connected"}, {"statusCode", 2}});
  kiv::waitBlocking(kiv::sleep(10ms));
  EXPECT_THROW(kiv::waitBlocking(s.disconnect(true, false)), KivError);
  EXPECT_EQ(s.errorMessageText(), "The VPN did not stop, so it could not restart. Disconnect and connect again.");
  kiv::waitBlocking(s.disconnect());
  EXPECT_EQ(s.statusCode(), 2);
  EXPECT_EQ(s.errorMessageText(), "The VPN did not confirm that it stopped (Connected).");
  EXPECT_EQ(telemetry->count("disconnect_timeout"), 2);
  // The engine's own report, when it comes, settles it.
  backend->engineStatus = QStringLiteral("Stopped");
  emit backend->statusChanged({{"status", "Stopped"}, {"statusCode", 0}});
  kiv::waitBlocking(kiv::sleep(10ms));
  EXPECT_EQ(s.status(), "Disconnected");
}

TEST_F(VpnStateTest, OverlappingDisconnectsStopTheEngineOnce) {
  auto& s = init();
  backend->stopDelay = 20ms;
  emit backend->statusChanged({{"status", "Connected"}, {"statusCode", 2}});
  kiv::waitBlocking(kiv::sleep(10ms));
  auto first = s.disconnect();
  auto second = s.disconnect();
  kiv::waitBlocking(std::move(first));
  kiv::waitBlocking(std::move(second));
  EXPECT_EQ(backend->stopCount, 1);
  EXPECT_EQ(s.statusCode(), 0);
}

TEST_F(VpnStateTest, DisconnectStartedWhenAWaiterResumesRunsItsOwnStop) {
  auto& s = init();
  backend->stopDelay = 20ms;
  emit backend->statusChanged({{"status", "Connected"}, {"statusCode", 2}});
  kiv::waitBlocking(kiv::sleep(10ms));
  auto first = s.disconnect();
  // Waits for the running disconnect, then the user asks again at once: that request must not join
  // the disconnect that has just ended.
  auto waiter = [](VpnState* s) -> QCoro::Task<void> {
    co_await s->disconnect();
    co_await s->disconnect();
  }(&s);
  kiv::waitBlocking(std::move(first));
  kiv::waitBlocking(std::move(waiter));
  EXPECT_EQ(backend->stopCount, 2);
}

TEST_F(VpnStateTest, WaitingRestartFailsWhileTheEngineStillRuns) {
  auto& s = init();
  backend->stopDelay = 20ms;
  backend->emitStoppedOnStop = false;
  backend->engineStatus = QStringLiteral("Started");
  emit backend->statusChanged({{"status", "Connected"}, {"statusCode", 2}});
  kiv::waitBlocking(kiv::sleep(10ms));
  auto first = s.disconnect(true, false);
  auto waiting = s.disconnect(true, false);
  EXPECT_THROW(kiv::waitBlocking(std::move(first)), KivError);
  try {
    kiv::waitBlocking(std::move(waiting));
    ADD_FAILURE() << "the waiting restart must fail";
  } catch (const KivError& e) {
    EXPECT_EQ(e.displayText(), "Bad state: Native VPN did not report stopped before reconnect (statusCode=2)");
  }
  EXPECT_EQ(backend->stopCount, 1);
}

TEST_F(VpnStateTest, AStopAfterAnUnconfirmedDisconnectFollowsTheUsersLastWord) {
  // The disconnect is not confirmed and the engine runs on. When it stops later (a minute on,
  // past any window), the user's last word decides: after their Disconnect the stop is theirs (no
  // error); after a Connect that came since, it is a drop (the error is read, a reconnect armed).
  struct Case {
    bool connectAgain;
    bool userStop;
  } cases[] = {{false, true}, {true, false}};
  for (const auto& c : cases) {
    SetUp();
    prefs->setBool(QStringLiteral("privacy_disclosure_v1"), true);  // a Connect is heard
    auto& s = init();
    backend->emitStoppedOnStop = false;
    backend->engineStatus = QStringLiteral("Started");
    emit backend->statusChanged({{"status", "Connected"}, {"statusCode", 2}});
    kiv::waitBlocking(kiv::sleep(10ms));
    const QDateTime requested = clock;
    kiv::waitBlocking(s.disconnect());  // unconfirmed: the engine still runs
    emit backend->statusChanged({{"status", "Connected"}, {"statusCode", 2}});
    kiv::waitBlocking(kiv::sleep(10ms));
    if (c.connectAgain) kiv::waitBlocking(s.connect());  // already connected: only the word changes
    clock = requested.addMSecs(c.connectAgain ? 5'000 : 60'000);
    emit backend->statusChanged({{"status", "Stopped"}, {"statusCode", 0}});
    kiv::waitBlocking(kiv::sleep(20ms));
    EXPECT_EQ(s.hasError() || s.autoReconnectPending(), !c.userStop)
        << c.connectAgain << ": " << s.errorMessageText().toStdString();
    TearDown();
    clock = requested;
  }
}

TEST_F(VpnStateTest, ReconciliationThatCannotClearIsRecordedAsAFailure) {
  backend->clearResult = false;
  prefs->setString("selected_server", "auto");  // the one-time migration forces a clean-up
  init();
  EXPECT_TRUE(backend->calls.contains("clearRuntimeState"));
  EXPECT_EQ(telemetry->count("native_reconciliation_failed"), 1);
  EXPECT_EQ(telemetry->logs.filter("native runtime reconciliation failed").size(), 1);
}

TEST_F(VpnStateTest, KillSwitchSettingThatCannotBeSavedKeepsTheGuardsAnswer) {
  auto& s = init();
  ASSERT_FALSE(s.killSwitch());
  backend->protection = {VpnProtectionPhase::blocked, QStringLiteral("blocking")};
  // The preferences file turns into a folder: every later write fails, even for root.
  ASSERT_TRUE(QFile::remove(prefs->filePath()));
  ASSERT_TRUE(QDir().mkpath(prefs->filePath() + QStringLiteral("/in-the-way")));
  kiv::waitBlocking(s.refreshProtection());
  EXPECT_EQ(s.protectionPhase(), "blocked");
  EXPECT_TRUE(s.killSwitch());
  EXPECT_EQ(telemetry->count("kill_switch_status_failed"), 0);
  EXPECT_EQ(telemetry->count("kill_switch_persist_failed"), 1);
}

TEST_F(VpnStateTest, NativeConfigStaleness) {
  auto& s = init();
  struct Case {
    const char* config;
    bool stale;
  } cases[] = {
      {"", false},
      {"{}", false},
      {"not json", true},
      {"[]", true},
      {R"J({"outbounds": {}})J", true},
      {R"J({"outbounds": [{"type": "selector", "outbounds": ["de-frankfurt"]}]})J", false},
      {R"J({"outbounds": [{"type": "selector", "outbounds": ["nl-amsterdam"], "default": "nl-amsterdam"}]})J", false},
      {R"J({"outbounds": [{"type": "urltest", "outbounds": ["nl-amsterdam"], "default": "de-frankfurt"}]})J", true},
      {R"J({"outbounds": [{"type": "selector", "outbounds": ["nl-amsterdam"]}]})J", true},
  };
  for (const auto& c : cases) EXPECT_EQ(s._nativeConfigLooksStale(c.config), c.stale) << c.config;
}

TEST_F(VpnStateTest, CatalogRestoresFromPrefsOrNativeConfig) {
  prefs->setString("subscription_url", kAccountUrl);
  prefs->setString(VpnState::serverCatalogKey(kAccountUrl),
                   R"J({"selector_tag":"proxy","servers":[{"id":"de-frankfurt","name":"Frankfurt (VLESS)","flag":"🇩🇪","country":"Germany"},{"id":"x-grpc","name":"Old","flag":"🌐","country":"x"}]})J");
  auto& s = init();
  ASSERT_EQ(s.servers().size(), 1);
  EXPECT_EQ(s.servers()[0].name, "Frankfurt");
  EXPECT_EQ(s.selectorTag(), "proxy");
  EXPECT_EQ(telemetry->find("server_catalog_restored")->fields["source"], "prefs");

  SetUp();
  prefs->setString("subscription_url", kAccountUrl);
  backend->shared["singbox_config"] =
      R"J({"route":{"final":"main"},"outbounds":[{"type":"selector","tag":"main","outbounds":["auto","de-frankfurt-2","relay-x","us-newyork"]}]})J";
  auto& t = init();
  ASSERT_EQ(t.servers().size(), 2);
  EXPECT_EQ(t.servers()[0].name, "Frankfurt 2");
  EXPECT_EQ(t.servers()[0].country, "Germany");
  EXPECT_EQ(t.servers()[1].name, "New York");
  EXPECT_EQ(t.selectorTag(), "main");
  EXPECT_TRUE(prefs->contains(VpnState::serverCatalogKey(kAccountUrl)));
}

TEST_F(VpnStateTest, DisposeSilencesAndReleases) {
  auto& s = init();
  s.dispose();
  EXPECT_TRUE(backend->disposed);
  // dispose() drops the receivers it had, so the spies listen from here on.
  GroupSpies changed(s);
  emit backend->latencyUpdate({{"nl-amsterdam", 5}});
  emit backend->statusChanged({{"status", "Connected"}, {"statusCode", 2}});
  s.notifyListeners();
  s.setError(QStringLiteral("late"));
  kiv::waitBlocking(kiv::sleep(10ms));
  EXPECT_EQ(changed.counts(), (Counts{0, 0, 0, 0}));
  EXPECT_EQ(s.statusCode(), 0);
}
