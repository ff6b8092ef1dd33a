// Automatic recovery of the state object against a fake engine side: speed parsing, the
// stream-failure test, the back-off schedule, both stall observers, the confirmation probe
// (the local panel's /generate_204), the resume check and the post-connect refresh.
#include <QCoro/QCoroTask>
#include <QSignalSpy>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <cmath>
#include <limits>

#include "fakes.h"
#include "vpn_state_test_access.h"
#include "engines/egress_probe.h"
#include "state/vpn_state.h"
#include "support/local_panel.h"

using namespace kiv;
using namespace kiv::test;

namespace {

const QString kAccountUrl = QStringLiteral("https://panel.kiv.test:9443/subs/k7f3a9d2e41b8c60/config.json");
const QString kStreamFailure =
    QStringLiteral("ERROR[0042] [1873254 0ms] outbound/vless[proxy]: open connection to 93.184.216.34:443: i/o timeout");

Json subscriptionFixture() {
  QFile f(QStringLiteral(KIV_CONFIG_FIXTURES "/subscription_v1.json"));
  EXPECT_TRUE(f.open(QIODevice::ReadOnly));
  return parseJson(f.readAll()).value_or(Json::object());
}

class RecoveryTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    panel = new LocalPanel();
    ASSERT_TRUE(panel->start()) << panel->lastError().toStdString();
  }
  static void TearDownTestSuite() {
    delete panel;
    panel = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(panel && panel->isRunning());
    setProbeFailing(false);
    telemetry = std::make_shared<FakeTelemetry>();
    installTelemetry(telemetry);
    prefs = std::make_shared<Preferences>(dir.filePath(QStringLiteral("prefs%1.ini").arg(++profiles)));
    prefs->setString(QStringLiteral("subscription_url"), kAccountUrl);
    prefs->setBool(QStringLiteral("privacy_disclosure_v1"), true);
    backend = std::make_shared<FakeBackend>();
    fakePanel = std::make_shared<FakePanel>();
    fakePanel->config = subscriptionFixture();
    diagnostics = std::make_shared<FakeDiagnostics>();
    timing.lastErrorDelay = 1ms;
    timing.debugTailDelay = 1ms;
    timing.autoLatencyDelay = 1ms;
    timing.disconnectConfirmLimit = 50ms;
    timing.stallRecoveryDelayBase = 5ms;
    timing.stallRecoveryDelayJitter = 10ms;
    timing.probeConnectTimeout = 2000ms;
    timing.probeRequestTimeout = 2000ms;
    timing.probeResponseTimeout = 2000ms;
  }
  void TearDown() override {
    if (state) state->dispose();
    pump();
    state.reset();
    installTelemetry(nullptr);
  }

  VpnState& init() {
    VpnStateDeps deps;
    deps.backend = backend;
    deps.panel = fakePanel;
    deps.diagnostics = diagnostics;
    auto p = prefs;
    deps.preferences = [p] { return p; };
    deps.defaultSubscriptionUrl = kDefaultUrl;
    deps.now = [this] { return clock; };
    deps.egressProbeUrl = probeUrl.isEmpty() ? QUrl(panel->url(QStringLiteral("/generate_204"))) : QUrl(probeUrl);
    deps.egressProbeTrust = QSslCertificate::fromPath(LocalPanel::caPath());
    state = std::make_unique<VpnState>(std::move(deps));
    state->setTiming(timing);
    kiv::waitBlocking(state->init());
    fakePanel->fetched.clear();
    return *state;
  }

  static void setProbeFailing(bool fail) {
    const auto reply = panel->admin("POST", QStringLiteral("/admin/probe"), QJsonDocument(QJsonObject{{"fail", fail}}));
    ASSERT_TRUE(reply.ok()) << reply.error.toStdString();
  }

  void engine(const QString& status, int code) {
    backend->engineStatus = status;
    emit backend->statusChanged({{QStringLiteral("status"), status}, {QStringLiteral("statusCode"), code}});
    pump();
  }
  void connected() { engine(QStringLiteral("Started"), 2); }
  void dropped() { engine(QStringLiteral("Stopped"), 0); }
  void advance(qint64 ms) { clock = clock.addMSecs(ms); }
  void traffic(const QVariant& up, const QVariant& down) {
    emit backend->trafficUpdate({{QStringLiteral("uplinkSpeed"), up}, {QStringLiteral("downlinkSpeed"), down}});
  }
  void logLine(const QString& text) {
    emit backend->logMessage({{QStringLiteral("type"), QStringLiteral("stderr")}, {QStringLiteral("message"), text}});
  }
  // Waits until no stall check runs any more (the probe is a real HTTPS exchange).
  void settle() {
    for (int i = 0; i < 1000 && state->stallCheckRunning(); ++i) pump(5ms);
    ASSERT_FALSE(state->stallCheckRunning());
  }
  std::vector<RecordedEvent> all(const QString& name) const {
    std::vector<RecordedEvent> out;
    for (const auto& e : telemetry->events)
      if (e.event == name) out.push_back(e);
    return out;
  }
  bool logged(const QString& message) const { return telemetry->logs.contains(QStringLiteral("vpn_state: ") + message); }

  static LocalPanel* panel;
  QTemporaryDir dir;
  int profiles = 0;
  QDateTime clock = QDateTime(QDate(2026, 12, 15), QTime(9, 0));
  VpnStateTiming timing;
  QString probeUrl;
  std::shared_ptr<FakeTelemetry> telemetry;
  std::shared_ptr<Preferences> prefs;
  std::shared_ptr<FakeBackend> backend;
  std::shared_ptr<FakePanel> fakePanel;
  std::shared_ptr<FakeDiagnostics> diagnostics;
  std::unique_ptr<VpnState> state;
};

LocalPanel* RecoveryTest::panel = nullptr;

}  // namespace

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
    ASSERT_TRUE(panel->clearFaults());
    setProbeFailing(c.failSwitch);
    if (!c.faultKind.isEmpty()) ASSERT_TRUE(panel->setFault(QStringLiteral("/generate_204"), c.faultKind, c.faultValue, 1));
    EgressProbeRequest request;
    request.url = QUrl(panel->url(QStringLiteral("/generate_204")));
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
  ASSERT_TRUE(panel->clearFaults());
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
  EXPECT_TRUE(fakePanel->fetched.isEmpty());
}

// ---------------------------------------------------------------------------------------------
// stall observers

TEST_F(RecoveryTest, TrafficStallNeedsEightSecondsOfUploadOnlyAfterTheGracePeriod) {
  auto& s = init();
  connected();
  struct Step {
    qint64 advanceMs;
    QVariant up, down;
    bool suspected;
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
  EXPECT_EQ(suspected->metrics["suspected_for_ms"], 8000);
  EXPECT_EQ(suspected->level, "warning");
  EXPECT_TRUE(logged(QStringLiteral("in-tunnel stall suspected after 8000ms of upload-only traffic; probing egress")));
  // While the check runs further updates start nothing new.
  advance(1000);
  traffic(1, 0);
  EXPECT_EQ(telemetry->count(QStringLiteral("tunnel_stall_suspected")), 1);
  settle();
  // The probe answered 204: a false positive, nothing restarts.
  const auto* falsePositive = telemetry->find(QStringLiteral("tunnel_stall_false_positive"));
  ASSERT_TRUE(falsePositive);
  EXPECT_EQ(falsePositive->fields["trigger"], "traffic_counters");
  EXPECT_FALSE(s.stallSuspectedSince());
  EXPECT_EQ(backend->stopCount, 0);
  EXPECT_EQ(s.statusCode(), 2);
  EXPECT_EQ(s.stallRecoveryCount(), 0);
}

TEST_F(RecoveryTest, TrafficIsIgnoredUnlessConnected) {
  auto& s = init();
  engine(QStringLiteral("Starting"), 1);
  advance(60000);
  traffic(1, 0);
  EXPECT_FALSE(s.stallSuspectedSince());
  connected();
  advance(20000);
  traffic(1, 0);
  EXPECT_TRUE(s.stallSuspectedSince());
  // Reasserting is not connected: the suspicion is dropped.
  emit backend->statusChanged({{"status", "Connected"}, {"statusCode", 2}, {"isReasserting", true}});
  pump();
  traffic(1, 0);
  EXPECT_FALSE(s.stallSuspectedSince());
  EXPECT_EQ(telemetry->count(QStringLiteral("tunnel_stall_suspected")), 0);
}

TEST_F(RecoveryTest, StreamFailureBursts) {
  struct Case {
    const char* name;
    int lines;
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
    advance(15000);
    for (int i = 0; i < c.lines; ++i) {
      if (i) advance(c.spacingMs);
      logLine(kStreamFailure);
      logLine(QStringLiteral("INFO[0042] inbound/tun[tun-in]: inbound connection to 1.1.1.1:53"));
    }
    EXPECT_EQ(telemetry->count(QStringLiteral("tunnel_stall_suspected")), c.check ? 1 : 0) << c.name;
    if (c.check) EXPECT_EQ(telemetry->find(QStringLiteral("tunnel_stall_suspected"))->fields["trigger"], "stream_errors");
    settle();
    TearDown();
  }
}

TEST_F(RecoveryTest, StreamFailuresCountOnlyAfterTheGracePeriodAndWhileConnected) {
  auto& s = init();
  connected();
  advance(10000);
  for (int i = 0; i < 6; ++i) logLine(kStreamFailure);  // within 15 s of connecting
  EXPECT_EQ(telemetry->count(QStringLiteral("tunnel_stall_suspected")), 0);
  advance(6000);
  // The message may also come under "fields".
  for (int i = 0; i < 5; ++i)
    emit backend->logMessage({{"level", "error"}, {"fields", QVariantMap{{"message", kStreamFailure}}}});
  EXPECT_EQ(telemetry->count(QStringLiteral("tunnel_stall_suspected")), 0);
  // A line without a message or with another message changes nothing.
  emit backend->logMessage({{"level", "error"}});
  logLine(QStringLiteral("open connection to x: context canceled"));
  logLine(kStreamFailure);
  EXPECT_EQ(telemetry->count(QStringLiteral("tunnel_stall_suspected")), 1);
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

TEST_F(RecoveryTest, FailedProbeConfirmsTheStall) {
  struct Case {
    const char* name;
    bool panelFails;
    QString url;  // empty: the panel's /generate_204
    QString cause;
  } cases[] = {
      {"probe answers 500", true, {}, QStringLiteral("Exception: Unexpected HTTP status 500")},
      {"probe unreachable", false, QStringLiteral("https://127.0.0.1:1/generate_204"), QStringLiteral("SocketException: ")},
  };
  for (const auto& c : cases) {
    SetUp();
    setProbeFailing(c.panelFails);
    probeUrl = c.url;
    timing.stallRecoveryDelayBase = 2000ms;  // long enough to look at the waiting recovery
    auto& s = init();
    connected();
    advance(20000);
    spawn(VpnStateTestAccess::confirmStall(s, QStringLiteral("app_resume")));
    for (int i = 0; i < 400 && !telemetry->find(QStringLiteral("tunnel_stall_recovery_started")); ++i) pump(5ms);
    const auto* confirmed = telemetry->find(QStringLiteral("tunnel_stall_confirmed"));
    ASSERT_TRUE(confirmed) << c.name;
    EXPECT_EQ(confirmed->level, "error");
    EXPECT_TRUE(jsonString(confirmed->fields, "cause").startsWith(c.cause)) << jsonString(confirmed->fields, "cause").toStdString();
    EXPECT_EQ(confirmed->fields["trigger"], "app_resume");
    // The captured report carries the fixed message.
    bool captured = false;
    for (const auto& e : all(QStringLiteral("tunnel_stall_confirmed")))
      captured |= e.message == QLatin1String("Tunnel alive but egress dead");
    EXPECT_TRUE(captured) << c.name;
    const auto* started = telemetry->find(QStringLiteral("tunnel_stall_recovery_started"));
    ASSERT_TRUE(started) << c.name;
    EXPECT_EQ(started->metrics["recovery_count"], 1);
    EXPECT_GE(started->metrics["delay_ms"].get<qint64>(), 2000);
    EXPECT_LT(started->metrics["delay_ms"].get<qint64>(), 2010);
    EXPECT_TRUE(s.stallCheckRunning());
    EXPECT_TRUE(s.lastStallRecoveryAt());
    // The user disconnects while the recovery waits: nothing restarts.
    kiv::waitBlocking(s.disconnect());
    for (int i = 0; i < 600 && s.stallCheckRunning(); ++i) pump(5ms);
    EXPECT_FALSE(s.stallCheckRunning());
    EXPECT_TRUE(logged(QStringLiteral("stall recovery canceled: selection or user intent changed"))) << c.name;
    EXPECT_FALSE(backend->calls.join(' ').contains(QStringLiteral("startVPN")));
    EXPECT_EQ(s.statusCode(), 0);
    EXPECT_FALSE(s.isSwitching());
    TearDown();
  }
}

TEST_F(RecoveryTest, RecoveryWaitEndsWithoutRestartWhenTheTunnelWentDown) {
  setProbeFailing(true);
  timing.stallRecoveryDelayBase = 100ms;
  auto& s = init();
  connected();
  advance(20000);
  spawn(VpnStateTestAccess::confirmStall(s, QStringLiteral("stream_errors")));
  for (int i = 0; i < 400 && !telemetry->find(QStringLiteral("tunnel_stall_recovery_started")); ++i) pump(5ms);
  ASSERT_TRUE(telemetry->find(QStringLiteral("tunnel_stall_recovery_started")));
  dropped();
  settle();
  EXPECT_TRUE(logged(QStringLiteral("stall recovery unnecessary: tunnel already down")));
  EXPECT_EQ(backend->stopCount, 0);
  // The drop itself was unexpected: it goes the auto-reconnect way.
  EXPECT_TRUE(s.autoReconnectPending());
}

TEST_F(RecoveryTest, ChecksAreRefusedWhileBusyAndSpacedAfterARecovery) {
  auto& s = init();
  const auto checks = [&] { return telemetry->count(QStringLiteral("tunnel_stall_suspected")); };
  const auto tryCheck = [&] {
    kiv::waitBlocking(VpnStateTestAccess::confirmStall(s, QStringLiteral("traffic_counters")));
  };
  tryCheck();  // not connected
  EXPECT_EQ(checks(), 0);
  connected();
  advance(20000);
  VpnStateTestAccess::setLastStallRecoveryAt(s, clock.addSecs(-60));
  tryCheck();  // a recovery 60 s ago
  EXPECT_EQ(checks(), 0);
  VpnStateTestAccess::setLastStallRecoveryAt(s, clock.addSecs(-90));
  tryCheck();  // 90 s ago: checked again
  EXPECT_EQ(checks(), 1);
  EXPECT_TRUE(telemetry->find(QStringLiteral("tunnel_stall_false_positive")));
  EXPECT_FALSE(s.stallCheckRunning());
}

TEST_F(RecoveryTest, ResumeCheckWaitsForTheGracePeriod) {
  auto& s = init();
  kiv::waitBlocking(s.verifyTunnelOnResume());  // not connected
  connected();
  advance(10000);
  kiv::waitBlocking(s.verifyTunnelOnResume());
  EXPECT_EQ(telemetry->count(QStringLiteral("tunnel_stall_suspected")), 0);
  advance(10000);
  kiv::waitBlocking(s.verifyTunnelOnResume());
  ASSERT_EQ(telemetry->count(QStringLiteral("tunnel_stall_suspected")), 1);
  EXPECT_EQ(telemetry->find(QStringLiteral("tunnel_stall_suspected"))->fields["trigger"], "app_resume");
  EXPECT_EQ(telemetry->find(QStringLiteral("tunnel_stall_suspected"))->metrics["suspected_for_ms"], 0);
  EXPECT_TRUE(telemetry->find(QStringLiteral("tunnel_stall_false_positive")));
}

// ---------------------------------------------------------------------------------------------
// post-connect refresh

TEST_F(RecoveryTest, OnePostConnectRefreshPerConnectedPeriod) {
  timing.postConnectRefreshDelay = 10ms;
  init();
  connected();
  connected();  // a second "connected" in the same period
  pump(60ms);
  EXPECT_EQ(fakePanel->fetched.count(kAccountUrl), 1);
  const auto* refresh = telemetry->find(QStringLiteral("subscription_refresh_after_connect"));
  ASSERT_TRUE(refresh);
  EXPECT_EQ(refresh->fields["outcome"], "live");
  EXPECT_EQ(refresh->level, "info");
  EXPECT_TRUE(refresh->metrics.contains("duration_ms"));
  // A live document also refreshes the offered methods (from the version 2 document).
  EXPECT_EQ(fakePanel->fetched.size(), 2);
  // After a drop and a reconnection: another one.
  dropped();
  connected();
  pump(60ms);
  EXPECT_EQ(fakePanel->fetched.count(kAccountUrl), 2);
}

TEST_F(RecoveryTest, PostConnectRefreshOutcomes) {
  struct Case {
    const char* name;
    bool enrolled;
    std::optional<Json> document;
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
    if (!c.enrolled) prefs->remove(QStringLiteral("subscription_url"));
    init();
    fakePanel->config = c.document;
    connected();
    pump(60ms);
    if (!c.event) {
      EXPECT_TRUE(fakePanel->fetched.isEmpty()) << c.name;
      TearDown();
      continue;
    }
    EXPECT_EQ(fakePanel->fetched, QStringList{kAccountUrl}) << c.name;  // no methods refresh either
    const auto* e = telemetry->find(QString::fromLatin1(c.event));
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e->level, c.level) << c.name;
    if (c.outcome) EXPECT_EQ(e->fields["outcome"], c.outcome);
    else EXPECT_EQ(e->fields["cause"], "Exception: Failed to fetch subscription: 404");
    TearDown();
  }
}
