// The setting operations against fakes of the guard side and the panel: kill-switch phase rules
// and serialisation, bypass domains, routing switches and their live apply.
#include <QRegularExpression>
#include <gtest/gtest.h>

#include "settings_fixture.h"

using namespace kiv;
using namespace kiv::test;

// Each row starts with the guard agreeing with the stored switch, asks for a change and scripts
// the protection read that follows. The final switch comes from that answer, not from the request:
// with "off, still blocked" the user asks for off and the switch stays on. A refusal outweighs the
// phase: with "on, refused with the backend's reason" the guard reads blocked, yet the switch
// stays off.
TEST_F(SettingsTest, KillSwitchFollowsTheGuardsAnswerAndThePhase) {
  struct Case {
    const char* name;
    // The stored switch before the change. It also selects the guard's starting snapshot and is
    // expected as "previous" in the failure report.
    bool from;
    bool requested;
    // The backend's answer to the request itself, set apart from the snapshot so that a row can
    // combine a refusal with any phase.
    bool accepted;
    VpnProtectionSnapshot snapshot;
    // The backend's reason for a refusal. A trailing number such as " (5)" is cut from the shown
    // text, and the whole reason is dropped when the phase is requiresAction, as the "x" row
    // shows.
    QString lastError;
    bool expected;
    QString error;  // empty: none
    // The one outcome event expected for the row. It also decides below whether the shared
    // defaults may have received the new value.
    const char* event;
  };
  // Expected when the guard's phase contradicts the request and the snapshot brings no reason of
  // its own. A snapshot with a reason, such as "Guard is paused.", replaces this text.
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
    // The framework has already run SetUp() for the first row, so each row tears down first and
    // then builds a new world. The event counts of exactly 1 depend on telemetry starting empty
    // for every row.
    TearDown();
    SetUp();
    // The stored switch and the guard's state must be in place before init(), which is when the
    // state object takes them over.
    prefs->setBool(QStringLiteral("kill_switch"), c.from);
    backend->protection = c.from ? kBlocked : kOff;  // the guard agrees at start
    auto& s = init();
    // Rows that expect an empty error text thereby also show that a change clears an error left
    // from before.
    s.setError(QStringLiteral("an earlier error"));
    backend->accepted = c.accepted;
    backend->lastError = c.lastError;
    // A scripted read is a delay and a snapshot. It is set after init() so that it is still there
    // for the read made by the change.
    backend->reads = {{0ms, c.snapshot}};
    // init() writes the shared kill_switch entry too, so the list is emptied to leave just the
    // writes made by the change.
    backend->sharedWrites.clear();
    kiv::waitBlocking(s.setKillSwitch(c.requested));
    EXPECT_EQ(s.killSwitch(), c.expected);
    EXPECT_EQ(prefs->getBool(QStringLiteral("kill_switch")).value_or(false), c.expected);
    EXPECT_FALSE(s.killSwitchBusy());
    EXPECT_EQ(s.protection().phase, c.snapshot.phase);
    EXPECT_EQ(s.errorMessageText(), c.error);
    EXPECT_EQ(telemetry->count(QLatin1String(c.event)), 1);
    const bool applied = QLatin1String(c.event) == QLatin1String("kill_switch_applied");
    // The shared entry may take the requested value only once the change is applied. With "on,
    // refused" the text "kill_switch=true" must be absent, and with "off, still blocked" so must
    // "kill_switch=false".
    EXPECT_EQ(backend->sharedWrites.contains(QStringLiteral("kill_switch=") + (c.requested ? "true" : "false")), applied);
    // The payload is checked in failing rows alone, because find() gives null where the event was
    // not recorded.
    if (const auto* failed = telemetry->find(QStringLiteral("kill_switch_change_failed")))
      EXPECT_EQ(failed->fields, (Json{{"requested", c.requested}, {"previous", c.from}}));
  }
}

// A read that exceeds its limit counts as an unanswered one: the switch stays off, the busy flag
// is released and the user gets the same text as for an unconfirmed phase.
TEST_F(SettingsTest, KillSwitchProtectionReadIsLimited) {
  auto& s = init();
  backend->reads = {{1000ms, kBlocked}};  // longer than the 200 ms limit of this test
  kiv::waitBlocking(s.setKillSwitch(true));
  EXPECT_FALSE(s.killSwitch());
  EXPECT_FALSE(s.killSwitchBusy());
  EXPECT_EQ(s.errorMessageText(), "The protection service did not answer. Kiv checks again when it answers.");
  EXPECT_EQ(telemetry->count(QStringLiteral("kill_switch_change_failed")), 1);
  // The change gave up after about 200 ms, so 900 ms more passes the 1000 ms at which the scripted
  // "blocked" answer is due.
  pump(900ms);  // the late answer changes nothing
  EXPECT_FALSE(s.killSwitch());
}

TEST_F(SettingsTest, KillSwitchChangesRunOneAfterAnotherAndBusyCoversThem) {
  auto& s = init();
  // The gate holds the backend inside the first change, which gives the second request time to
  // arrive while the first is still open.
  backend->gate = makeCompletion();
  backend->calls.clear();
  QList<bool> busySeen;
  // Samples the busy flag at every connectionChanged, so the test sees what a bound screen would
  // have read at that moment and not just the final value.
  QObject::connect(&s, &VpnState::connectionChanged, &s, [&] { busySeen << s.killSwitchBusy(); });
  // launch() starts a change without waiting for it. Waiting here would block for good, since the
  // gate is opened further down.
  auto first = launch(s.setKillSwitch(true));
  auto second = launch(s.setKillSwitch(false));
  pump(20ms);
  EXPECT_TRUE(s.killSwitchBusy());
  EXPECT_EQ(backend->calls, QStringList{"begin true"});  // the second waits for the first
  backend->gate->complete();
  kiv::waitBlocking(waitFor(second, 2000ms));
  ASSERT_TRUE(first->isCompleted() && second->isCompleted());
  // "end true" has to come before "begin false". Any other order would mean that two changes were
  // talking to the guard at once.
  EXPECT_EQ(backend->calls, (QStringList{"begin true", "end true", "begin false", "end false"}));
  EXPECT_FALSE(s.killSwitchBusy());
  ASSERT_FALSE(busySeen.isEmpty());
  // The first notice must already show busy and the last one must show it released. Notices
  // between them are left unchecked, as the hand-over from one change to the next may cause
  // several.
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
  // Gives the refresh time to take the first scripted read, the slow one. The change started next
  // then gets the second read, which answers at once.
  pump(10ms);
  kiv::waitBlocking(s.setKillSwitch(false));
  // The refresh ends after the change, with its outdated "blocked". If that answer were still
  // applied, the switch would jump back on, so the checks must come after this wait.
  kiv::waitBlocking(waitFor(refresh, 1000ms));
  EXPECT_FALSE(s.killSwitch());
  EXPECT_EQ(s.protection().phase, VpnProtectionPhase::off);
}

TEST_F(SettingsTest, OpenProtectionSettingsOnThisPlatformEndsWithTheHint) {
  auto& s = init();
  kiv::waitBlocking(s.openProtectionSettings());
  // The backend is asked to open the settings even though it cannot. The hint is shown after that
  // attempt fails, not in place of it.
  EXPECT_EQ(backend->settingsOpened, 1);
  EXPECT_EQ(s.errorMessageText(), "Open system VPN settings to finish Kill Switch setup.");
  EXPECT_EQ(telemetry->count(QStringLiteral("kill_switch_settings_failed")), 1);

  // The hint from the first half is cleared so that the hasError() check below speaks for the
  // successful attempt alone.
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
    // True means that the domain is listed afterwards, whether it was added now or was there
    // before. That is why a duplicate returns true with nothing appended.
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
  // The expected list is carried from row to row. The two duplicate rows work because the first
  // row has already added "example.com".
  QStringList expected = before;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    const int events = telemetry->count(QStringLiteral("setting_changed"));
    EXPECT_EQ(kiv::waitBlocking(s.addBypassDomain(c.text)), c.result);
    // Follows the same steps as the setting: "  .Example.COM  " is trimmed to ".Example.COM",
    // lower-cased to ".example.com" and loses its leading dot.
    if (c.appended) expected << c.text.trimmed().toLower().remove(QRegularExpression(QStringLiteral("^\\.+")));
    EXPECT_EQ(s.bypassDomains(), expected);
    // Duplicates and rejected texts must not be reported as changes, so the count grows by one
    // just for appended rows.
    EXPECT_EQ(telemetry->count(QStringLiteral("setting_changed")), events + (c.appended ? 1 : 0));
  }
  // Compares with literal texts, so the result does not rest solely on the normalisation repeated
  // in the loop.
  EXPECT_EQ(expected.mid(before.size()), (QStringList{"example.com", "sub.domain-1.co"}));
  EXPECT_EQ(prefs->getStringList(QStringLiteral("bypass_domains")).value_or(QStringList()), expected);
  EXPECT_TRUE(dirty());
  const auto* e = telemetry->find(QStringLiteral("setting_changed"));
  ASSERT_TRUE(e);
  // This is the event of the first addition, hence a count of one above the starting size although
  // two domains were added.
  EXPECT_EQ(e->fields, (Json{{"setting", "bypass_domains"}, {"count", before.size() + 1}}));
}

TEST_F(SettingsTest, RemovingADomainDropsEveryCopyAndAnAbsentOneChangesNothing) {
  prefs->setStringList(QStringLiteral("bypass_domains"), {"a.com", "b.com", "a.com"});
  auto& s = init();
  // Removing a domain that is not listed must leave no trace: no event and no dirty mark, so there
  // is nothing to push to the panel.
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
  // With no stored entry the state falls back to the built-in domains, so the emptied list has to
  // be saved as an entry of its own.
  EXPECT_TRUE(init().bypassDomains().isEmpty());
}

TEST_F(SettingsTest, BurstOfBypassChangesWhileConnectedReconnectsOnceAndPushesOnce) {
  auto& s = init();
  // The time with which the panel confirms a stored push. It ends up as settings_synced_at and
  // lets the dirty mark go.
  panel->pushAnswer = QStringLiteral("2026-12-15T09:00:00Z");
  connectTunnel();
  backend->calls.clear();
  EXPECT_TRUE(kiv::waitBlocking(s.addBypassDomain(QStringLiteral("one.example"))));
  pump(100ms);
  // The changes come at about 0, 100 and 200 ms. Each one restarts the waits for the push and the
  // reconnect, so the bypass switch and the domains share one push.
  kiv::waitBlocking(s.setAiBypass(false));
  pump(100ms);
  EXPECT_TRUE(kiv::waitBlocking(s.addBypassDomain(QStringLiteral("two.example"))));
  // 200 ms after the last change: the push has gone, the reconnect has not.
  pump(230ms);
  ASSERT_EQ(panel->pushes.size(), 1u);
  EXPECT_EQ(panel->pushes[0]["ai_bypass"], false);
  const QStringList pushed = jsonStringList(panel->pushes[0]["bypass_domains"]);
  // New domains are appended at the end, so the last two entries show that the single push carries
  // both additions.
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
  // Leaves time for a second push or reconnect to appear if one of the earlier changes had kept
  // its own timer.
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
  // Longer than both waits, so the absent reconnect is due to the missing tunnel and not to a
  // check made too early.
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
  // The change armed the reconnect before the disconnect. Waiting 450 ms lets its 300 ms run out,
  // at which point it has to notice that there is no tunnel to restart.
  pump(450ms);
  EXPECT_EQ(telemetry->count(QStringLiteral("bypass_live_apply")), 0);
  EXPECT_EQ(countCalls(QStringLiteral("startVPN")), 0);
}

TEST_F(SettingsTest, RoutingSwitchesAndDebugLoggingDisconnectWithoutReconnecting) {
  struct Case {
    const char* key;
    // Setter and getter are passed as functions so that the three switches go through identical
    // steps.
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
    // Takes the opposite of the default, so that the call is a real change in every row.
    const bool value = !c.defaultValue;
    kiv::waitBlocking(c.set(s, value));
    EXPECT_EQ(c.get(s), value);
    EXPECT_EQ(prefs->getBool(QLatin1String(c.key)), value);
    EXPECT_TRUE(backend->sharedWrites.contains(QLatin1String(c.key) + QStringLiteral("=") + (value ? "true" : "false")));
    EXPECT_EQ(countCalls(QStringLiteral("stopVPN")), 1);
    // Well past the 300 ms after which a bypass change would reconnect. These switches stop the
    // tunnel and leave connecting to the user.
    pump(500ms);
    EXPECT_EQ(countCalls(QStringLiteral("startVPN")), 0);
    EXPECT_TRUE(panel->pushes.empty());  // not synced with the service
    EXPECT_FALSE(dirty());
    const auto* e = telemetry->find(QStringLiteral("setting_changed"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->fields, (Json{{"setting", c.key}, {"value", value}}));
  }
}
