// The pure parts of the backend: the protection plan, guard replies, the relay's word check,
// the speed texts of the traffic bridge and the network-type rule.
#include <gtest/gtest.h>

#include "support/backend_world.h"
#include "core/errors.h"
#include "protection/windows_protection.h"

namespace kiv::test {
namespace {

const QString kProbe = QStringLiteral("probe.kiv.test");

QString errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const KivError& e) {
    return e.message();
  }
  return {};
}

Json parse(const QString& text) { return *parseJson(text); }

TEST(ProtectionPlan, SingboxFollowsSelectorAndAddsHealthInboundOnce) {
  const QString config = QString::fromUtf8(singboxConfig());
  auto plan = WindowsProtectionPlan::create(config, QStringLiteral("tok"), 4321, std::nullopt, false, kProbe);
  EXPECT_EQ(plan.serverAddress, QStringLiteral("203.0.113.7"));
  EXPECT_EQ(plan.serverPort, 443);
  // Planning the planned text again must replace, not duplicate, the health parts.
  plan = WindowsProtectionPlan::create(plan.configText, QStringLiteral("tok2"), 5555, std::nullopt, false, kProbe);
  const Json c = parse(plan.configText);
  int health = 0;
  for (const auto& i : c["inbounds"])
    if (i.value("tag", "") == "kiv-health") {
      ++health;
      EXPECT_EQ(i["listen_port"], 5555);
      EXPECT_EQ(i["users"][0]["password"], "tok2");
      EXPECT_EQ(i["users"][0]["username"], "kivhealth");
    }
  EXPECT_EQ(health, 1);
  EXPECT_EQ(c["inbounds"][0]["interface_name"], "Kiv B2B");
  EXPECT_EQ(c["inbounds"][0]["strict_route"], true);
  const Json& rules = c["route"]["rules"];
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0], Json::parse(R"({"inbound":["kiv-health"],"domain":["probe.kiv.test"],"port":[443],)"
                                  R"("network":"tcp","outbound":"proxy"})"));
  EXPECT_EQ(rules[1], Json::parse(R"({"inbound":["kiv-health"],"action":"reject"})"));
}

TEST(ProtectionPlan, XrayUsesStoredTagAndBlackholesTheRest) {
  const QString config = QStringLiteral(
      R"({"inbounds":[{"tag":"tun-in","protocol":"tun"}],"outbounds":[{"tag":"direct","protocol":"freedom"},)"
      R"({"tag":"vpn","protocol":"vless","settings":{"vnext":[{"address":"2001:db8::1","port":8443}]}}],)"
      R"("routing":{"rules":[{"type":"field","outboundTag":"direct","domain":["x"]}]}})");
  auto plan = WindowsProtectionPlan::create(config, QStringLiteral("t"), 7000, QStringLiteral("vpn"), true, kProbe);
  plan = WindowsProtectionPlan::create(plan.configText, QStringLiteral("t"), 7001, QStringLiteral("vpn"), true, kProbe);
  EXPECT_EQ(plan.serverAddress, QStringLiteral("2001:db8::1"));
  EXPECT_EQ(plan.serverPort, 8443);
  const Json c = parse(plan.configText);
  ASSERT_EQ(c["routing"]["rules"].size(), 3u);
  EXPECT_EQ(c["routing"]["rules"][0]["domain"][0], "full:probe.kiv.test");
  EXPECT_EQ(c["routing"]["rules"][0]["port"], "443");
  EXPECT_EQ(c["routing"]["rules"][0]["outboundTag"], "vpn");
  EXPECT_EQ(c["routing"]["rules"][1]["outboundTag"], "kiv-health-deny");
  EXPECT_EQ(c["outbounds"].back(), Json::parse(R"({"tag":"kiv-health-deny","protocol":"blackhole"})"));
  EXPECT_EQ(c["outbounds"].size(), 3u);
  EXPECT_EQ(c["inbounds"].size(), 2u);
  EXPECT_EQ(c["inbounds"][1]["port"], 7001);
}

TEST(ProtectionPlan, RefusesWhatTheGuardCannotPin) {
  const QString vless = QStringLiteral("Protection requires a selected VLESS outbound");
  const QString numeric = QStringLiteral("Protection requires a numeric VPN endpoint");
  const struct {
    const char* config;
    QString error;
  } cases[] = {
      {R"({"outbounds":[{"type":"selector","tag":"a","default":"b"},{"type":"selector","tag":"b","default":"a"}],)"
       R"("route":{"final":"a"}})", vless},
      {R"({"outbounds":[{"type":"vless","tag":"p","server":"vpn.example.com","server_port":443}],"route":{"final":"p"}})",
       numeric},
      {R"({"outbounds":[{"type":"vless","tag":"p","server":"10.0.0.1","server_port":70000}],"route":{"final":"p"}})",
       numeric},
      {R"({"outbounds":[{"type":"vless","tag":"p","server":"10.0.0.1","server_port":443}]})", vless},
      {R"({"outbounds":[{"type":"direct","tag":"p"}],"route":{"final":"p"}})", vless},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf([&] {
                WindowsProtectionPlan::create(QString::fromUtf8(c.config), QStringLiteral("t"), 1, std::nullopt, false, kProbe);
              }),
              c.error)
        << c.config;
  }
}

TEST(ProtectionSnapshot, PhasesFromGuardReplies) {
  const struct {
    const char* reply;
    VpnProtectionPhase phase;
  } cases[] = {
      {R"({"enabled":true,"enforced":false,"blocked":true,"error":0})", VpnProtectionPhase::unconfirmed},
      {R"({"enabled":false,"enforced":false,"blocked":false,"requiresAction":false})", VpnProtectionPhase::off},
      {R"({"enabled":true,"enforced":true,"blocked":true})", VpnProtectionPhase::blocked},
      {R"({"enabled":true,"enforced":true,"blocked":false})", VpnProtectionPhase::forwarding},
      {R"({"enabled":true,"enforced":true})", VpnProtectionPhase::unconfirmed},
      {R"({"enabled":false,"enforced":false,"requiresAction":true,"message":"act"})", VpnProtectionPhase::requiresAction},
      {R"({})", VpnProtectionPhase::unconfirmed},
  };
  for (const auto& c : cases)
    EXPECT_EQ(VpnProtectionSnapshot::fromMap(toVariant(Json::parse(c.reply)).toMap()).phase, c.phase) << c.reply;
}

TEST(GuardRelay, SeparatorsInWordsAreRefusedBeforeAnyProcess) {
  // No service listens in this state directory.
  QTemporaryDir guardRoot;
  qputenv("KIV_GUARD_ROOT", guardRoot.path().toUtf8());
  const GuardRelaySettings settings{QStringLiteral("/nonexistent-kiv-folder"), std::chrono::milliseconds(2000)};
  for (const QString& word : {QStringLiteral("a\tb"), QStringLiteral("a\nb"), QStringLiteral("a\rb")}) {
    QString message;
    try {
      await(requestWindowsGuard({QStringLiteral("attach"), word}, settings));
    } catch (const KivError& e) {
      message = e.message();
    }
    EXPECT_EQ(message, QStringLiteral("Invalid protection command"));
  }
  QString missing;
  try {
    await(requestWindowsGuard({QStringLiteral("status")}, settings));
  } catch (const KivError& e) {
    missing = e.message();
  }
  EXPECT_EQ(missing, QStringLiteral("Protection service error 2"));
}

TEST(TrafficBridge, SpeedTextsParseBackToTheirValue) {
  const struct {
    qint64 bytes;
    const char* text;
  } cases[] = {{0, "0 B/s"}, {1023, "1023 B/s"}, {12800, "12.5 KiB/s"}, {1048576, "1.0 MiB/s"}, {3221225472, "3.0 GiB/s"}};
  for (const auto& c : cases) EXPECT_EQ(formatSpeed(c.bytes), QLatin1String(c.text));
}

TEST(NetworkType, FirstMatchingInterfaceDecides) {
  const struct {
    QList<QString> names;
    const char* type;
  } cases[] = {
      {{}, "unknown"},
      {{QStringLiteral("Wi-Fi")}, "wifi"},
      {{QStringLiteral("Cellular"), QStringLiteral("Ethernet")}, "cellular"},
      {{QStringLiteral("docker0"), QStringLiteral("eth0"), QStringLiteral("wlan0")}, "ethernet"},
      {{QStringLiteral("tun7")}, "ethernet"},
  };
  for (const auto& c : cases) EXPECT_EQ(WindowsSingboxBackend::classifyNetworkType(c.names), QLatin1String(c.type));
}

}  // namespace
}  // namespace kiv::test
