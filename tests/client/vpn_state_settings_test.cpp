// The setting operations against fakes of the guard side and the panel: kill-switch phase rules
// and serialisation, bypass domains, live apply and settings push with their debounces, restore.
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <deque>
#include <gtest/gtest.h>

#include "fakes.h"
#include "state/vpn_state.h"

using namespace kiv;
using namespace kiv::test;

namespace {

const QString kAccountUrl = QStringLiteral("https://panel.kiv.test:9443/subs/k7f3a9d2e41b8c60/config.json");

const VpnProtectionSnapshot kOff{VpnProtectionPhase::off, {}};
const VpnProtectionSnapshot kBlocked{VpnProtectionPhase::blocked, {}};

// The guard side as the kill switch sees it: whether it accepts, then the snapshots that the
// protection reads return, one per read (the last one repeats).
class GuardBackend : public FakeBackend {
 public:
  QCoro::Task<bool> setKillSwitch(bool enabled) override {
    const QString word = enabled ? QStringLiteral("true") : QStringLiteral("false");
    calls << QStringLiteral("begin ") + word;
    if (gate) co_await waitFor(gate);
    calls << QStringLiteral("end ") + word;
    co_return bool(accepted);
  }
  QCoro::Task<VpnProtectionSnapshot> getProtectionState() override {
    ++protectionQueries;
    std::pair<std::chrono::milliseconds, VpnProtectionSnapshot> next{0ms, protection};
    if (!reads.empty()) {
      next = reads.front();
      if (reads.size() > 1) reads.pop_front();
    }
    if (next.first.count() > 0) co_await sleep(next.first);
    co_return VpnProtectionSnapshot(next.second);
  }
  QCoro::Task<bool> openProtectionSettings() override {
    ++settingsOpened;
    co_return bool(opensSettings);
  }
  bool accepted = true;
  bool opensSettings = false;
  int settingsOpened = 0;
  CompletionPtr gate;
  std::deque<std::pair<std::chrono::milliseconds, VpnProtectionSnapshot>> reads;
};

// The organisation's policy, changed by the test.
class FakePolicy : public PolicySource {
 public:
  explicit FakePolicy(ManagedPolicy p) : policy(std::move(p)) {}
  ManagedPolicy read() override { return policy; }
  void set(ManagedPolicy p) {
    policy = std::move(p);
    emit changed();
  }
  ManagedPolicy policy;
};

// A guard that reaches the phase it is asked for.
class ObedientGuard : public GuardBackend {
 public:
  QCoro::Task<bool> setKillSwitch(bool enabled) override {
    protection = enabled ? kBlocked : kOff;
    co_return co_await GuardBackend::setKillSwitch(enabled);
  }
};


class SettingsTest : public ::testing::Test {
 public:
  void SetUp() override {
    telemetry = std::make_shared<FakeTelemetry>();
    installTelemetry(telemetry);
    prefs = std::make_shared<Preferences>(dir.filePath(QStringLiteral("prefs%1.ini").arg(++profiles)));
    prefs->setString(QStringLiteral("subscription_url"), kAccountUrl);
    prefs->setBool(QStringLiteral("privacy_disclosure_v1"), true);
    backend = std::make_shared<GuardBackend>();
    panel = std::make_shared<FakePanel>();
    panel->config = fixture("subscription_v1.json");
    diagnostics = std::make_shared<FakeDiagnostics>();
  }
  void TearDown() override {
    for (const auto& gate : {backend->gate, panel->pushGate, panel->settingsGate})
      if (gate) gate->complete();
    pump(5ms);
    state.reset();
    installTelemetry(nullptr);
  }

  VpnState& init() {
    VpnStateDeps deps;
    deps.backend = backend;
    deps.panel = panel;
    deps.diagnostics = diagnostics;
    deps.policy = policy;
    auto p = prefs;
    deps.preferences = [p] { return p; };
    deps.defaultSubscriptionUrl = kDefaultUrl;
    state = std::make_unique<VpnState>(std::move(deps));
    VpnStateTiming timing;
    timing.lastErrorDelay = 1ms;
    timing.debugTailDelay = 1ms;
    timing.autoLatencyDelay = 1ms;
    timing.disconnectConfirmLimit = 50ms;
    timing.protectionLimit = 200ms;
    timing.bypassLiveApplyDelay = 300ms;
    timing.settingsPushDelay = 200ms;
    state->setTiming(timing);
    kiv::waitBlocking(state->init());
    pump(5ms);  // the restore started by init
    return *state;
  }

  // Connected through the real connect sequence, the engine reporting the tunnel up.
  void connectTunnel() {
    kiv::waitBlocking(state->connect());
    emit backend->statusChanged({{QStringLiteral("status"), QStringLiteral("Started")}, {QStringLiteral("statusCode"), 2}});
    pump(5ms);
    ASSERT_TRUE(state->isConnected());
  }
  int countCalls(const QString& prefix) const {
    int n = 0;
    for (const auto& c : backend->calls) n += c.startsWith(prefix);
    return n;
  }
  bool dirty() const { return prefs->getBool(QStringLiteral("settings_dirty")).value_or(false); }

  QTemporaryDir dir;
  int profiles = 0;
  std::shared_ptr<FakeTelemetry> telemetry;
  std::shared_ptr<Preferences> prefs;
  std::shared_ptr<GuardBackend> backend;
  std::shared_ptr<FakePanel> panel;
  std::shared_ptr<FakeDiagnostics> diagnostics;
  std::shared_ptr<FakePolicy> policy;
  std::unique_ptr<VpnState> state;
};


}  // namespace

TEST_F(SettingsTest, KillSwitchFollowsTheGuardsAnswerAndThePhase) {
  struct Case {
    const char* name;
    bool from;
    bool requested;
    bool accepted;
    VpnProtectionSnapshot snapshot;
    QString lastError;
    bool expected;
    QString error;  // empty: none
    const char* event;
  };
  const QString unconfirmed = QStringLiteral("The system has not confirmed Kill Switch protection.");
  const QString kGuardSilent =
      QStringLiteral("The protection service did not answer. Kiv checks again when it answers.");
  const std::vector<Case> cases{
      {"on, blocked", false, true, true, kBlocked, {}, true, {}, "kill_switch_applied"},
      {"on, forwarding", false, true, true, {VpnProtectionPhase::forwarding, {}}, {}, true, {}, "kill_switch_applied"},
      {"on, guard says off", false, true, true, kOff, {}, false, unconfirmed, "kill_switch_change_failed"},
      {"on, off with a reason", false, true, true, {VpnProtectionPhase::off, "Guard is paused."}, {}, false,
       "Guard is paused.", "kill_switch_change_failed"},
      // The guard's state is unknown: the user reads that, not an internal text, and it is asked again.
      {"on, unconfirmed", false, true, true, {VpnProtectionPhase::unconfirmed, {}}, {}, false, kGuardSilent,
       "kill_switch_change_failed"},
      {"on, refused", false, true, false, kOff, {}, false,
       "Kill Switch could not be changed. Protection is unconfirmed.", "kill_switch_change_failed"},
      // The error number stays in the report, off the screen.
      {"on, refused with the backend's reason", false, true, false, kBlocked, "Access is denied. (5)", false,
       "Access is denied.", "kill_switch_change_failed"},
      {"on, needs the user", false, true, true, {VpnProtectionPhase::requiresAction, "finish setup"}, {}, false, {},
       "kill_switch_setup_required"},
      {"on, refused but needs the user", false, true, false, {VpnProtectionPhase::requiresAction, {}}, "x", false, {},
       "kill_switch_setup_required"},
      {"off, off", true, false, true, kOff, {}, false, {}, "kill_switch_applied"},
      {"off, still blocked", true, false, true, kBlocked, {}, true, unconfirmed, "kill_switch_change_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    prefs->setBool(QStringLiteral("kill_switch"), c.from);
    backend->protection = c.from ? kBlocked : kOff;  // the guard agrees at start
    auto& s = init();
    s.setError(QStringLiteral("an earlier error"));
    backend->accepted = c.accepted;
    backend->lastError = c.lastError;
    backend->reads = {{0ms, c.snapshot}};
    backend->sharedWrites.clear();
    kiv::waitBlocking(s.setKillSwitch(c.requested));
    EXPECT_EQ(s.killSwitch(), c.expected);
    EXPECT_EQ(prefs->getBool(QStringLiteral("kill_switch")).value_or(false), c.expected);
    EXPECT_FALSE(s.killSwitchBusy());
    EXPECT_EQ(s.protection().phase, c.snapshot.phase);
    EXPECT_EQ(s.errorMessageText(), c.error);
    EXPECT_EQ(telemetry->count(QLatin1String(c.event)), 1);
    const bool applied = QLatin1String(c.event) == QLatin1String("kill_switch_applied");
    EXPECT_EQ(backend->sharedWrites.contains(QStringLiteral("kill_switch=") + (c.requested ? "true" : "false")), applied);
    if (const auto* failed = telemetry->find(QStringLiteral("kill_switch_change_failed")))
      EXPECT_EQ(failed->fields, (Json{{"requested", c.requested}, {"previous", c.from}}));
  }
}

TEST_F(SettingsTest, KillSwitchProtectionReadIsLimited) {
  auto& s = init();
  backend->reads = {{1000ms, kBlocked}};  // longer than the 200 ms limit of this test
  kiv::waitBlocking(s.setKillSwitch(true));
  EXPECT_FALSE(s.killSwitch());
  EXPECT_FALSE(s.killSwitchBusy());
  EXPECT_EQ(s.errorMessageText(), "The protection service did not answer. Kiv checks again when it answers.");
  EXPECT_EQ(telemetry->count(QStringLiteral("kill_switch_change_failed")), 1);
  pump(900ms);  // the late answer changes nothing
  EXPECT_FALSE(s.killSwitch());
}

TEST_F(SettingsTest, KillSwitchChangesRunOneAfterAnotherAndBusyCoversThem) {
  auto& s = init();
  backend->gate = makeCompletion();
  backend->calls.clear();
  QList<bool> busySeen;
  QObject::connect(&s, &VpnState::connectionChanged, &s, [&] { busySeen << s.killSwitchBusy(); });
  auto first = launch(s.setKillSwitch(true));
  auto second = launch(s.setKillSwitch(false));
  pump(20ms);
  EXPECT_TRUE(s.killSwitchBusy());
  EXPECT_EQ(backend->calls, QStringList{"begin true"});  // the second waits for the first
  backend->gate->complete();
  kiv::waitBlocking(waitFor(second, 2000ms));
  ASSERT_TRUE(first->isCompleted() && second->isCompleted());
  EXPECT_EQ(backend->calls, (QStringList{"begin true", "end true", "begin false", "end false"}));
  EXPECT_FALSE(s.killSwitchBusy());
  ASSERT_FALSE(busySeen.isEmpty());
  EXPECT_TRUE(busySeen.first());
  EXPECT_FALSE(busySeen.last());
}

TEST_F(SettingsTest, KillSwitchChangeDiscardsAnEarlierProtectionRefresh) {
  prefs->setBool(QStringLiteral("kill_switch"), true);
  backend->protection = kBlocked;
  auto& s = init();
  ASSERT_TRUE(s.killSwitch());
  // The refresh reads "blocked" slowly; the change, started meanwhile, reads "off".
  backend->reads = {{150ms, kBlocked}, {0ms, kOff}};
  auto refresh = launch(s.refreshProtection());
  pump(10ms);
  kiv::waitBlocking(s.setKillSwitch(false));
  kiv::waitBlocking(waitFor(refresh, 1000ms));
  EXPECT_FALSE(s.killSwitch());
  EXPECT_EQ(s.protection().phase, VpnProtectionPhase::off);
}

TEST_F(SettingsTest, OpenProtectionSettingsOnThisPlatformEndsWithTheHint) {
  auto& s = init();
  kiv::waitBlocking(s.openProtectionSettings());
  EXPECT_EQ(backend->settingsOpened, 1);
  EXPECT_EQ(s.errorMessageText(), "Open system VPN settings to finish Kill Switch setup.");
  EXPECT_EQ(telemetry->count(QStringLiteral("kill_switch_settings_failed")), 1);

  s.setError(QString());
  backend->opensSettings = true;
  kiv::waitBlocking(s.openProtectionSettings());
  EXPECT_FALSE(s.hasError());
  EXPECT_EQ(telemetry->count(QStringLiteral("kill_switch_settings_opened")), 1);
}

TEST_F(SettingsTest, BypassDomainsNormaliseAndRejectWithoutChanges) {
  auto& s = init();
  const QStringList before = s.bypassDomains();
  struct Case {
    QString text;
    bool result;
    bool appended;
  };
  const std::vector<Case> cases{
      {"  .Example.COM  ", true, true},  // trimmed, lower-cased, leading dots gone
      {"example.com", true, false},      // already listed
      {"..EXAMPLE.com", true, false},
      {"localhost", false, false},       // one label
      {"example.com.", false, false},    // trailing dot
      {"-bad.com", false, false},
      {"bad-.com", false, false},
      {"a..b.com", false, false},
      {"exa mple.com", false, false},
      {"   ", false, false},
      {QString(250, 'a') + ".com", false, false},  // 254 characters
      {"sub.Domain-1.co", true, true},
  };
  QStringList expected = before;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    const int events = telemetry->count(QStringLiteral("setting_changed"));
    EXPECT_EQ(kiv::waitBlocking(s.addBypassDomain(c.text)), c.result);
    if (c.appended) expected << c.text.trimmed().toLower().remove(QRegularExpression(QStringLiteral("^\\.+")));
    EXPECT_EQ(s.bypassDomains(), expected);
    EXPECT_EQ(telemetry->count(QStringLiteral("setting_changed")), events + (c.appended ? 1 : 0));
  }
  EXPECT_EQ(expected.mid(before.size()), (QStringList{"example.com", "sub.domain-1.co"}));
  EXPECT_EQ(prefs->getStringList(QStringLiteral("bypass_domains")).value_or(QStringList()), expected);
  EXPECT_TRUE(dirty());
  const auto* e = telemetry->find(QStringLiteral("setting_changed"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->fields, (Json{{"setting", "bypass_domains"}, {"count", before.size() + 1}}));
}

TEST_F(SettingsTest, RemovingADomainDropsEveryCopyAndAnAbsentOneChangesNothing) {
  prefs->setStringList(QStringLiteral("bypass_domains"), {"a.com", "b.com", "a.com"});
  auto& s = init();
  kiv::waitBlocking(s.removeBypassDomain(QStringLiteral("c.com")));
  EXPECT_EQ(s.bypassDomains(), (QStringList{"a.com", "b.com", "a.com"}));
  EXPECT_EQ(telemetry->count(QStringLiteral("setting_changed")), 0);
  EXPECT_FALSE(dirty());
  kiv::waitBlocking(s.removeBypassDomain(QStringLiteral("a.com")));
  EXPECT_EQ(s.bypassDomains(), QStringList{"b.com"});
  kiv::waitBlocking(s.removeBypassDomain(QStringLiteral("b.com")));
  EXPECT_TRUE(s.bypassDomains().isEmpty());
  // An empty list stays an empty list (not the built-in one) across a restart.
  state.reset();
  EXPECT_TRUE(init().bypassDomains().isEmpty());
}

TEST_F(SettingsTest, BurstOfBypassChangesWhileConnectedReconnectsOnceAndPushesOnce) {
  auto& s = init();
  panel->pushAnswer = QStringLiteral("2026-12-15T09:00:00Z");
  connectTunnel();
  backend->calls.clear();
  EXPECT_TRUE(kiv::waitBlocking(s.addBypassDomain(QStringLiteral("one.example"))));
  pump(100ms);
  kiv::waitBlocking(s.setAiBypass(false));
  pump(100ms);
  EXPECT_TRUE(kiv::waitBlocking(s.addBypassDomain(QStringLiteral("two.example"))));
  // 200 ms after the last change: the push has gone, the reconnect has not.
  pump(230ms);
  ASSERT_EQ(panel->pushes.size(), 1u);
  EXPECT_EQ(panel->pushes[0]["ai_bypass"], false);
  const QStringList pushed = jsonStringList(panel->pushes[0]["bypass_domains"]);
  EXPECT_EQ(pushed.mid(pushed.size() - 2), (QStringList{"one.example", "two.example"}));
  EXPECT_EQ(telemetry->count(QStringLiteral("bypass_live_apply")), 0);
  EXPECT_EQ(countCalls(QStringLiteral("stopVPN")), 0);
  // 300 ms after the last change: one disconnect and one connect with the new settings.
  pump(200ms);
  EXPECT_EQ(telemetry->count(QStringLiteral("bypass_live_apply")), 1);
  EXPECT_EQ(countCalls(QStringLiteral("stopVPN")), 1);
  EXPECT_EQ(countCalls(QStringLiteral("startVPN")), 1);
  const auto* apply = telemetry->find(QStringLiteral("bypass_live_apply"));
  EXPECT_EQ(apply->fields, (Json{{"server", "nl-amsterdam"}, {"method", "vless_reality"}}));
  pump(400ms);
  EXPECT_EQ(panel->pushes.size(), 1u);
  EXPECT_EQ(telemetry->count(QStringLiteral("bypass_live_apply")), 1);
  EXPECT_FALSE(dirty());
  EXPECT_EQ(prefs->getString(QStringLiteral("settings_synced_at")), "2026-12-15T09:00:00Z");
  const auto* synced = telemetry->find(QStringLiteral("settings_synced"));
  ASSERT_TRUE(synced);
  EXPECT_EQ(synced->fields, (Json{{"direction", "push"}}));
}

TEST_F(SettingsTest, ExtendedBypassWhileDisconnectedPushesButDoesNotConnect) {
  auto& s = init();
  kiv::waitBlocking(s.setAiBypass(false));
  EXPECT_FALSE(s.aiBypass());
  EXPECT_EQ(prefs->getBool(QStringLiteral("ai_bypass")), false);
  EXPECT_TRUE(dirty());
  pump(500ms);
  EXPECT_EQ(panel->pushes.size(), 1u);
  EXPECT_EQ(countCalls(QStringLiteral("startVPN")), 0);
  EXPECT_EQ(telemetry->count(QStringLiteral("bypass_live_apply")), 0);
  EXPECT_TRUE(dirty());  // the panel did not store it: the next change pushes again
}

TEST_F(SettingsTest, LiveApplyThatFiresAfterTheTunnelWentDownDoesNothing) {
  auto& s = init();
  connectTunnel();
  kiv::waitBlocking(s.addBypassDomain(QStringLiteral("late.example")));
  kiv::waitBlocking(s.disconnect());
  backend->calls.clear();
  pump(450ms);
  EXPECT_EQ(telemetry->count(QStringLiteral("bypass_live_apply")), 0);
  EXPECT_EQ(countCalls(QStringLiteral("startVPN")), 0);
}

TEST_F(SettingsTest, RoutingSwitchesAndDebugLoggingDisconnectWithoutReconnecting) {
  struct Case {
    const char* key;
    std::function<QCoro::Task<void>(VpnState&, bool)> set;
    std::function<bool(const VpnState&)> get;
    bool defaultValue;
  };
  const std::vector<Case> cases{
      {"ru_bypass", [](VpnState& s, bool v) { return s.setRuBypass(v); }, [](const VpnState& s) { return s.ruBypass(); }, true},
      {"ad_block", [](VpnState& s, bool v) { return s.setAdBlock(v); }, [](const VpnState& s) { return s.adBlock(); }, true},
      {"debug_logging", [](VpnState& s, bool v) { return s.setDebugLogging(v); },
       [](const VpnState& s) { return s.debugLogging(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    TearDown();
    SetUp();
    auto& s = init();
    connectTunnel();
    backend->calls.clear();
    backend->sharedWrites.clear();
    const bool value = !c.defaultValue;
    kiv::waitBlocking(c.set(s, value));
    EXPECT_EQ(c.get(s), value);
    EXPECT_EQ(prefs->getBool(QLatin1String(c.key)), value);
    EXPECT_TRUE(backend->sharedWrites.contains(QLatin1String(c.key) + QStringLiteral("=") + (value ? "true" : "false")));
    EXPECT_EQ(countCalls(QStringLiteral("stopVPN")), 1);
    pump(500ms);
    EXPECT_EQ(countCalls(QStringLiteral("startVPN")), 0);
    EXPECT_TRUE(panel->pushes.empty());  // not synced with the service
    EXPECT_FALSE(dirty());
    const auto* e = telemetry->find(QStringLiteral("setting_changed"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->fields, (Json{{"setting", c.key}, {"value", value}}));
  }
}

TEST_F(SettingsTest, PushOutcomesAndEnrollment) {
  struct Case {
    const char* name;
    QString url;
    std::optional<QString> answer;
    std::optional<QString> error;
    size_t pushes;
    bool dirtyAfter;
    const char* event;  // nullptr: none
  };
  const std::vector<Case> cases{
      {"stored", kAccountUrl, QStringLiteral("2026-12-15T10:00:00Z"), {}, 1, false, "settings_synced"},
      {"not stored", kAccountUrl, {}, {}, 1, true, nullptr},
      {"failed", kAccountUrl, {}, QStringLiteral("Settings push failed: HTTP 500"), 1, true, "settings_push_failed"},
      {"not enrolled", kDefaultUrl, QStringLiteral("x"), {}, 0, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    prefs->setString(QStringLiteral("subscription_url"), c.url);
    auto& s = init();
    panel->pushAnswer = c.answer;
    panel->pushError = c.error;
    kiv::waitBlocking(s.setAiBypass(false));
    pump(400ms);
    EXPECT_EQ(panel->pushes.size(), c.pushes);
    EXPECT_EQ(dirty(), c.dirtyAfter);
    if (c.event) EXPECT_EQ(telemetry->count(QLatin1String(c.event)), 1);
    if (c.error) {
      EXPECT_EQ(telemetry->find(QStringLiteral("settings_push_failed"))->message, "Exception: " + *c.error);
      EXPECT_TRUE(telemetry->logs.contains("vpn_state: settings push failed: Exception: " + *c.error));
    }
  }
}

TEST_F(SettingsTest, ChangesDuringAPushLeadToExactlyOneMorePushAndStayDirtyUntilIt) {
  auto& s = init();
  panel->pushAnswer = QStringLiteral("2026-12-15T10:00:00Z");
  panel->pushGate = makeCompletion();
  kiv::waitBlocking(s.addBypassDomain(QStringLiteral("a.example")));
  pump(250ms);
  ASSERT_EQ(panel->pushes.size(), 1u);
  ASSERT_EQ(panel->pushesInFlight, 1);
  // Two changes while the first push runs: their timers fire into the running push.
  kiv::waitBlocking(s.addBypassDomain(QStringLiteral("b.example")));
  pump(250ms);
  kiv::waitBlocking(s.addBypassDomain(QStringLiteral("c.example")));
  pump(250ms);
  EXPECT_EQ(panel->pushes.size(), 1u);
  panel->pushGate->complete();
  pump(20ms);
  // The first push's answer does not cover b and c.
  EXPECT_TRUE(dirty());
  pump(300ms);
  ASSERT_EQ(panel->pushes.size(), 2u);
  const QStringList second = jsonStringList(panel->pushes[1]["bypass_domains"]);
  EXPECT_EQ(second.mid(second.size() - 3), (QStringList{"a.example", "b.example", "c.example"}));
  EXPECT_FALSE(dirty());
  pump(400ms);
  EXPECT_EQ(panel->pushes.size(), 2u);
}

TEST_F(SettingsTest, RestoreTakesOnlyANewerServerCopyAndNeverOverLocalChanges) {
  struct Case {
    const char* name;
    std::optional<QString> storedStamp;
    bool dirtyBefore;
    std::optional<QString> fetchedStamp;
    bool taken;
    int fetches;
  };
  const std::vector<Case> cases{
      {"same stamp", QStringLiteral("2026-03-01T10:00:00Z"), false, QStringLiteral("2026-03-01T10:00:00Z"), false, 1},
      {"older stamp", QStringLiteral("2026-03-01T10:00:00Z"), false, QStringLiteral("2026-02-01T10:00:00Z"), false, 1},
      {"newer stamp", QStringLiteral("2026-03-01T10:00:00Z"), false, QStringLiteral("2026-03-02T10:00:00Z"), true, 1},
      {"nothing synced yet", {}, false, QStringLiteral("2026-03-02T10:00:00Z"), true, 1},
      {"no stamp fetched", QStringLiteral("2026-03-01T10:00:00Z"), false, {}, true, 1},
      {"local changes", QStringLiteral("2026-03-01T10:00:00Z"), true, QStringLiteral("2026-03-09T10:00:00Z"), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    prefs->setStringList(QStringLiteral("bypass_domains"), {"local.example"});
    if (c.storedStamp) prefs->setString(QStringLiteral("settings_synced_at"), *c.storedStamp);
    prefs->setBool(QStringLiteral("settings_dirty"), c.dirtyBefore);
    panel->settings = SyncedSettings{false, {"server.example", "second.example"}, c.fetchedStamp};
    auto& s = init();
    EXPECT_EQ(panel->settingsFetches, c.fetches);
    EXPECT_EQ(s.aiBypass(), !c.taken);
    const QStringList expected = c.taken ? QStringList{"server.example", "second.example"} : QStringList{"local.example"};
    EXPECT_EQ(s.bypassDomains(), expected);
    EXPECT_EQ(prefs->getStringList(QStringLiteral("bypass_domains")).value_or(QStringList()), s.bypassDomains());
    EXPECT_EQ(telemetry->count(QStringLiteral("settings_synced")), c.taken ? 1 : 0);
    if (c.taken && c.fetchedStamp) EXPECT_EQ(prefs->getString(QStringLiteral("settings_synced_at")), *c.fetchedStamp);
    if (c.dirtyBefore)
      EXPECT_TRUE(telemetry->logs.contains("vpn_state: settings restore skipped: local changes not yet pushed"));
  }
}

TEST_F(SettingsTest, ChangeMadeWhileTheRestoreFetchesWins) {
  panel->settings = SyncedSettings{true, {"server.example"}, QStringLiteral("2026-03-02T10:00:00Z")};
  panel->settingsGate = makeCompletion();
  auto& s = init();
  ASSERT_EQ(panel->settingsFetches, 1);
  kiv::waitBlocking(s.addBypassDomain(QStringLiteral("mine.example")));
  panel->settingsGate->complete();
  pump(20ms);
  EXPECT_TRUE(s.bypassDomains().contains("mine.example"));
  EXPECT_FALSE(s.bypassDomains().contains("server.example"));
  EXPECT_EQ(telemetry->count(QStringLiteral("settings_synced")), 0);
}

// ---------------------------------------------------------------------------------------------
// managed policy

namespace {
ManagedPolicy policyOf(const char* json) {
  return policyFromJson(*parseJson(QByteArray(json)), QStringLiteral("test policy"));
}
}  // namespace

TEST_F(SettingsTest, PolicyTurnsTheLockedKillSwitchOnAndRefusesTurningItOff) {
  backend = std::make_shared<ObedientGuard>();
  policy = std::make_shared<FakePolicy>(policyOf(R"({"kill_switch": true, "locked": ["kill_switch"]})"));
  auto& s = init();
  pump(50ms);
  EXPECT_TRUE(s.killSwitch());
  EXPECT_EQ(countCalls(QStringLiteral("begin true")), 1);
  EXPECT_EQ(s.managedSettings(), QStringList{"kill_switch"});

  kiv::waitBlocking(s.setKillSwitch(false));
  EXPECT_TRUE(s.killSwitch());
  EXPECT_EQ(s.errorMessageText(), kManagedText);
  EXPECT_EQ(countCalls(QStringLiteral("begin false")), 0);
  EXPECT_EQ(telemetry->count(QStringLiteral("managed_setting_refused")), 1);
  // Asking for the locked value itself is no change, so it is no refusal.
  s.setError({});
  kiv::waitBlocking(s.setKillSwitch(true));
  EXPECT_NE(s.errorMessageText(), kManagedText);
}

TEST_F(SettingsTest, PolicyPresetsCountUntilTheUserChoseAndLocksAlways) {
  struct Case {
    const char* name;
    std::optional<bool> stored;
    bool locked;
    bool expected;      // the value after start
    bool userMayChange;
  };
  const std::vector<Case> cases{
      {"preset, nothing stored", std::nullopt, false, false, true},
      {"preset, the user's own value stays", true, false, true, true},
      {"locked over the user's value", true, true, false, false},
      {"locked, nothing stored", std::nullopt, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (c.stored) prefs->setBool(QStringLiteral("ru_bypass"), *c.stored);
    policy = std::make_shared<FakePolicy>(
        policyOf(c.locked ? R"({"ru_bypass": false, "locked": ["ru_bypass"]})" : R"({"ru_bypass": false})"));
    auto& s = init();
    EXPECT_EQ(s.ruBypass(), c.expected);
    EXPECT_EQ(backend->shared.value(QStringLiteral("ru_bypass")), c.expected ? "true" : "false");
    // A preset becomes the user's own value; a locked one leaves the user's stored choice alone.
    if (!c.locked) EXPECT_EQ(prefs->getBool(QStringLiteral("ru_bypass")), c.expected);
    else EXPECT_EQ(prefs->getBool(QStringLiteral("ru_bypass")), c.stored);
    kiv::waitBlocking(s.setRuBypass(true));
    EXPECT_EQ(s.ruBypass(), c.userMayChange);
    EXPECT_EQ(s.errorMessageText() == kManagedText, !c.userMayChange);
  }
}

TEST_F(SettingsTest, PolicyDomainsAreAddedSurviveTheRestoreAndCannotBeRemoved) {
  prefs->setStringList(QStringLiteral("bypass_domains"), {"mine.example"});
  panel->settings = SyncedSettings{true, {"server.example"}, QStringLiteral("2099-01-01T00:00:00Z")};
  policy = std::make_shared<FakePolicy>(policyOf(R"({"bypass_domains": ["Corp.Example", "not a domain"]})"));
  auto& s = init();
  pump(20ms);
  // The restore replaced the user's list; the organisation's domain stays in it.
  EXPECT_EQ(s.bypassDomains(), (QStringList{"server.example", "corp.example"}));
  EXPECT_EQ(s.managedBypassDomains(), QStringList{"corp.example"});
  EXPECT_EQ(s.policyProblems(), QStringList{"bypass_domains: \"not a domain\" is not a domain"});
  kiv::waitBlocking(s.removeBypassDomain(QStringLiteral("corp.example")));
  EXPECT_TRUE(s.bypassDomains().contains("corp.example"));
  EXPECT_EQ(s.errorMessageText(), kManagedText);
  kiv::waitBlocking(s.removeBypassDomain(QStringLiteral("server.example")));
  EXPECT_EQ(s.bypassDomains(), QStringList{"corp.example"});

  // Locked: nothing is added either, and the service's copy does not replace the list.
  TearDown();
  SetUp();
  prefs->setStringList(QStringLiteral("bypass_domains"), {"mine.example"});
  panel->settings = SyncedSettings{true, {"server.example"}, QStringLiteral("2099-01-01T00:00:00Z")};
  policy = std::make_shared<FakePolicy>(policyOf(R"({"locked": ["bypass_domains"]})"));
  auto& locked = init();
  pump(20ms);
  EXPECT_EQ(locked.bypassDomains(), QStringList{"mine.example"});
  EXPECT_TRUE(kiv::waitBlocking(locked.addBypassDomain(QStringLiteral("new.example"))));
  EXPECT_EQ(locked.bypassDomains(), QStringList{"mine.example"});
  EXPECT_EQ(locked.errorMessageText(), kManagedText);
}

TEST_F(SettingsTest, PolicyMethodsNarrowTheOfferAndALockedMethodStays) {
  prefs->setStringList(QStringLiteral("available_methods"), {"direct", "xhttp"});
  prefs->setString(QStringLiteral("bypass_method"), QStringLiteral("direct"));
  policy = std::make_shared<FakePolicy>(policyOf(R"({"methods": ["xhttp"]})"));
  auto& s = init();
  EXPECT_EQ(s.availableMethods(), QStringList{"xhttp"});
  EXPECT_EQ(s.bypassMethod(), QStringLiteral("xhttp"));
  kiv::waitBlocking(s.switchMethod(QStringLiteral("direct")));
  EXPECT_EQ(s.bypassMethod(), QStringLiteral("xhttp"));
  EXPECT_EQ(s.errorMessageText(), kManagedText);

  TearDown();
  SetUp();
  prefs->setStringList(QStringLiteral("available_methods"), {"direct", "xhttp"});
  policy = std::make_shared<FakePolicy>(policyOf(R"({"locked": ["method"]})"));
  auto& locked = init();
  EXPECT_EQ(locked.availableMethods(), (QStringList{"direct", "xhttp"}));
  kiv::waitBlocking(locked.switchMethod(QStringLiteral("xhttp")));
  EXPECT_EQ(locked.bypassMethod(), QStringLiteral("direct"));
  EXPECT_EQ(locked.errorMessageText(), kManagedText);
}

TEST_F(SettingsTest, PolicyEnrollsAtFirstStartWithoutTheNotice) {
  prefs->remove(QStringLiteral("subscription_url"));
  prefs->remove(QStringLiteral("privacy_disclosure_v1"));
  panel->activation = Json{{"subscription_url", kAccountUrl.toStdString()}, {"name", "Alice"}};
  policy = std::make_shared<FakePolicy>(policyOf(R"({"enrollment_code": "demo-1234", "privacy_notice_accepted": true})"));
  auto& s = init();
  pump(50ms);
  ASSERT_EQ(panel->activations.size(), 1);
  EXPECT_TRUE(panel->activations[0].endsWith(QStringLiteral("/activate/DEMO-1234")));
  EXPECT_TRUE(s.isActivated());
  EXPECT_EQ(s.subscriptionUrl(), kAccountUrl);
  EXPECT_EQ(s.userName(), QStringLiteral("Alice"));
  EXPECT_TRUE(s.privacyAccepted());
  // The organisation's notice is not stored as the user's choice.
  EXPECT_FALSE(prefs->contains(QStringLiteral("privacy_disclosure_v1")));

  // Enrolled: the code is not sent again at the next start.
  state.reset();
  auto& again = init();
  pump(50ms);
  EXPECT_EQ(panel->activations.size(), 1);
  EXPECT_TRUE(again.isActivated());
}

TEST_F(SettingsTest, PolicySubscriptionUrlGetsTheStoredUrlsChecks) {
  for (const char* url : {"https://panel.kiv.test:9443/subs/abc/config.json", "http://panel.kiv.test/subs/abc", "ftp://x/y"}) {
    SCOPED_TRACE(url);
    TearDown();
    SetUp();
    prefs->remove(QStringLiteral("subscription_url"));
    ManagedPolicy p;
    p.subscriptionUrl = QString::fromLatin1(url);
    policy = std::make_shared<FakePolicy>(p);
    auto& s = init();
    pump(20ms);
    const bool secure = QString::fromLatin1(url).startsWith(QStringLiteral("https://"));
    EXPECT_EQ(s.isActivated(), secure);
    EXPECT_EQ(s.policyProblems().contains(QStringLiteral("subscription_url: the URL was refused")), !secure);
  }
}

TEST_F(SettingsTest, PolicyChangesApplyWhileRunning) {
  policy = std::make_shared<FakePolicy>(ManagedPolicy{});
  auto& s = init();
  EXPECT_TRUE(s.adBlock());
  int settingsSignals = 0;
  QObject::connect(&s, &VpnState::settingsChanged, &s, [&] { ++settingsSignals; });
  policy->set(policyOf(R"({"ad_block": false, "locked": ["ad_block"], "surprise": 1})"));
  pump(20ms);
  EXPECT_FALSE(s.adBlock());
  EXPECT_EQ(backend->shared.value(QStringLiteral("ad_block")), QStringLiteral("false"));
  EXPECT_EQ(s.policyProblems(), QStringList{"surprise: unknown member"});
  EXPECT_GE(settingsSignals, 1);
  kiv::waitBlocking(s.setAdBlock(true));
  EXPECT_FALSE(s.adBlock());
  // The lock lifted: the user may change it again.
  policy->set(ManagedPolicy{});
  pump(20ms);
  EXPECT_TRUE(s.managedSettings().isEmpty());
  EXPECT_TRUE(s.policyProblems().isEmpty());
  kiv::waitBlocking(s.setAdBlock(true));
  EXPECT_TRUE(s.adBlock());
}
