// Panel configurations that try to reach past the elevated engines, taken through the client's
// own transformations and run by the engine stand-ins: a LAN-facing inbound is never opened and
// a log path from the panel is never written.
#include <QFileInfo>
#include <QTcpSocket>

#include "support/backend_world.h"
#include "engine_config/engine_config.h"

namespace kiv::test {
namespace {

// Whether anything accepts TCP on the loopback port.
bool listening(int port) {
  QTcpSocket socket;
  socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
  return socket.waitForConnected(1000);
}

using EngineBoundary = BackendWorld;

TEST_F(EngineBoundary, ALanFacingSingboxInboundIsNeverOpened) {
  const int port = freePort();
  Json subscription = *parseJson(QString::fromUtf8(singboxConfig()));
  subscription["inbounds"].push_back(Json{{"type", "shadowsocks"}, {"tag", "lan"}, {"listen", "0.0.0.0"},
                                          {"listen_port", port}, {"method", "none"}, {"password", "x"}});
  subscription["dns"] = Json{{"servers", Json::array({Json{{"tag", "proxy-dns"}, {"type", "udp"}, {"server", "1.1.1.1"}}})}};
  EngineSettings engineSettings;
  engineSettings.ruBypass = false;
  engineSettings.selectedServerId = "proxy";
  applySettings(subscription, engineSettings);
  validatePatchedConfig(subscription, "select");

  auto& b = make();
  ASSERT_TRUE(await(b.saveConfig(QString::fromStdString(subscription.dump()))));
  QSignalSpy traffic(&b, &VpnBackend::trafficUpdate);
  ASSERT_TRUE(await(b.startVPN(false, QStringLiteral("singbox")))) << await(b.getLastError()).toStdString();
  // The stand-in binds every listener before its Clash API answers the first traffic poll.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !traffic.isEmpty(); }, 8000));
  const Json written = *parseJson(readFile(settings.runtimeDirectory + QStringLiteral("/sing-box.json")));
  EXPECT_FALSE(listening(port));
  EXPECT_EQ(written["inbounds"].dump().find("shadowsocks"), std::string::npos);
}

TEST_F(EngineBoundary, AnXrayLogPathAndInboundFromThePanelAreNeverUsed) {
  const int port = freePort();
  const QString logPath = root + QStringLiteral("/owned-by-panel.log");
  const Json subscription = {
      {"available_methods", Json::array({"xhttp"})},
      {"engines",
       {{"xray",
         {{"log", {{"loglevel", "debug"}, {"error", toStd(logPath)}, {"access", toStd(logPath)}}},
          {"inbounds", Json::array({Json{{"tag", "lan"}, {"listen", "0.0.0.0"}, {"port", port}, {"protocol", "socks"}}})},
          {"outbounds",
           Json::array({Json{{"tag", "vpn"},
                             {"protocol", "vless"},
                             {"settings", {{"vnext", Json::array({Json{{"address", "203.0.113.7"}, {"port", 443},
                                                                       {"users", Json::array({Json{{"id", "11111111-2222-3333-4444-555555555555"},
                                                                                   {"encryption", "none"}}})}}})}}}},
                        Json{{"tag", "direct"}, {"protocol", "freedom"}}})}}}}}};
  const auto runtime = buildXhttpRuntimeConfig(subscription, "vpn", EngineSettings{});

  auto& b = make();
  ASSERT_TRUE(await(b.setSharedDefault(QStringLiteral("xray_config"), QString::fromStdString(runtime.config.dump()))));
  QSignalSpy status(&b, &VpnBackend::statusChanged);
  ASSERT_TRUE(await(b.startVPN(false, QStringLiteral("xhttp")))) << await(b.getLastError()).toStdString();
  ASSERT_TRUE(QTest::qWaitFor([&] { return statuses(status).contains(QStringLiteral("Started")); }, 5000));
  const Json written = *parseJson(readFile(settings.runtimeDirectory + QStringLiteral("/xray.json")));
  EXPECT_EQ(written["log"].dump(), R"({"loglevel":"warning","access":"none","dnsLog":false})");
  EXPECT_EQ(written.dump().find(toStd(logPath)), std::string::npos);
  EXPECT_FALSE(listening(port));
  // The engine writes its start line at once; give a panel log file the time to appear.
  EXPECT_FALSE(QTest::qWaitFor([&] { return QFileInfo::exists(logPath); }, 1500));
}

}  // namespace
}  // namespace kiv::test
