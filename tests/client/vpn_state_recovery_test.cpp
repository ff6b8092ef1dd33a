// Automatic recovery of the state object against a fake engine side: speed parsing, the
// stream-failure test, the egress probe, the back-off schedule and the confirmed-stall restart.
#include "recovery_test_fixture.h"


// ---------------------------------------------------------------------------------------------
// pure parts

TEST(RecoveryParsing, SpeedTextsAndNumbers) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    QVariant value;
    std::optional<qint64> expected;
  } cases[] = {
      {QStringLiteral("12.5 KiB/s"), 12800},
      {QStringLiteral("0 B/s"), 0},
      {3.6, 4},
      {2.5, 3},                              // halves away from zero
      {-2.5, -3},
      {42, 42},
      {qint64{5'000'000'000}, 5'000'000'000},
      {QStringLiteral("  7 "), 7},           // trimmed; no unit means bytes
      {QStringLiteral("7/s"), 7},
      {QStringLiteral("1,5 kb"), 1536},      // decimal comma; kb and kib are both 1024
      {QStringLiteral("12.5KIB/S"), 12800},  // letter case is ignored
      {QStringLiteral("1 MB/s"), 1048576},
      {QStringLiteral("2 GiB/s"), 2147483648},
      {QStringLiteral("1 TiB/s"), 1099511627776},
      {QStringLiteral("0.4 B/s"), 0},
      {QStringLiteral("0.5 B/s"), 1},
      {QStringLiteral("3 ib/s"), 3},         // "i" is no multiplier
      {QVariant(), std::nullopt},
      {QStringLiteral(""), std::nullopt},
      {QStringLiteral("   "), std::nullopt},
      {QStringLiteral("fast"), std::nullopt},
      {QStringLiteral("-5 B/s"), std::nullopt},
      {QStringLiteral("1.5.5 KiB/s"), std::nullopt},
      {QStringLiteral("1e3 B/s"), std::nullopt},
      {QStringLiteral("12 XB/s"), std::nullopt},
      {QStringLiteral("12 KiB/s/s"), std::nullopt},
      {QStringLiteral("99999999999999999999999 TiB/s"), std::nullopt},  // beyond 64 bits
      {nan, std::nullopt},
      {1e30, std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt},
      {-std::numeric_limits<double>::infinity(), std::nullopt},
      {9223372036854775808.0, std::nullopt},                      // 2^63: past llround's range
      {QVariant::fromValue(std::numeric_limits<quint64>::max()), std::nullopt},
      {QVariant::fromValue(quint64(1) << 63), std::nullopt},
      {QVariant::fromValue(quint64(5)), 5},
      {QVariant::fromValue(std::numeric_limits<qint64>::max()), std::numeric_limits<qint64>::max()},
      {true, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(VpnState::_parseSpeedBytesPerSecond(c.value), c.expected) << c.value.toString().toStdString();
}

TEST(RecoveryParsing, StreamOpenFailureLines) {
  struct Case {
    const char* text;
    bool failure;
  } cases[] = {
      {"outbound/vless[proxy]: open connection to 1.2.3.4:443: i/o timeout", true},
      {"open connection to example.com:443: EOF", true},
      {"open connection to x: read: connection reset by peer", true},
      {"open connection to x: dial tcp: connection refused", true},
      {"open connection to x: connect: no route to host", true},
      {"open connection to x: context canceled", false},  // no listed cause
      {"open connection to x: I/O TIMEOUT", false},       // causes are matched exactly
      {"Open Connection To x: EOF", false},
      {"dial tcp 1.2.3.4:443: i/o timeout", false},       // not an open-connection line
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(VpnState::_isStreamOpenFailure(QString::fromUtf8(c.text)), c.failure) << c.text;
}

// A guard that stopped answering (its block stays in force) is not shown as a working tunnel.
TEST(RecoveryPresentation, UnansweredGuardWithTheKillSwitchOnIsNotConnected) {
  using P = VpnProtectionPhase;
  struct Case {
    int code;
    bool killSwitch;
    P phase;
    bool connected;
    const char* label;
    bool enabled;
  } cases[] = {
      {2, true, P::unconfirmed, false, "Reconnecting", true},  // a press disconnects
      {2, true, P::blocked, false, "Reconnecting", true},
      {2, true, P::forwarding, true, "Connected", true},
      {2, false, P::unconfirmed, true, "Connected", true},  // without the kill switch the guard is not involved
      {0, true, P::unconfirmed, false, "Connect VPN", true},
      {1, true, P::unconfirmed, false, "Connecting...", false},
  };
  for (const auto& c : cases) {
    const auto v = VpnState::connectButtonView(c.code, false, false, false, c.killSwitch, c.phase);
    EXPECT_EQ(v.connected, c.connected) << c.label;
    EXPECT_EQ(v.label, QString::fromLatin1(c.label));
    EXPECT_EQ(v.enabled(), c.enabled) << c.label;
  }
}

TEST(RecoveryParsing, TimingKeepsTheRealValuesByDefault) {
  const VpnStateTiming t;
  EXPECT_EQ(t.autoReconnectBaseDelay, 5s);
  EXPECT_EQ(t.autoReconnectStablePeriod, 20s);
  EXPECT_EQ(t.stallGracePeriod, 15s);
  EXPECT_EQ(t.stallUploadOnlyPeriod, 8s);
  EXPECT_EQ(t.streamFailureWindow, 10s);
  EXPECT_EQ(t.stallRecoverySpacing, 90s);
  EXPECT_EQ(t.stallRecoveryDelayBase, 300ms);
  EXPECT_EQ(t.stallRecoveryDelayJitter, 900ms);
  EXPECT_EQ(t.probeConnectTimeout, 5s);
  EXPECT_EQ(t.probeRequestTimeout, 5s);
  EXPECT_EQ(t.probeResponseTimeout, 8s);
  EXPECT_EQ(t.postConnectRefreshDelay, 5s);
}

// The probe against the local panel's /generate_204 and its faults.
TEST_F(RecoveryTest, EgressProbeOutcomes) {
  struct Case {
    const char* name;
    QString faultKind;  // empty: none
    QJsonValue faultValue;
    bool failSwitch;
    std::optional<int> status;  // success with this status
    QString failure;            // else the failure's display text starts so
  } cases[] = {
      {"204", {}, {}, false, 204, {}},
      {"fault switch", {}, {}, true, std::nullopt, QStringLiteral("Exception: Unexpected HTTP status 500")},
      {"redirect is not followed", QStringLiteral("status"), 302, false, 302, {}},
      {"404", QStringLiteral("status"), 404, false, std::nullopt, QStringLiteral("Exception: Unexpected HTTP status 404")},
      {"slow head", QStringLiteral("delay"), 1.0, false, std::nullopt, QStringLiteral("TimeoutException after 0:00:00.200000: ")},
      {"untrusted certificate", QStringLiteral("wrong_cert"), {}, false, std::nullopt, QStringLiteral("CertificateException: ")},
      {"body cut short after the head", QStringLiteral("close_after_headers"), {}, false, 200, {}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(localPanel->clearFaults());
    setProbeFailing(c.failSwitch);
    if (!c.faultKind.isEmpty()) ASSERT_TRUE(localPanel->setFault(QStringLiteral("/generate_204"), c.faultKind, c.faultValue, 1));
    EgressProbeRequest request;
    request.url = QUrl(localPanel->url(QStringLiteral("/generate_204")));
    request.trust = QSslCertificate::fromPath(LocalPanel::caPath());
    request.responseTimeout = 200ms;
    try {
      const int status = kiv::waitBlocking(probeEgress(request));
      EXPECT_EQ(std::optional<int>(status), c.status) << c.name;
    } catch (...) {
      const QString text = describeError(std::current_exception()).text;
      EXPECT_FALSE(c.status) << c.name << ": " << text.toStdString();
      EXPECT_TRUE(!c.failure.isEmpty() && text.startsWith(c.failure)) << c.name << ": " << text.toStdString();
    }
  }
  ASSERT_TRUE(localPanel->clearFaults());
  setProbeFailing(false);
}

// ---------------------------------------------------------------------------------------------
// auto-reconnect

TEST_F(RecoveryTest, BackoffScheduleExhaustsAfterSixAndStartsOver) {
  auto& s = init();
  // Drops in a row without a stable period: the real delays, doubling from 5 s.
  for (int i = 0; i < 6; ++i) {
    connected();
    dropped();
    EXPECT_TRUE(s.autoReconnectPending());
    EXPECT_EQ(s.autoReconnectAttempt(), i + 1);
  }
  auto scheduled = all(QStringLiteral("connection_auto_reconnect"));
  ASSERT_EQ(scheduled.size(), 6u);
  const qint64 delays[] = {5000, 10000, 20000, 40000, 80000, 160000};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(scheduled[i].fields["delay_ms"], delays[i]) << i;
    EXPECT_EQ(scheduled[i].fields["attempt"], i + 1);
    EXPECT_EQ(scheduled[i].fields["max_attempts"], 6);
    EXPECT_EQ(scheduled[i].fields["server"], "nl-amsterdam");
    EXPECT_EQ(scheduled[i].level, "info");
  }
  EXPECT_TRUE(logged(QStringLiteral("auto-reconnect attempt 6/6 in 160000ms")));

  // The seventh drop reports exhaustion and schedules nothing.
  connected();
  dropped();
  const auto* exhausted = telemetry->find(QStringLiteral("connection_auto_reconnect_exhausted"));
  ASSERT_TRUE(exhausted);
  EXPECT_EQ(exhausted->message, "Auto-reconnect exhausted after 6 attempts");
  EXPECT_EQ(exhausted->level, "error");
  EXPECT_EQ(exhausted->fields["attempt"], 6);
  EXPECT_EQ(exhausted->fields["max_attempts"], 6);
  EXPECT_FALSE(s.autoReconnectPending());
  EXPECT_EQ(s.autoReconnectAttempt(), 0);
  EXPECT_EQ(all(QStringLiteral("connection_auto_reconnect")).size(), 6u);
  EXPECT_TRUE(logged(QStringLiteral("auto-reconnect exhausted after 6 attempts")));
  // The engine's error is what the user sees.
  pump(10ms);
  EXPECT_EQ(s.errorMessageText(), "VPN stopped unexpectedly.");

  // The counter was reset: the next drop waits 5 s again.
  connected();
  dropped();
  scheduled = all(QStringLiteral("connection_auto_reconnect"));
  ASSERT_EQ(scheduled.size(), 7u);
  EXPECT_EQ(scheduled.back().fields["delay_ms"], 5000);
}

TEST_F(RecoveryTest, StablePeriodResetsTheCounterOnlyWhileConnected) {
  timing.autoReconnectStablePeriod = 40ms;
  auto& s = init();
  connected();
  dropped();
  EXPECT_EQ(s.autoReconnectAttempt(), 1);
  // Back up, and down again before the stable period ends: the next delay doubles.
  connected();
  dropped();
  EXPECT_EQ(s.autoReconnectAttempt(), 2);
  pump(80ms);  // the stable timer of the short connection fires while disconnected
  EXPECT_EQ(s.autoReconnectAttempt(), 2);
  EXPECT_FALSE(logged(QStringLiteral("auto-reconnect stable — resetting attempt counter")));
  // Up for longer than the stable period: the counter starts over.
  connected();
  pump(80ms);
  EXPECT_EQ(s.autoReconnectAttempt(), 0);
  EXPECT_TRUE(logged(QStringLiteral("auto-reconnect stable — resetting attempt counter")));
  dropped();
  EXPECT_EQ(all(QStringLiteral("connection_auto_reconnect")).back().fields["delay_ms"], 5000);
}

TEST_F(RecoveryTest, DropsThatScheduleNothing) {
  struct Case {
    const char* name;
    std::function<void(RecoveryTest&)> before;
    int previousCode;
  } cases[] = {
      {"not enrolled", [](RecoveryTest& t) { t.prefs->remove(QStringLiteral("subscription_url")); }, 2},
      {"stopped while connecting", [](RecoveryTest&) {}, 1},
  };
  for (const auto& c : cases) {
    SetUp();
    c.before(*this);
    auto& s = init();
    if (c.previousCode == 2) connected();
    else engine(QStringLiteral("Starting"), 1);
    dropped();
    EXPECT_FALSE(s.autoReconnectPending()) << c.name;
    EXPECT_EQ(telemetry->count(QStringLiteral("connection_auto_reconnect")), 0) << c.name;
    TearDown();
  }
}

TEST_F(RecoveryTest, UserDisconnectCancelsAnArmedReconnect) {
  timing.autoReconnectBaseDelay = 30ms;
  auto& s = init();
  connected();
  dropped();
  ASSERT_TRUE(s.autoReconnectPending());
  backend->calls.clear();
  kiv::waitBlocking(s.disconnect());
  EXPECT_FALSE(s.autoReconnectPending());
  EXPECT_EQ(s.autoReconnectAttempt(), 0);
  pump(100ms);  // well past the delay
  EXPECT_FALSE(backend->calls.join(' ').contains(QStringLiteral("startVPN"))) << backend->calls.join(' ').toStdString();
  EXPECT_EQ(s.statusCode(), 0);
}

TEST_F(RecoveryTest, ReconnectTimerRunsConnectAndKeepsTheCounter) {
  timing.autoReconnectBaseDelay = 20ms;
  timing.autoReconnectStablePeriod = 60ms;
  auto& s = init();
  backend->emitStartedOnStart = true;
  connected();
  dropped();
  ASSERT_TRUE(s.autoReconnectPending());
  for (int i = 0; i < 200 && !s.isConnected(); ++i) pump(5ms);
  EXPECT_TRUE(s.isConnected());
  EXPECT_TRUE(logged(QStringLiteral("auto-reconnect firing — attempt 1")));
  EXPECT_FALSE(s.autoReconnectPending());
  EXPECT_EQ(s.autoReconnectAttempt(), 1);  // a reconnect keeps the counter; the stable period resets it
  pump(120ms);
  EXPECT_EQ(s.autoReconnectAttempt(), 0);
}

TEST_F(RecoveryTest, ConfirmedStallRestartsTheTunnel) {
  setProbeFailing(true);
  auto& s = init();
  backend->emitStartedOnStart = true;
  connected();
  advance(20000);
  QStringList labels;
  QObject::connect(&s, &VpnState::connectionChanged, &s, [&] {
    if (labels.isEmpty() || labels.back() != s.connectButtonView().label) labels << s.connectButtonView().label;
  });
  kiv::waitBlocking(VpnStateTestAccess::confirmStall(s, QStringLiteral("traffic_counters")));
  setProbeFailing(false);
  EXPECT_EQ(backend->stopCount, 1);
  EXPECT_EQ(std::count_if(backend->calls.begin(), backend->calls.end(),
                          [](const QString& c) { return c.startsWith(QLatin1String("startVPN")); }),
            1);
  pump(20ms);
  EXPECT_TRUE(s.isConnected());
  EXPECT_FALSE(s.isSwitching());
  EXPECT_FALSE(s.stallCheckRunning());
  EXPECT_FALSE(s.hasError());
  EXPECT_EQ(s.stallRecoveryCount(), 1);
  // The stop the restart caused is not a drop.
  EXPECT_EQ(telemetry->count(QStringLiteral("connection_auto_reconnect")), 0);
  EXPECT_FALSE(s.autoReconnectPending());
  const auto* done = telemetry->find(QStringLiteral("tunnel_stall_recovery_completed"));
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->metrics.contains("duration_ms"));
  EXPECT_TRUE(labels.contains(QStringLiteral("Switching..."))) << labels.join(QStringLiteral(" | ")).toStdString();
  // A second stall within the spacing is not checked.
  kiv::waitBlocking(VpnStateTestAccess::confirmStall(s, QStringLiteral("traffic_counters")));
  EXPECT_EQ(telemetry->count(QStringLiteral("tunnel_stall_suspected")), 1);
}

TEST_F(RecoveryTest, FailedRestartIsReportedAndLeavesTheTunnelDown) {
  setProbeFailing(true);
  auto& s = init();
  connected();
  advance(20000);
  backend->startResult = false;
  kiv::waitBlocking(VpnStateTestAccess::confirmStall(s, QStringLiteral("stream_errors")));
  setProbeFailing(false);
  const auto* failed = telemetry->find(QStringLiteral("tunnel_stall_recovery_failed"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->level, "error");
  EXPECT_EQ(failed->fields["cause"], "Exception: Failed to start VPN tunnel");
  EXPECT_EQ(failed->fields["trigger"], "stream_errors");
  EXPECT_EQ(s.statusCode(), 0);
  EXPECT_EQ(s.errorMessageText(), "Could not start the VPN. Try again; if it keeps failing, send a diagnostics report.");
  EXPECT_FALSE(s.isSwitching());
  EXPECT_FALSE(s.stallCheckRunning());
}

TEST_F(RecoveryTest, DisposeCancelsEveryRecoveryTimer) {
  timing.autoReconnectBaseDelay = 20ms;
  timing.postConnectRefreshDelay = 20ms;
  auto& s = init();
  connected();
  dropped();
  ASSERT_TRUE(s.autoReconnectPending());
  s.dispose();
  pump(60ms);
  EXPECT_FALSE(backend->calls.join(' ').contains(QStringLiteral("startVPN")));
  EXPECT_TRUE(panel->fetched.isEmpty());
}
