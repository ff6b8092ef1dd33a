// The settings kept with the service: their push with its debounce and back-off, and the
// restore that never overwrites local changes.
#include <gtest/gtest.h>

#include "settings_fixture.h"

using namespace kiv;
using namespace kiv::test;

// Each row builds its own world, makes one change and waits for the push that follows it. Only an
// answer with a stamp clears the dirty flag. An empty answer, an error or a missing enrollment
// leaves it set, so the change still counts as not pushed.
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
    // gtest runs these two once around the whole test, so each row calls them itself. Otherwise
    // pushes and telemetry of one row would add to the exact counts of the next.
    TearDown();
    SetUp();
    // Written after SetUp has enrolled the world and before init() starts the state object, so the
    // row's own URL is the one in force from the start.
    prefs->setString(QStringLiteral("subscription_url"), c.url);
    auto& s = init();
    panel->pushAnswer = c.answer;
    panel->pushError = c.error;
    kiv::waitBlocking(s.setAiBypass(false));
    // Twice the 200 ms push delay, so the debounced push has run and ended. The failed row still
    // expects one push: its repeat must not start in the roughly 200 ms that are left.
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

// The gate keeps the first push open while b and c are added, so the test can look at the state
// during the push, just after it and after the follow-up.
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
  // Added only after b's timer has fired, so the debounce cannot join the two changes. Two
  // separate timers meet the running push, and neither may start a second one beside it.
  kiv::waitBlocking(s.addBypassDomain(QStringLiteral("c.example")));
  pump(250ms);
  EXPECT_EQ(panel->pushes.size(), 1u);
  panel->pushGate->complete();
  // Long enough for the first push to finish but well short of the 200 ms delay, so the dirty flag
  // is read before the follow-up begins. Were it cleared here, a restore could replace b and c
  // with the server's copy.
  pump(20ms);
  // The first push's answer does not cover b and c.
  EXPECT_TRUE(dirty());
  pump(300ms);
  ASSERT_EQ(panel->pushes.size(), 2u);
  const QStringList second = jsonStringList(panel->pushes[1]["bypass_domains"]);
  // Only the last three entries are compared, so domains that were listed before the test do not
  // matter.
  EXPECT_EQ(second.mid(second.size() - 3), (QStringList{"a.example", "b.example", "c.example"}));
  EXPECT_FALSE(dirty());
  // A quiet period of two push delays shows that b and c shared one follow-up and that its success
  // asks for no other.
  pump(400ms);
  EXPECT_EQ(panel->pushes.size(), 2u);
}

// The stored stamp is compared with the fetched one, and an equal stamp is not newer. A copy
// without a stamp is taken, as is any stamped copy when none is stored. Local changes stop the
// restore before it fetches, hence the zero fetches in the last row.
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
    // The server copy turns this setting off while its default is on, so the value alone tells
    // whether the copy was taken.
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

// The dirty row above stops before the fetch; here the change arrives after the fetch has begun,
// so the restore has to look for local changes again once the answer is in.
TEST_F(SettingsTest, ChangeMadeWhileTheRestoreFetchesWins) {
  panel->settings = SyncedSettings{true, {"server.example"}, QStringLiteral("2026-03-02T10:00:00Z")};
  panel->settingsGate = makeCompletion();
  auto& s = init();
  ASSERT_EQ(panel->settingsFetches, 1);
  kiv::waitBlocking(s.addBypassDomain(QStringLiteral("mine.example")));
  panel->settingsGate->complete();
  // Shorter than the 200 ms push delay, so the push of mine.example cannot add a settings_synced
  // event to the count below.
  pump(20ms);
  EXPECT_TRUE(s.bypassDomains().contains("mine.example"));
  EXPECT_FALSE(s.bypassDomains().contains("server.example"));
  EXPECT_EQ(telemetry->count(QStringLiteral("settings_synced")), 0);
}
