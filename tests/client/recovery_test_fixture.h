// The state object with a fake engine side and a local panel, for the recovery tests: timing
// shortened, the panel's /generate_204 as the confirmation probe.
#pragma once

#include <QCoro/QCoroTask>
#include <QSignalSpy>
#include <QFile>
#include <gtest/gtest.h>
#include <cmath>
#include <limits>

#include "vpn_state_test_access.h"
#include "engines/egress_probe.h"
#include "state/vpn_state.h"
#include "support/local_panel.h"
#include "support/state_world.h"

using namespace kiv;
using namespace kiv::test;

namespace {

// Drives a VpnState through faked engine events and a clock the test moves by hand, while a
// LocalPanel answers the egress probe over HTTPS. The suite starts one panel that its tests share;
// SetUp clears the panel's probe failure, renews the world and shortens the timings. A test then
// calls init(), which fixes the probe address and starts the state, before it sends engine
// statuses, traffic or log lines. settle() waits for a running stall check to end.
const QString kStreamFailure =
    QStringLiteral("ERROR[0042] [1873254 0ms] outbound/vless[proxy]: open connection to 93.184.216.34:443: i/o timeout");

Json subscriptionFixture() {
  QFile f(QStringLiteral(KIV_CONFIG_FIXTURES "/subscription_v1.json"));
  EXPECT_TRUE(f.open(QIODevice::ReadOnly));
  return parseJson(f.readAll()).value_or(Json::object());
}

class RecoveryTest : public ::testing::Test, public StateWorld {
 public:
  static void SetUpTestSuite() {
    localPanel = new LocalPanel();
    ASSERT_TRUE(localPanel->start()) << localPanel->lastError().toStdString();
  }
  static void TearDownTestSuite() {
    delete localPanel;
    localPanel = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(localPanel && localPanel->isRunning());
    // The panel outlives a single test, so a probe failure switched on by the test before would
    // still be in force here.
    setProbeFailing(false);
    renew();
    enroll();
    panel->config = subscriptionFixture();
    // The callback reads the member at each call, so advance() takes effect without installing it
    // again.
    now = [this] { return clock; };
    // Start from the defaults, so that just the delays set below differ from them.
    timing = VpnStateTiming{};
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
    // Dispose first and pump next, so that work already queued runs while the object still exists.
    if (state) state->dispose();
    pump();
    state.reset();
  }

  VpnState& init() {
    egressProbeUrl = probeUrl.isEmpty() ? QUrl(localPanel->url(QStringLiteral("/generate_204"))) : QUrl(probeUrl);
    egressProbeTrust = QSslCertificate::fromPath(LocalPanel::caPath());
    start();
    // Forget what the start itself fetched; a test then sees the fetches made after init().
    panel->fetched.clear();
    return *state;
  }

  static void setProbeFailing(bool fail) {
    const auto reply = localPanel->admin("POST", QStringLiteral("/admin/probe"), QJsonDocument(QJsonObject{{"fail", fail}}));
    ASSERT_TRUE(reply.ok()) << reply.error.toStdString();
  }

  void engine(const QString& status, int code) {
    // The stored status changes before the signal, so code that asks the backend while handling it
    // finds the same value.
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
    // At most 1000 rounds of 5 ms, about five seconds; a check that never ends fails the assertion
    // instead of hanging the test.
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

  static LocalPanel* localPanel;
  QDateTime clock = QDateTime(QDate(2026, 12, 15), QTime(9, 0));
  QString probeUrl;
};

LocalPanel* RecoveryTest::localPanel = nullptr;

}  // namespace
