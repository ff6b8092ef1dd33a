// Stall detection of the state object against a fake engine side: both stall observers, the
// confirmation probe (the local panel's /generate_204), the resume check and the post-connect
// refresh.
#include "recovery_test_fixture.h"

namespace {
// Adds nothing to the fixture. It gives these tests a suite name of their own.
class StallTest : public RecoveryTest {};
}  // namespace

// ---------------------------------------------------------------------------------------------
// stall observers

TEST_F(StallTest, TrafficStallNeedsEightSecondsOfUploadOnlyAfterTheGracePeriod) {
  // The steps form one timeline on the test clock. Suspicion starts at exactly 15000 ms after
  // connecting, is cleared by the idle step, starts again and is cleared by a download, and the
  // third one lasts until the check begins.
  auto& s = init();
  connected();
  struct Step {
    // Time since the previous step, not since connecting. The first three steps add up to 1000 +
    // 13999 + 1 = 15000 ms.
    qint64 advanceMs;
    // Speeds arrive as numbers or as texts such as "1 B/s", so the table holds them as variants.
    QVariant up, down;
    bool suspected;
    // Running total of started checks, not the number started by this step.
    int checks;
    const char* what;
  } steps[] = {
      {1000, 1, 0, false, 0, "within the first 15 s nothing counts"},
      {13999, 1, 0, false, 0, "still within the grace period"},
      {1, 1, 0, true, 0, "upload without download starts the suspicion"},
      {4000, QStringLiteral("garbage"), 0, true, 0, "an unreadable speed changes nothing"},
      {3900, 1, 0, true, 0, "7.9 s of upload only: nothing yet"},
      {0, 0, 0, false, 0, "idle clears it"},
      {1000, 1, 0, true, 0, "suspected again"},
      {2000, 1, QStringLiteral("1 B/s"), false, 0, "any download clears it"},
      {1000, QStringLiteral("1 B/s"), QStringLiteral("0 B/s"), true, 0, "texts count like numbers"},
      {7999, 1, 0, true, 0, "just short of 8 s"},
      {1, 1, 0, true, 1, "at 8 s the check starts"},
  };
  for (const auto& step : steps) {
    advance(step.advanceMs);
    traffic(step.up, step.down);
    EXPECT_EQ(s.stallSuspectedSince().has_value(), step.suspected) << step.what;
    EXPECT_EQ(telemetry->count(QStringLiteral("tunnel_stall_suspected")), step.checks) << step.what;
  }
  const auto* suspected = telemetry->find(QStringLiteral("tunnel_stall_suspected"));
  ASSERT_TRUE(suspected);
  EXPECT_EQ(suspected->fields["trigger"], "traffic_counters");
  // The last suspicion began at the "texts count like numbers" step, and 7999 + 1 ms later it is
  // exactly 8000 ms old.
  EXPECT_EQ(suspected->metrics["suspected_for_ms"], 8000);
  EXPECT_EQ(suspected->level, "warning");
  EXPECT_TRUE(logged(QStringLiteral("in-tunnel stall suspected after 8000ms of upload-only traffic; probing egress")));
  // While the check runs further updates start nothing new.
  advance(1000);
  // Upload-only traffic continues, but the check started above has not finished, so a second one
  // must not be started beside it.
  traffic(1, 0);
  EXPECT_EQ(telemetry->count(QStringLiteral("tunnel_stall_suspected")), 1);
  settle();
  // The probe answered 204: a false positive, nothing restarts.
  const auto* falsePositive = telemetry->find(QStringLiteral("tunnel_stall_false_positive"));
  ASSERT_TRUE(falsePositive);
  EXPECT_EQ(falsePositive->fields["trigger"], "traffic_counters");
  EXPECT_FALSE(s.stallSuspectedSince());
  // A false positive must leave the session as it was: the engine is not stopped, the status stays
  // connected and no recovery is counted.
  EXPECT_EQ(backend->stopCount, 0);
  EXPECT_EQ(s.statusCode(), 2);
  EXPECT_EQ(s.stallRecoveryCount(), 0);
}

TEST_F(StallTest, TrafficIsIgnoredUnlessConnected) {
  auto& s = init();
  // The engine is still starting. Even a minute of upload without download raises no suspicion in
  // that state.
  engine(QStringLiteral("Starting"), 1);
  advance(60000);
  traffic(1, 0);
  EXPECT_FALSE(s.stallSuspectedSince());
  connected();
  // Moves past the 15 s grace period, which runs from the moment of connecting. The minute spent
  // starting does not count towards it.
  advance(20000);
  traffic(1, 0);
  EXPECT_TRUE(s.stallSuspectedSince());
  // Reasserting is not connected: the suspicion is dropped.
  emit backend->statusChanged({{"status", "Connected"}, {"statusCode", 2}, {"isReasserting", true}});
  pump();
  // The same upload that raised the suspicion above now has to leave none, because the session is
  // reasserting.
  traffic(1, 0);
  EXPECT_FALSE(s.stallSuspectedSince());
  EXPECT_EQ(telemetry->count(QStringLiteral("tunnel_stall_suspected")), 0);
}

TEST_F(StallTest, StreamFailureBursts) {
  struct Case {
    const char* name;
    int lines;
    // Time between neighbouring failures. Six lines have five gaps, so 2000 ms spacing spans 10 s
    // and still counts, while 2200 ms spans 11 s and loses the first line from the window.
    qint64 spacingMs;
    bool check;
  } cases[] = {
      {"six within 10 s", 6, 1000, true},
      {"six at the edge of the window", 6, 2000, true},  // the first is exactly 10 s old
      {"five", 5, 500, false},
      {"six spread over 11 s", 6, 2200, false},
  };
  for (const auto& c : cases) {
    SetUp();
    init();
    connected();
    // Puts the first line exactly at the end of the grace period, where lines begin to count.
    advance(15000);
    for (int i = 0; i < c.lines; ++i) {
      if (i) advance(c.spacingMs);
      logLine(kStreamFailure);
      // An ordinary log line after every failure neither counts nor breaks the burst: the "five"
      // case sends ten lines in all and still starts no check.
      logLine(QStringLiteral("INFO[0042] inbound/tun[tun-in]: inbound connection to 1.1.1.1:53"));
    }
    EXPECT_EQ(telemetry->count(QStringLiteral("tunnel_stall_suspected")), c.check ? 1 : 0) << c.name;
    if (c.check) EXPECT_EQ(telemetry->find(QStringLiteral("tunnel_stall_suspected"))->fields["trigger"], "stream_errors");
    // Lets a check that was started run to its end before the state object is taken down.
    settle();
    TearDown();
  }
}

TEST_F(StallTest, StreamFailuresCountOnlyAfterTheGracePeriodAndWhileConnected) {
  auto& s = init();
  connected();
  // Ten seconds after connecting is inside the grace period, so the six failures that follow must
  // not even be remembered.
  advance(10000);
  for (int i = 0; i < 6; ++i) logLine(kStreamFailure);  // within 15 s of connecting
  EXPECT_EQ(telemetry->count(QStringLiteral("tunnel_stall_suspected")), 0);
  // It is now 16 s after connecting and the early burst is 6 s old, still inside the 10 s window.
  // Had those lines been stored, the next failure would already start a check.
  advance(6000);
  // The message may also come under "fields".
  for (int i = 0; i < 5; ++i)
    emit backend->logMessage({{"level", "error"}, {"fields", QVariantMap{{"message", kStreamFailure}}}});
  EXPECT_EQ(telemetry->count(QStringLiteral("tunnel_stall_suspected")), 0);
  // A line without a message or with another message changes nothing.
  emit backend->logMessage({{"level", "error"}});
  logLine(QStringLiteral("open connection to x: context canceled"));
  // The sixth counted failure. The two lines before it left the five collected ones in place,
  // neither adding to them nor clearing them.
  logLine(kStreamFailure);
  EXPECT_EQ(telemetry->count(QStringLiteral("tunnel_stall_suspected")), 1);
  // Finishes the running check, so that it cannot be the reason why later lines start nothing.
  settle();
  // A line while not connected forgets the burst so far.
  for (int i = 0; i < 5; ++i) logLine(kStreamFailure);
  emit backend->statusChanged({{"status", "Connected"}, {"statusCode", 2}, {"isReasserting", true}});
  pump();
  logLine(kStreamFailure);
  emit backend->statusChanged({{"status", "Connected"}, {"statusCode", 2}, {"isReasserting", false}});
  pump();
  advance(15000);
  logLine(kStreamFailure);
  EXPECT_EQ(telemetry->count(QStringLiteral("tunnel_stall_suspected")), 1);
  EXPECT_EQ(s.statusCode(), 2);
}

// ---------------------------------------------------------------------------------------------
// confirmation

TEST_F(StallTest, FailedProbeConfirmsTheStall) {
  struct Case {
    const char* name;
    // Makes the local panel answer the probe with status 500, which is one of the two ways to fail
    // it. The other row points the probe at a port where the connection fails.
    bool panelFails;
    QString url;  // empty: the panel's /generate_204
    // Compared as a prefix, because the rest of a socket error depends on the system.
    QString cause;
  } cases[] = {
      {"probe answers 500", true, {}, QStringLiteral("Exception: Unexpected HTTP status 500")},
      {"probe unreachable", false, QStringLiteral("https://127.0.0.1:1/generate_204"), QStringLiteral("SocketException: ")},
  };
  for (const auto& c : cases) {
    SetUp();
    // The probe's behaviour, its target and the timing are arranged before init() builds the state
    // object that uses them.
    setProbeFailing(c.panelFails);
    probeUrl = c.url;
    timing.stallRecoveryDelayBase = 2000ms;  // long enough to look at the waiting recovery
    auto& s = init();
    connected();
    advance(20000);
    // Started without waiting, because after a failed probe the confirmation goes on into the 2 s
    // recovery delay, which is the phase examined here.
    spawn(VpnStateTestAccess::confirmStall(s, QStringLiteral("app_resume")));
    // Polls for up to 400 × 5 ms = 2 s, since the probe takes real time and has no fixed duration.
    for (int i = 0; i < 400 && !telemetry->find(QStringLiteral("tunnel_stall_recovery_started")); ++i) pump(5ms);
    const auto* confirmed = telemetry->find(QStringLiteral("tunnel_stall_confirmed"));
    ASSERT_TRUE(confirmed) << c.name;
    EXPECT_EQ(confirmed->level, "error");
    EXPECT_TRUE(jsonString(confirmed->fields, "cause").startsWith(c.cause)) << jsonString(confirmed->fields, "cause").toStdString();
    EXPECT_EQ(confirmed->fields["trigger"], "app_resume");
    // The captured report carries the fixed message.
    bool captured = false;
    // Several reports can share this event name, so all of them are searched for the one with the
    // fixed message.
    for (const auto& e : all(QStringLiteral("tunnel_stall_confirmed")))
      captured |= e.message == QLatin1String("Tunnel alive but egress dead");
    EXPECT_TRUE(captured) << c.name;
    const auto* started = telemetry->find(QStringLiteral("tunnel_stall_recovery_started"));
    ASSERT_TRUE(started) << c.name;
    EXPECT_EQ(started->metrics["recovery_count"], 1);
    // The delay is the 2000 ms base plus a small addition below 10 ms, hence a range and not an
    // exact value.
    EXPECT_GE(started->metrics["delay_ms"].get<qint64>(), 2000);
    EXPECT_LT(started->metrics["delay_ms"].get<qint64>(), 2010);
    // The check counts as running throughout the recovery delay, which keeps another check from
    // starting meanwhile.
    EXPECT_TRUE(s.stallCheckRunning());
    EXPECT_TRUE(s.lastStallRecoveryAt());
    // The user disconnects while the recovery waits: nothing restarts.
    kiv::waitBlocking(s.disconnect());
    // Allows up to 600 × 5 ms = 3 s, more than the recovery delay, so that the waiting recovery
    // can wake and find that the user has disconnected.
    for (int i = 0; i < 600 && s.stallCheckRunning(); ++i) pump(5ms);
    EXPECT_FALSE(s.stallCheckRunning());
    EXPECT_TRUE(logged(QStringLiteral("stall recovery canceled: selection or user intent changed"))) << c.name;
    EXPECT_FALSE(backend->calls.join(' ').contains(QStringLiteral("startVPN")));
    EXPECT_EQ(s.statusCode(), 0);
    EXPECT_FALSE(s.isSwitching());
    TearDown();
  }
}

TEST_F(StallTest, RecoveryWaitEndsWithoutRestartWhenTheTunnelWentDown) {
  setProbeFailing(true);
  // Short enough for a quick test, yet long enough for the drop below to fall inside the waiting
  // time.
  timing.stallRecoveryDelayBase = 100ms;
  auto& s = init();
  connected();
  advance(20000);
  spawn(VpnStateTestAccess::confirmStall(s, QStringLiteral("stream_errors")));
  for (int i = 0; i < 400 && !telemetry->find(QStringLiteral("tunnel_stall_recovery_started")); ++i) pump(5ms);
  ASSERT_TRUE(telemetry->find(QStringLiteral("tunnel_stall_recovery_started")));
  // The tunnel goes down by itself during the delay. The recovery must then step aside, as a stop
  // and restart of its own would compete with the automatic reconnect.
  dropped();
  settle();
  EXPECT_TRUE(logged(QStringLiteral("stall recovery unnecessary: tunnel already down")));
  EXPECT_EQ(backend->stopCount, 0);
  // The drop itself was unexpected: it goes the auto-reconnect way.
  EXPECT_TRUE(s.autoReconnectPending());
}

TEST_F(StallTest, ChecksAreRefusedWhileBusyAndSpacedAfterARecovery) {
  auto& s = init();
  const auto checks = [&] { return telemetry->count(QStringLiteral("tunnel_stall_suspected")); };
  // Calls the confirmation directly, without the observers and their thresholds, so that just its
  // own refusals are tested.
  const auto tryCheck = [&] {
    kiv::waitBlocking(VpnStateTestAccess::confirmStall(s, QStringLiteral("traffic_counters")));
  };
  tryCheck();  // not connected
  EXPECT_EQ(checks(), 0);
  connected();
  // Puts the grace period behind, which leaves the time since the last recovery as the deciding
  // condition.
  advance(20000);
  VpnStateTestAccess::setLastStallRecoveryAt(s, clock.addSecs(-60));
  tryCheck();  // a recovery 60 s ago
  EXPECT_EQ(checks(), 0);
  // Together with the refused attempt at 60 s, this places the required pause above 60 s and at no
  // more than 90 s.
  VpnStateTestAccess::setLastStallRecoveryAt(s, clock.addSecs(-90));
  tryCheck();  // 90 s ago: checked again
  EXPECT_EQ(checks(), 1);
  EXPECT_TRUE(telemetry->find(QStringLiteral("tunnel_stall_false_positive")));
  EXPECT_FALSE(s.stallCheckRunning());
}

TEST_F(StallTest, ResumeCheckWaitsForTheGracePeriod) {
  auto& s = init();
  kiv::waitBlocking(s.verifyTunnelOnResume());  // not connected
  connected();
  advance(10000);
  kiv::waitBlocking(s.verifyTunnelOnResume());
  EXPECT_EQ(telemetry->count(QStringLiteral("tunnel_stall_suspected")), 0);
  // Brings the connected time to 20 s, past the 15 s that the resume check shares with the
  // observers.
  advance(10000);
  kiv::waitBlocking(s.verifyTunnelOnResume());
  ASSERT_EQ(telemetry->count(QStringLiteral("tunnel_stall_suspected")), 1);
  EXPECT_EQ(telemetry->find(QStringLiteral("tunnel_stall_suspected"))->fields["trigger"], "app_resume");
  // No observer had raised a suspicion before the resume, so the reported duration is zero.
  EXPECT_EQ(telemetry->find(QStringLiteral("tunnel_stall_suspected"))->metrics["suspected_for_ms"], 0);
  EXPECT_TRUE(telemetry->find(QStringLiteral("tunnel_stall_false_positive")));
}

// ---------------------------------------------------------------------------------------------
// post-connect refresh

TEST_F(StallTest, OnePostConnectRefreshPerConnectedPeriod) {
  // Shortened so that the refresh fits well inside the 60 ms pumps.
  timing.postConnectRefreshDelay = 10ms;
  init();
  connected();
  connected();  // a second "connected" in the same period
  pump(60ms);
  // The second "connected" must not schedule another download of the account document.
  EXPECT_EQ(panel->fetched.count(kAccountUrl), 1);
  const auto* refresh = telemetry->find(QStringLiteral("subscription_refresh_after_connect"));
  ASSERT_TRUE(refresh);
  EXPECT_EQ(refresh->fields["outcome"], "live");
  EXPECT_EQ(refresh->level, "info");
  EXPECT_TRUE(refresh->metrics.contains("duration_ms"));
  // A live document also refreshes the offered methods (from the version 2 document).
  EXPECT_EQ(panel->fetched.size(), 2);
  // After a drop and a reconnection: another one.
  dropped();
  connected();
  pump(60ms);
  EXPECT_EQ(panel->fetched.count(kAccountUrl), 2);
}

TEST_F(StallTest, PostConnectRefreshOutcomes) {
  struct Case {
    const char* name;
    bool enrolled;
    // The document the panel serves. Without a value the download fails with 404, and a "_warning"
    // entry marks the document as a cached copy.
    std::optional<Json> document;
    // Null means that no refresh may take place at all, so such a row ends after checking that
    // nothing was fetched.
    const char* event;
    const char* level;
    const char* outcome;
  } cases[] = {
      {"cached copy", true, Json{{"outbounds", Json::array()}, {"_warning", "offline"}},
       "subscription_refresh_after_connect", "warning", "cached"},
      {"download fails", true, std::nullopt, "subscription_refresh_after_connect_failed", "error", nullptr},
      {"not enrolled", false, Json::object(), nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SetUp();
    timing.postConnectRefreshDelay = 10ms;
    // Enrollment is recognised by the stored subscription address, so it has to be removed before
    // init() reads it.
    if (!c.enrolled) prefs->remove(QStringLiteral("subscription_url"));
    init();
    panel->config = c.document;
    connected();
    pump(60ms);
    if (!c.event) {
      EXPECT_TRUE(panel->fetched.isEmpty()) << c.name;
      TearDown();
      continue;
    }
    // Comparing the whole list shows that the account document was fetched once and nothing else
    // was. The methods refresh follows a live document only.
    EXPECT_EQ(panel->fetched, QStringList{kAccountUrl}) << c.name;  // no methods refresh either
    const auto* e = telemetry->find(QString::fromLatin1(c.event));
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e->level, c.level) << c.name;
    // Successful refreshes state where the document came from, while a failed one gives its cause.
    if (c.outcome) EXPECT_EQ(e->fields["outcome"], c.outcome);
    else EXPECT_EQ(e->fields["cause"], "Exception: Failed to fetch subscription: 404");
    TearDown();
  }
}
