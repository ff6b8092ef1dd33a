#include <QTcpServer>
#include <QTcpSocket>

#include "telemetry/diagnostics_service.h"
#include "telemetry/disconnect_reason.h"
#include "telemetry_fixture.h"

using namespace kiv;
using namespace kiv::test;

namespace {

class DiagnosticsTest : public TelemetryTest {
 protected:
  DiagnosticsSettings diagSettings() {
    DiagnosticsSettings s;
    const QString prefsFile = dir.path() + QStringLiteral("/prefs.ini");
    s.preferences = [prefsFile] { return std::make_shared<Preferences>(prefsFile); };
    s.now = [this] { return now; };
    s.testTimeout = std::chrono::seconds(5);
    return s;
  }
  QDateTime now = QDateTime(QDate(2025, 1, 31), QTime(8, 15, 2, 123), Qt::UTC);
};

// A port nothing listens on: bound once, then released.
quint16 closedPort() {
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost, 0);
  const quint16 port = probe.serverPort();
  probe.close();
  return port;
}

}  // namespace

TEST_F(DiagnosticsTest, MeasuresASessionAndStoresIt) {
  DiagnosticsService service(diagSettings());
  EXPECT_FALSE(QCoro::waitFor(service.onDisconnected("Stopped"))) << "nothing measured yet";

  service.onConnectStart("vless_reality", "wifi", "nl-amsterdam");
  now = now.addMSecs(1530);
  service.onConnected();
  EXPECT_EQ(service.connectTimeMs(), 1530);
  now = now.addMSecs(61999);
  EXPECT_EQ(service.sessionDurationS(), 61);
  const auto session = QCoro::waitFor(service.onDisconnected("network is unreachable"));
  ASSERT_TRUE(session);
  EXPECT_EQ(dumpJson(session->toJson()),
            R"({"timestamp":"2025-01-31T08:15:02.123Z","network_type":"wifi","method":"vless_reality","server":"nl-amsterdam",)"
            R"("connect_time_ms":1530,"session_duration_s":61,"disconnect_reason":"network is unreachable"})");
  EXPECT_EQ(service.connectTimeMs(), -1);
  EXPECT_EQ(service.sessionDurationS(), 0);
  EXPECT_FALSE(QCoro::waitFor(service.onDisconnected("again")));

  // A session that never came up, after a restarted attempt.
  service.onConnectStart("xhttp", "ethernet", "de-frankfurt");
  service.onConnectStart("xhttp", "ethernet", "fi-helsinki");
  now = now.addSecs(30);
  const auto failed = QCoro::waitFor(service.onDisconnected("timeout"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->connectTimeMs, -1);
  EXPECT_EQ(failed->sessionDurationS, 0);

  const auto history = service.getHistory();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].server, "fi-helsinki");
  EXPECT_EQ(history[1].server, "nl-amsterdam");
  EXPECT_EQ(history[1].connectTimeMs, 1530);
}

TEST_F(DiagnosticsTest, HistoryKeepsTheFiftyNewest) {
  DiagnosticsService service(diagSettings());
  for (int i = 0; i < 51; ++i) {
    service.onConnectStart("xhttp", "wifi", QStringLiteral("s%1").arg(i));
    QCoro::waitFor(service.onDisconnected("Stopped"));
  }
  const auto history = DiagnosticsService(diagSettings()).getHistory();
  ASSERT_EQ(history.size(), 50u);
  EXPECT_EQ(history.front().server, "s50");
  EXPECT_EQ(history.back().server, "s1");
}

TEST_F(DiagnosticsTest, UnreadableHistoryFailsAndSavingNeverThrows) {
  Preferences(dir.path() + "/prefs.ini").setStringList("session_history", {R"({"method":"xhttp"})"});
  EXPECT_THROW(DiagnosticsService(diagSettings()).getHistory(), KivError);

  auto s = diagSettings();
  s.preferences = []() -> std::shared_ptr<Preferences> { throw KivError::state("store locked"); };
  DiagnosticsService broken(s);
  broken.onConnectStart("xhttp", "wifi", "s");
  EXPECT_TRUE(QCoro::waitFor(broken.onDisconnected("Stopped")));
}

TEST_F(DiagnosticsTest, VlessTestConnectsOrReportsTheError) {
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
  auto s = diagSettings();
  s.vlessPort = server.serverPort();
  const auto ok = QCoro::waitFor(DiagnosticsService(s).testVless("127.0.0.1"));
  EXPECT_EQ(ok.method, "vless");
  EXPECT_TRUE(ok.success);
  EXPECT_GE(ok.latencyMs, 0);
  EXPECT_FALSE(ok.error);

  s.vlessPort = closedPort();
  const auto refused = QCoro::waitFor(DiagnosticsService(s).testVless("127.0.0.1"));
  EXPECT_FALSE(refused.success);
  EXPECT_GE(refused.latencyMs, 0);
  EXPECT_EQ(refused.error.value_or(""), "SocketException: Connection refused");
  EXPECT_EQ(dumpJson(refused.toJson()).left(37), R"({"method":"vless","success":false,"la)");
}

TEST_F(DiagnosticsTest, VkTurnTestCountsAnyHttpAnswerAsSuccess) {
  QTcpServer web;
  ASSERT_TRUE(web.listen(QHostAddress::LocalHost, 0));
  QObject::connect(&web, &QTcpServer::newConnection, &web, [&web] {
    QTcpSocket* c = web.nextPendingConnection();
    QObject::connect(c, &QTcpSocket::readyRead, c, [c] {
      c->readAll();
      c->write("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found");
      c->disconnectFromHost();
    });
  });
  auto s = diagSettings();
  s.vkAddress = QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(web.serverPort()));
  QTcpServer closed;
  s.vlessPort = closedPort();
  const auto report = QCoro::waitFor(DiagnosticsService(s).testAllMethods("127.0.0.1"));
  EXPECT_TRUE(report.vkturn.success);
  EXPECT_EQ(report.vkturn.method, "vkturn");
  EXPECT_FALSE(report.vless.success);
  const Json j = report.toJson();
  EXPECT_EQ(j.begin().key(), "vless");
  EXPECT_EQ(j["vkturn"]["success"], true);

  // A large answer is read away as it comes and still counts.
  QTcpServer big;
  ASSERT_TRUE(big.listen(QHostAddress::LocalHost, 0));
  QObject::connect(&big, &QTcpServer::newConnection, &big, [&big] {
    QTcpSocket* c = big.nextPendingConnection();
    QObject::connect(c, &QTcpSocket::readyRead, c, [c] {
      c->readAll();
      const QByteArray body(32 * 1024 * 1024, 'x');
      c->write("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n");
      c->write(body);
      c->disconnectFromHost();
    });
  });
  s.vkAddress = QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(big.serverPort()));
  const auto large = QCoro::waitFor(DiagnosticsService(s).testVkTurn());
  EXPECT_TRUE(large.success) << large.error.value_or("").toStdString();

  s.vkAddress = QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(closedPort()));
  const auto down = QCoro::waitFor(DiagnosticsService(s).testVkTurn());
  EXPECT_FALSE(down.success);
  EXPECT_TRUE(down.error && !down.error->isEmpty());
}

TEST(DisconnectReasonClassify, RulesApplyInOrder) {
  const std::vector<std::pair<const char*, DisconnectReason>> cases = {
      {"Network changed, timeout waiting", DisconnectReason::networkChange},
      {"NETWORK down", DisconnectReason::networkChange},
      {"User Initiated", DisconnectReason::userInitiated},
      {"internal error: crash", DisconnectReason::engineCrash},
      {"system: connection failed", DisconnectReason::timeout},
      {"idle timeout", DisconnectReason::systemStopped},
      {"context deadline exceeded", DisconnectReason::timeout},
      {"REALITY handshake rejected", DisconnectReason::realityFailed},
      {"tunnel frozen", DisconnectReason::dpiDetected},
      {"kill switch engaged", DisconnectReason::killSwitch},
      {"proxy is dead", DisconnectReason::proxyDied},
      {"turn relay dead", DisconnectReason::proxyDied},
      {"proxy", DisconnectReason::unknown},
      {"", DisconnectReason::unknown},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(classifyDisconnect(text), want) << text;
}

TEST(DisconnectReasonSummary, BlankValuesShowAsEmpty) {
  EXPECT_EQ(toSentryMessage(DisconnectReason::unknown, "resumed", "vless_reality", "  ", "wifi", "Stopped"),
            "VPN connection interrupted: unknown ne_error=(empty) raw=Stopped method=vless_reality network=wifi "
            "lifecycle=resumed");
  EXPECT_EQ(toSentryMessage(DisconnectReason::proxyDied, "unknown", "xhttp", " proxy dead ", "ethernet", ""),
            "VPN connection interrupted: proxyDied ne_error= proxy dead  raw=(empty) method=xhttp network=ethernet "
            "lifecycle=unknown");
}
