// Every configuration a connect stages, over the settings matrix, is accepted by the strict engine
// stand-ins of each supported version, with no deprecated feature switched back on; and the
// traffic takes the path the routing promises (the stand-ins' traces).
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include "support/backend_world.h"
#include "engine_config/engine_config.h"
#include "engines/clash_api_client.h"
#include "protection/windows_protection.h"

namespace kiv::test {
namespace {

const QString kPanelFixtures = QStringLiteral(KIV_PANEL_FIXTURES);
const char* const kSingboxVersions[] = {"1.12.24", "1.13.2"};
const char* const kXrayVersion = "26.4.15";
const char* const kServers[] = {"nl-amsterdam", "de-frankfurt", "fi-helsinki"};

Json panelDocument(const char* name) {
  auto parsed = parseJson(readFile(kPanelFixtures + QLatin1Char('/') + QLatin1String(name)).toUtf8());
  return parsed ? *parsed : Json();
}

// The engines see the system environment with no ENABLE_DEPRECATED_* variable at all.
QProcessEnvironment engineEnvironment(const QString& name, const QString& value) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const QString& key : env.keys())
    if (key.startsWith(QLatin1String("ENABLE_DEPRECATED_"))) env.remove(key);
  env.insert(name, value);
  env.insert(QStringLiteral("XRAY_LOCATION_ASSET"), kBin);
  return env;
}

struct Staged {
  QString label;
  QString file;
  QStringList arguments;
  QProcessEnvironment environment;
};

struct Outcome {
  int exitCode = -1;
  QString output;
};

// Runs the checks a few at a time: each is a short child process.
std::vector<Outcome> runAll(const QString& program, const std::vector<Staged>& staged) {
  std::vector<Outcome> outcomes(staged.size());
  constexpr size_t kBatch = 8;
  for (size_t start = 0; start < staged.size(); start += kBatch) {
    std::vector<std::unique_ptr<QProcess>> running;
    for (size_t i = start; i < std::min(staged.size(), start + kBatch); ++i) {
      auto p = std::make_unique<QProcess>();
      p->setProcessEnvironment(staged[i].environment);
      p->setProcessChannelMode(QProcess::MergedChannels);
      p->start(program, staged[i].arguments);
      running.push_back(std::move(p));
    }
    for (size_t i = 0; i < running.size(); ++i) {
      running[i]->waitForFinished(30000);
      outcomes[start + i] = {running[i]->exitStatus() == QProcess::NormalExit ? running[i]->exitCode() : -1,
                             QString::fromUtf8(running[i]->readAll())};
    }
  }
  return outcomes;
}

struct Combination {
  bool ru, ai, ad, killSwitch, debug, userDomains;
  const char* server;
  QString describe() const {
    return QStringLiteral("ru=%1 ai=%2 ad=%3 ks=%4 debug=%5 domains=%6 server=%7")
        .arg(ru).arg(ai).arg(ad).arg(killSwitch).arg(debug).arg(userDomains ? "user" : "builtin").arg(QLatin1String(server));
  }
  EngineSettings settings() const {
    EngineSettings s;
    s.ruBypass = ru;
    s.aiBypass = ai;
    s.adBlock = ad;
    s.killSwitch = killSwitch;
    s.debugLogging = debug;
    if (userDomains) s.bypassDomains = {"chatgpt.com", "Example.ORG", "t.me", "bad..name"};
    s.selectedServerId = server;
    return s;
  }
};

std::vector<Combination> matrix() {
  std::vector<Combination> out;
  for (int bits = 0; bits < 64; ++bits)
    for (const char* server : kServers)
      out.push_back({bool(bits & 1), bool(bits & 2), bool(bits & 4), bool(bits & 8), bool(bits & 16), bool(bits & 32), server});
  return out;
}

// What the backend adds before the engine reads the file: the Clash API and, with the kill switch,
// the protection plan's health inbound.
QString stagedSingbox(const Combination& c, ClashApiClient& clash) {
  Json doc = panelDocument("singbox-v1.json");
  const EngineSettings settings = c.settings();
  const auto patched = applySettings(doc, settings);
  validatePatchedConfig(doc, patched.selectorTag);
  QString text = clash.withApi(dumpJsonText(doc));
  if (c.killSwitch)
    text = WindowsProtectionPlan::create(text, QStringLiteral("health-token"), 19090, std::nullopt, false,
                                         QStringLiteral("probe.kiv.test"))
               .configText;
  return text;
}

QString stagedXray(const Combination& c) {
  const Json doc = panelDocument("xray-v2.json");
  const EngineSettings settings = c.settings();
  const std::string tag = xhttpOutboundTag(doc, c.server);
  QString text = dumpJsonText(withXrayTunInbound(buildXhttpRuntimeConfig(doc, tag, settings).config));
  if (c.killSwitch)
    text = WindowsProtectionPlan::create(text, QStringLiteral("health-token"), 19091, fromStd(tag), true,
                                         QStringLiteral("probe.kiv.test"))
               .configText;
  return text;
}

void stageRuleSets(const QString& dir) {
  for (const auto& bundled : kBundledRuleSets)
    QFile::copy(kBin + QLatin1Char('/') + QLatin1String(bundled.file), dir + QLatin1Char('/') + QLatin1String(bundled.file));
}

TEST(EngineAcceptance, EveryStagedConfigurationPassesTheStrictEngines) {
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  stageRuleSets(root.path());
  ClashApiClient clash(9090, QStringLiteral("https://probe.kiv.test/generate_204"), std::chrono::milliseconds(1000),
                       [] { return false; });
  const auto combinations = matrix();

  std::vector<Staged> singbox;
  for (const auto& c : combinations) {
    const QString text = stagedSingbox(c, clash);
    EXPECT_FALSE(text.contains(QLatin1String("available_servers")));
    const QString file = root.filePath(QStringLiteral("sing-box-%1.json").arg(singbox.size() / 2));
    writeFile(file, text.toUtf8());
    for (const char* version : kSingboxVersions)
      singbox.push_back({c.describe() + QStringLiteral(" sing-box ") + QLatin1String(version), file,
                         {QStringLiteral("check"), QStringLiteral("-D"), root.path(), QStringLiteral("-c"), file},
                         engineEnvironment(QStringLiteral("KIV_STANDIN_SINGBOX_VERSION"), QLatin1String(version))});
  }
  std::vector<Staged> xray;
  for (const auto& c : combinations) {
    const QString file = root.filePath(QStringLiteral("xray-%1.json").arg(xray.size()));
    writeFile(file, stagedXray(c).toUtf8());
    xray.push_back({c.describe() + QStringLiteral(" xray ") + QLatin1String(kXrayVersion), file,
                    {QStringLiteral("run"), QStringLiteral("-test"), QStringLiteral("-c"), file},
                    engineEnvironment(QStringLiteral("KIV_STANDIN_XRAY_VERSION"), QLatin1String(kXrayVersion))});
  }

  int accepted = 0;
  const auto check = [&](const QString& program, const std::vector<Staged>& staged, bool quiet) {
    const auto outcomes = runAll(program, staged);
    for (size_t i = 0; i < staged.size(); ++i) {
      // sing-box's check is silent when it accepts; a warning there is a deprecated form.
      const bool ok = outcomes[i].exitCode == 0 && (!quiet || outcomes[i].output.trimmed().isEmpty());
      EXPECT_TRUE(ok) << staged[i].label.toStdString() << "\n" << outcomes[i].output.toStdString() << "\n"
                      << readFile(staged[i].file).toStdString();
      if (ok) ++accepted;
      if (!ok) return;  // one failure says enough; the rest would repeat it
    }
  };
  check(kBin + QStringLiteral("/sing-box"), singbox, true);
  check(kBin + QStringLiteral("/xray"), xray, false);
  std::printf("[matrix] %d of %zu staged configurations accepted (%zu settings combinations x sing-box %s and %s, "
              "xray %s)\n",
              accepted, singbox.size() + xray.size(), combinations.size(), kSingboxVersions[0], kSingboxVersions[1],
              kXrayVersion);
}

// The stand-ins' trace: where an application's lookup of `domain` and its connection to `ip` go.
QJsonObject trace(const QString& engine, const QString& dir, const QString& file, const QString& domain,
                  const QString& ip, const QString& version) {
  QProcess p;
  p.setProcessEnvironment(engineEnvironment(engine == QLatin1String("xray") ? QStringLiteral("KIV_STANDIN_XRAY_VERSION")
                                                                            : QStringLiteral("KIV_STANDIN_SINGBOX_VERSION"),
                                            version));
  QStringList args{QStringLiteral("kiv-trace")};
  if (engine != QLatin1String("xray")) args << QStringLiteral("-D") << dir;
  args << QStringLiteral("-c") << file << QStringLiteral("--domain") << domain << QStringLiteral("--ip") << ip;
  p.start(kBin + QLatin1Char('/') + engine, args);
  p.waitForFinished(30000);
  const QByteArray out = p.readAllStandardOutput();
  const QJsonObject answer = QJsonDocument::fromJson(out).object();
  EXPECT_FALSE(answer.isEmpty()) << out.toStdString() << p.readAllStandardError().toStdString();
  return answer;
}

class EngineTraffic : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    stageRuleSets(dir.path());
  }
  // Stages a configuration and traces one name through it.
  QJsonObject singbox(const Json& doc, const char* version, const QString& domain, const QString& ip) {
    const QString file = dir.filePath(QStringLiteral("sing-box-%1.json").arg(++files));
    writeFile(file, QByteArray::fromStdString(doc.dump()));
    return trace(QStringLiteral("sing-box"), dir.path(), file, domain, ip, QLatin1String(version));
  }
  QJsonObject xray(const Json& config, const QString& domain, const QString& ip) {
    const QString file = dir.filePath(QStringLiteral("xray-%1.json").arg(++files));
    writeFile(file, QByteArray::fromStdString(withXrayTunInbound(config).dump()));
    return trace(QStringLiteral("xray"), dir.path(), file, domain, ip, QLatin1String(kXrayVersion));
  }
  QTemporaryDir dir;
  int files = 0;
};

// The AI bypass rule names domains: it sees one only after the route's sniff. It used to sit
// before the sniff, which the TUN inbound's own sniff members no longer do in 1.13.
TEST_F(EngineTraffic, BypassDomainsGoDirectAndEverythingElseThroughTheTunnel) {
  for (const char* version : kSingboxVersions) {
    Json doc = panelDocument("singbox-v1.json");
    EngineSettings settings;
    settings.bypassDomains = {"chatgpt.com"};
    applySettings(doc, settings);
    const auto ai = singbox(doc, version, QStringLiteral("chatgpt.com"), QStringLiteral("104.18.32.47"));
    EXPECT_EQ(ai[QStringLiteral("route")][QStringLiteral("concrete")].toString(), QStringLiteral("direct")) << version;
    EXPECT_TRUE(ai[QStringLiteral("route")][QStringLiteral("sniffed")].toBool());
    const auto other = singbox(doc, version, QStringLiteral("example.org"), QStringLiteral("93.184.216.34"));
    EXPECT_EQ(other[QStringLiteral("route")][QStringLiteral("concrete")].toString(), QStringLiteral("nl-amsterdam")) << version;
  }
}

// A legacy DNS server without a detour was upgraded without one: tunnelled names were resolved
// in plain text outside the tunnel. Only the names the routing sends direct are.
TEST_F(EngineTraffic, TunnelledNamesAreResolvedInsideTheTunnel) {
  Json doc = panelDocument("singbox-v1.json");
  for (auto& server : doc["dns"]["servers"])
    if (server.value("tag", "") == "proxy-dns") server = Json{{"tag", "proxy-dns"}, {"address", "tls://8.8.8.8"}};
  EngineSettings settings;
  settings.selectedServerId = "de-frankfurt";
  applySettings(doc, settings);
  for (const char* version : kSingboxVersions) {
    const auto tunnelled = singbox(doc, version, QStringLiteral("example.org"), QStringLiteral("93.184.216.34"));
    const QJsonObject dns = tunnelled[QStringLiteral("dns")].toObject();
    EXPECT_TRUE(dns[QStringLiteral("hijacked")].toBool()) << version;
    EXPECT_FALSE(dns[QStringLiteral("plaintext_outside")].toBool()) << version;
    EXPECT_EQ(dns[QStringLiteral("outbound")].toString(), QStringLiteral("de-frankfurt")) << version;
    const auto russian = singbox(doc, version, QStringLiteral("yandex.ru"), QStringLiteral("77.88.55.88"));
    EXPECT_EQ(russian[QStringLiteral("dns")][QStringLiteral("server")].toString(), QStringLiteral("direct-dns")) << version;
  }
}

// Without the Russian split the local network stayed in the tunnel, and ad blocking did nothing
// on XHTTP.
TEST_F(EngineTraffic, XhttpKeepsTheLocalNetworkDirectAndBlocksAdsAsSet) {
  const Json doc = panelDocument("xray-v2.json");
  const std::string tag = xhttpOutboundTag(doc, "nl-amsterdam");
  EngineSettings settings;
  settings.ruBypass = false;
  const Json config = buildXhttpRuntimeConfig(doc, tag, settings).config;
  const auto lan = xray(config, QStringLiteral("printer.lan"), QStringLiteral("192.168.1.10"));
  EXPECT_EQ(lan[QStringLiteral("route")][QStringLiteral("outbound")].toString(), QStringLiteral("direct"));
  const auto ad = xray(config, QStringLiteral("doubleclick.net"), QStringLiteral("142.250.74.2"));
  EXPECT_EQ(ad[QStringLiteral("route")][QStringLiteral("protocol")].toString(), QStringLiteral("blackhole"));

  settings.adBlock = false;
  const auto allowed = xray(buildXhttpRuntimeConfig(doc, tag, settings).config, QStringLiteral("doubleclick.net"),
                            QStringLiteral("142.250.74.2"));
  EXPECT_EQ(allowed[QStringLiteral("route")][QStringLiteral("outbound")].toString(), fromStd(tag));
}

// The delay test of the selector: the engine files a server reached through "auto" under "auto"
// and skips it under its own name, and it replaces an http:// test address with its own default.
class EngineLatency : public BackendWorld {};

TEST_F(EngineLatency, EveryServerOfTheGroupGetsItsDelay) {
  Json doc = panelDocument("singbox-v1.json");
  applySettings(doc, EngineSettings{});
  auto& b = make();
  ASSERT_TRUE(await(b.saveConfig(QString::fromStdString(doc.dump()))));
  ASSERT_TRUE(await(b.startVPN(false, QStringLiteral("singbox")))) << await(b.getLastError()).toStdString();
  // The start returns before the engine answers; "Started" says it does.
  ASSERT_TRUE(QTest::qWaitFor([&] { return await(b.getVPNStatus()) == QLatin1String("Started"); }, 10000));
  const auto delays = await(b.urlTestGroup(QStringLiteral("select")));
  ASSERT_TRUE(delays.has_value());
  for (const char* server : kServers) EXPECT_TRUE(delays->contains(QLatin1String(server))) << server;
  EXPECT_FALSE(delays->contains(QStringLiteral("auto")));
}

}  // namespace
}  // namespace kiv::test
