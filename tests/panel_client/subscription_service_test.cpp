// The panel client against the real local panel over real TLS.
#include <QJsonArray>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QCoro/QCoroTask>
#include <gtest/gtest.h>

#include "core/paths.h"
#include "core/preferences.h"
#include "support/fakes.h"
#include "panel/pinned_https.h"
#include "panel/subscription_service.h"
#include "support/local_panel.h"
#include "support/temp_profile.h"

using namespace kiv;
using kiv::test::FakeTelemetry;
using kiv::test::LocalPanel;
using kiv::test::TempProfile;

namespace {

LocalPanel* sharedPanel = nullptr;

// QCoro's waitFor never returns when the task throws: every wait goes through a catching wrapper.
template <typename T>
QCoro::Task<std::pair<std::optional<T>, QString>> settle(QCoro::Task<T> task) {
  try {
    co_return std::pair<std::optional<T>, QString>{co_await std::move(task), QString()};
  } catch (...) {
    co_return std::pair<std::optional<T>, QString>{std::nullopt, describeError(std::current_exception()).text};
  }
}
QCoro::Task<QString> settleVoid(QCoro::Task<void> task) {
  try {
    co_await std::move(task);
  } catch (...) {
    co_return describeError(std::current_exception()).text;
  }
  co_return QString();
}

template <typename T>
T run(QCoro::Task<T> task) {
  auto [value, error] = QCoro::waitFor(settle(std::move(task)));
  if (!value) throw std::runtime_error("unexpected failure: " + error.toStdString());
  return std::move(*value);
}

// The display text of the failure of a task, or "" when it succeeded.
template <typename T>
QString failureOf(QCoro::Task<T> task) {
  return QCoro::waitFor(settle(std::move(task))).second;
}
QString failureOf(QCoro::Task<void> task) { return QCoro::waitFor(settleVoid(std::move(task))); }
void run(QCoro::Task<void> task) {
  const QString error = QCoro::waitFor(settleVoid(std::move(task)));
  if (!error.isEmpty()) throw std::runtime_error("unexpected failure: " + error.toStdString());
}

class PanelClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    LocalPanel::Options options;
    options.ports = {0, 0};  // standing in for 443 and 9443
    options.extraArgs = {QStringLiteral("--quiet")};
    sharedPanel = new LocalPanel(options);
    ASSERT_TRUE(sharedPanel->start()) << sharedPanel->lastError().toStdString();
  }
  static void TearDownTestSuite() {
    delete sharedPanel;
    sharedPanel = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(profile.isValid());
    installTelemetry(tel);
    ASSERT_TRUE(panel().reset());
  }
  void TearDown() override { installTelemetry(std::make_shared<NullTelemetry>()); }

  LocalPanel& panel() { return *sharedPanel; }

  PanelSettings settings() {
    PanelSettings s;
    s.serviceBaseUrl = QStringLiteral("https://127.0.0.1:%1").arg(panel().port(0));
    s.dialTargets = QStringLiteral("panel.kiv.test=127.0.0.1");
    s.caPath = LocalPanel::caPath();
    s.standardPort = panel().port(0);
    s.alternatePort = panel().port(1);
    s.nowMs = [this] { return nowMs; };
    s.remoteDeliveryAllowed = [this] { return remoteAllowed; };
    return s;
  }

  bool statusFault(const char* prefix, int status, const QString& body) {
    const QJsonObject fault{{"path_prefix", prefix}, {"kind", "status"}, {"value", status}, {"body", body}};
    return panel().admin("POST", "/admin/fault", QJsonDocument(fault)).ok();
  }

  QString subUrl(const char* token, int portIndex = 0, const QString& host = QStringLiteral("127.0.0.1")) {
    return panel().subscriptionUrl(QString::fromLatin1(token), portIndex, host);
  }

  TempProfile profile;
  std::shared_ptr<FakeTelemetry> tel = std::make_shared<FakeTelemetry>();
  qint64 nowMs = 1'800'000'000'000;
  bool remoteAllowed = false;
};

// ---- transport ------------------------------------------------------------------------------

TEST_F(PanelClientTest, FallsBackFromNameToFixedAddressAndPortsInOrder) {
  // panel.kiv.test does not resolve here: both by-name attempts fail, then the fixed address is
  // tried on the standard port (reset by the panel) and on the alternate port (served).
  ASSERT_TRUE(panel().setFault("/subs/", "reset", QJsonValue(), 0, panel().port(0)));
  SubscriptionService service(settings());
  const QString url = subUrl(LocalPanel::kAliceToken, 1, QString::fromLatin1(LocalPanel::kPanelHost));
  const Json doc = run(service.fetchConfig(url));
  EXPECT_TRUE(doc.contains("outbounds"));
  EXPECT_FALSE(doc.contains("_warning"));

  // The HTTP stack may resend once on the reset connection; the order of ports is what counts.
  const QJsonArray requests = panel().requests("/subs/");
  ASSERT_GE(requests.size(), 2);
  for (int i = 0; i + 1 < requests.size(); ++i) EXPECT_EQ(requests[i].toObject()["port"].toInt(), panel().port(0));
  EXPECT_EQ(requests.last().toObject()["port"].toInt(), panel().port(1));
  for (const auto& r : requests) {
    EXPECT_EQ(r.toObject()["sni"].toString(), QString::fromLatin1(LocalPanel::kPanelHost));
    EXPECT_TRUE(r.toObject()["headers"].toObject()["host"].toString().startsWith(QLatin1String("panel.kiv.test:")));
  }
  // The standard-port candidate of a URL on the alternate port is an alternate bootstrap, by
  // name and at the fixed address; both fixed-address attempts are pinned.
  EXPECT_EQ(tel->count("subscription_fetch_retrying_alternate_bootstrap"), 2);
  EXPECT_EQ(tel->count("subscription_fetch_retrying_pinned_address"), 2);
  EXPECT_EQ(tel->count("panel_connection_failed"), 1);
  const auto* pinned = tel->find("subscription_fetch_retrying_pinned_address");
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->fields["dial_address"], "127.0.0.1");
  EXPECT_EQ(pinned->fields["candidate_port"], panel().port(0));
  EXPECT_EQ(pinned->fields["candidate_path_class"], "subscription");
  EXPECT_TRUE(tel->find("subscription_fetch_succeeded"));
}

TEST_F(PanelClientTest, CandidateAndDialTargetRules) {
  SubscriptionService service(settings());
  const int std = panel().port(0), alt = panel().port(1);
  auto ports = [&](const QString& url) {
    QList<int> out;
    for (const QUrl& u : service._bootstrapCandidateUris(QUrl(url))) out << effectivePort(u);
    return out;
  };
  EXPECT_EQ(ports(QStringLiteral("https://h.test/subs/t/config.json")), (QList<int>{std, alt}));
  EXPECT_EQ(ports(QStringLiteral("https://h.test:%1/x").arg(alt)), (QList<int>{std, alt}));
  EXPECT_EQ(ports(QStringLiteral("https://h.test:8443/x")), (QList<int>{8443}));
  EXPECT_EQ(ports(QStringLiteral("http://h.test/x")), (QList<int>{80}));
  EXPECT_EQ(service.panelDialTargets(QUrl(QStringLiteral("https://panel.kiv.test/x"))).size(), 2);
  EXPECT_EQ(service.panelDialTargets(QUrl(QStringLiteral("http://panel.kiv.test/x"))).size(), 1);
  EXPECT_EQ(service.panelDialTargets(QUrl(QStringLiteral("https://other.test/x"))).size(), 1);
}

TEST_F(PanelClientTest, CertificateErrorStopsAddressLoopButNotPortLoop) {
  auto s = settings();
  s.dialTargets = QStringLiteral("127.0.0.1=127.0.0.1");  // so that an address attempt would exist
  SubscriptionService service(s);
  const QString code = QStringLiteral("/activate/DEMO-1234");

  // One bad certificate on the standard port: the port loop moves on and succeeds.
  ASSERT_TRUE(panel().setFault("/", "wrong_cert", QJsonValue(), 1, panel().port(0)));
  const Json reply = run(service.fetchActivation(panel().url(code)));
  EXPECT_EQ(reply["name"], "Alice Novak");

  // Bad certificates on both ports: the error ends the request without the fixed-address attempt.
  tel->events.clear();
  ASSERT_TRUE(panel().setFault("/", "wrong_cert"));
  EXPECT_EQ(failureOf(service.fetchActivation(panel().url(code))),
            "Exception: TLS validation failed for activation endpoint.");
  EXPECT_EQ(tel->count("panel_connection_failed"), 1);
  ASSERT_TRUE(tel->find("activation_tls_failed"));

  // A subscription download never falls back to the cache on a certificate error.
  ASSERT_TRUE(panel().clearFaults());
  const QString url = subUrl(LocalPanel::kAliceToken);
  run(service.fetchConfig(url));
  ASSERT_TRUE(panel().setFault("/", "wrong_cert"));
  EXPECT_TRUE(failureOf(service.fetchConfig(url)).startsWith(QLatin1String("CertificateException: ")));
  EXPECT_GE(tel->count("subscription_tls_failed"), 1);
}

TEST_F(PanelClientTest, InterruptedHandshakeGivesItsOwnMessage) {
  // A listener that accepts and closes at once: TCP connects, TLS never completes.
  QTcpServer closer;
  ASSERT_TRUE(closer.listen(QHostAddress::LocalHost));
  QObject::connect(&closer, &QTcpServer::newConnection, [&] {
    while (QTcpSocket* s = closer.nextPendingConnection()) {
      s->abort();
      s->deleteLater();
    }
  });
  auto s = settings();
  s.standardPort = closer.serverPort();
  s.alternatePort = closer.serverPort();
  SubscriptionService service(s);
  EXPECT_EQ(failureOf(service.fetchActivation(QStringLiteral("https://127.0.0.1:%1/activate/X").arg(closer.serverPort()))),
            "Exception: Secure connection to the activation endpoint was interrupted. This is usually network "
            "interference — try again.");
  const auto* event = tel->find("activation_handshake_interrupted");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->level, "warning");
}

// ---- subscription download, cache and validation ---------------------------------------------

TEST_F(PanelClientTest, StatusErrorsAreNeitherRetriedNorMaskedByTheCache) {
  SubscriptionService service(settings());
  const QString url = subUrl(LocalPanel::kEveToken);
  // A good copy cached under the same URL must not hide the refusal.
  auto prefs = Preferences::instance();
  const Json good = run(service.fetchConfig(subUrl(LocalPanel::kAliceToken)));
  prefs->setString(SubscriptionService::cacheKey(url), dumpJsonText(good));
  prefs->setInt(SubscriptionService::cacheMetaKey(url), nowMs - 1000);
  ASSERT_TRUE(panel().reset());

  EXPECT_EQ(failureOf(service.fetchConfig(url)), "Exception: Failed to fetch subscription: 403");
  EXPECT_EQ(panel().requests("/subs/").size(), 1);
  EXPECT_FALSE(tel->find("subscription_fetch_failed"));
}

TEST_F(PanelClientTest, NetworkFailureYieldsCachedCopyWithItsAge) {
  auto s = settings();
  s.subscriptionTimeout = std::chrono::milliseconds(300);
  SubscriptionService service(s);
  const QString url = subUrl(LocalPanel::kAliceToken);
  run(service.fetchConfig(url));  // stores the copy at nowMs
  auto prefs = Preferences::instance();
  EXPECT_EQ(prefs->getInt(SubscriptionService::cacheMetaKey(url)), nowMs);

  ASSERT_TRUE(panel().setFault("/subs/", "delay", 1));
  const struct {
    qint64 ageMs;
    const char* warning;
  } cases[] = {
      {59'000, "Using cached config (59s) — live endpoint unavailable"},
      {(3 * 60 + 7) * 60'000 + 5'000, "Using cached config (3h 7m) — live endpoint unavailable"},
  };
  const qint64 storedAt = nowMs;
  for (const auto& c : cases) {
    nowMs = storedAt + c.ageMs;
    const Json doc = run(service.fetchConfig(url));
    EXPECT_EQ(doc.value("_warning", ""), c.warning);
    EXPECT_TRUE(doc.contains("outbounds"));
  }
  const auto* failed = tel->find("subscription_fetch_failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->fields["error_kind"], "timeout");
  EXPECT_EQ(failed->fields["target_host"], "127.0.0.1");

  // Without the meta entry the age is unknown; a corrupt entry counts as none.
  prefs->remove(SubscriptionService::cacheMetaKey(url));
  EXPECT_EQ(run(service.fetchConfig(url)).value("_warning", ""), "Using cached config — live endpoint unavailable");
  prefs->setString(SubscriptionService::cacheKey(url), QStringLiteral("[1,2]"));
  EXPECT_TRUE(failureOf(service.fetchConfig(url)).startsWith(QLatin1String("TimeoutException after 0:00:00.300000")));
  EXPECT_FALSE(run(service.cachedConfigFor(url)).has_value());
}

// Where the profile is not the client's alone (elevated on Windows), the cache carries a seal
// whose key lives outside it: an entry another program planted or changed is never used, and with
// no safe key there is no cache at all.
TEST_F(PanelClientTest, SealedCacheRefusesPlantedEntries) {
  auto s = settings();
  s.subscriptionTimeout = std::chrono::milliseconds(300);
  const QByteArray key(32, 'k');
  s.cacheSealKey = [key] { return std::optional<QByteArray>(key); };
  SubscriptionService service(s);
  const QString url = subUrl(LocalPanel::kAliceToken);
  run(service.fetchConfig(url));
  auto prefs = Preferences::instance();
  ASSERT_TRUE(run(service.cachedConfigFor(url)).has_value());

  // A planted document (the seal of the old one, or none) is not read.
  Json planted = Json::parse(prefs->getString(SubscriptionService::cacheKey(url)).value_or(QString()).toStdString());
  planted["outbounds"].push_back(Json{{"type", "direct"}, {"tag", "planted"}});
  prefs->setString(SubscriptionService::cacheKey(url), dumpJsonText(planted));
  EXPECT_FALSE(run(service.cachedConfigFor(url)).has_value());
  prefs->remove(SubscriptionService::cacheSealKeyName(url));
  EXPECT_FALSE(run(service.cachedConfigFor(url)).has_value());
  ASSERT_TRUE(panel().setFault("/subs/", "delay", 1));
  EXPECT_TRUE(failureOf(service.fetchConfig(url)).startsWith(QLatin1String("TimeoutException")));
  ASSERT_TRUE(panel().reset());

  // Needed but not kept safely: nothing is cached.
  auto unsafe = settings();
  unsafe.cacheSealKey = [] { return std::optional<QByteArray>(QByteArray()); };
  const QString other = subUrl(LocalPanel::kBorisToken);
  SubscriptionService without(unsafe);
  run(without.fetchConfig(other));
  EXPECT_FALSE(prefs->contains(SubscriptionService::cacheKey(other)));
  EXPECT_FALSE(run(without.cachedConfigFor(url)).has_value());
}

TEST_F(PanelClientTest, CacheAgeFormat) {
  const struct {
    qint64 ms;
    const char* text;
  } cases[] = {{0, "0s"}, {59'999, "59s"}, {60'000, "1m"}, {3'599'000, "59m"}, {3'600'000, "1h 0m"},
               {(2 * 60 + 5) * 60'000, "2h 5m"}, {50 * 3'600'000LL, "50h 0m"}};
  for (const auto& c : cases) EXPECT_EQ(SubscriptionService::formatCacheAge(c.ms), c.text) << c.ms;
}

TEST_F(PanelClientTest, VersionTwoDownloadsCarryTheInstallationId) {
  auto prefs = Preferences::instance();
  prefs->setString(QStringLiteral("vk_turn_installation_id"), QStringLiteral("0123456789ABCDEF0123456789abcdef"));
  SubscriptionService service(settings());
  const QString v2 = panel().url(QStringLiteral("/subs/v2/%1/config.json").arg(LocalPanel::kAliceToken));
  run(service.fetchConfig(v2));
  run(service.fetchConfig(v2));
  const QString id = prefs->getString(QStringLiteral("vk_turn_installation_id")).value_or(QString());
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^[a-f0-9]{32}$")).match(id).hasMatch()) << id.toStdString();
  EXPECT_NE(id, QStringLiteral("0123456789abcdef0123456789abcdef"));

  run(service.fetchConfig(v2 + QStringLiteral("?device_id=mine&x=1")));
  const QJsonArray requests = panel().requests("/subs/v2/");
  ASSERT_EQ(requests.size(), 3);
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(QUrlQuery(QUrl(requests[i].toObject()["path"].toString())).queryItemValue("device_id"), id);
  EXPECT_TRUE(requests[2].toObject()["path"].toString().endsWith(QLatin1String("?device_id=mine&x=1")));
  // The cache key is the URL as given, before the id was added.
  EXPECT_TRUE(prefs->contains(SubscriptionService::cacheKey(v2)));
}

TEST_F(PanelClientTest, BadBodiesEndInTheirMessages) {
  SubscriptionService service(settings());
  const QString url = subUrl(LocalPanel::kAliceToken);
  const struct {
    const char* kind;
    QJsonValue value;
    const char* message;
  } cases[] = {
      {"invalid_utf8", QJsonValue(), "Exception: Invalid subscription response: body is not valid UTF-8"},
      {"not_object", QJsonValue(), "Exception: Invalid subscription response: expected a JSON object"},
      {"not_object", QJsonValue(QStringLiteral("text")), "Exception: Invalid subscription response: expected a JSON object"},
      {"status", QJsonValue(QStringLiteral("{\"inbounds\": [")),
       "Exception: Invalid subscription response: body is not valid JSON"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(panel().clearFaults());
    if (QLatin1String(c.kind) == QLatin1String("status"))
      ASSERT_TRUE(statusFault("/subs/", 200, c.value.toString()));
    else
      ASSERT_TRUE(panel().setFault("/subs/", c.kind, c.value));
    EXPECT_EQ(failureOf(service.fetchConfig(url)), c.message) << c.kind;
  }
  // A document that fails validation: the validator's message, no cache fallback.
  ASSERT_TRUE(panel().clearFaults());
  ASSERT_TRUE(panel().upsertAccount(QJsonObject{{"token", "aaaabbbbccccdddd"},
                                                {"name", "Broken"},
                                                {"v1", "singbox-v1.json"},
                                                {"v1_overrides", QJsonObject{{"dns", QJsonValue::Null}}}}));
  EXPECT_EQ(failureOf(service.fetchConfig(subUrl("aaaabbbbccccdddd"))),
            "Exception: Invalid subscription config: missing dns");
}

TEST_F(PanelClientTest, ValidationMessages) {
  const Json base = Json::parse(R"({
    "inbounds": [{"type": "tun", "tag": "tun-in"}],
    "outbounds": [{"type": "selector", "tag": "select", "outbounds": ["nl"], "default": "nl"},
                  {"type": "vless", "tag": "nl", "server": "192.0.2.1"}, {"type": "direct", "tag": "direct"}],
    "route": {"final": "select", "rules": [{"outbound": "direct"}]},
    "dns": {"servers": [{"tag": "remote"}], "final": "remote"}})");
  EXPECT_NO_THROW(SubscriptionService::_validateConfig(base));
  const struct {
    const char* patch;
    const char* message;
  } cases[] = {
      {R"([{"op":"remove","path":"/inbounds"}])",
       "Invalid subscription config: missing inbounds (top-level keys=[outbounds,route,dns])"},
      {R"([{"op":"replace","path":"/outbounds","value":[]}])",
       "Invalid subscription config: missing outbounds (top-level keys=[inbounds,outbounds,route,dns])"},
      {R"([{"op":"replace","path":"/outbounds/1","value":"vless"}])", "Invalid subscription config: no proxy outbounds found"},
      {R"([{"op":"remove","path":"/dns"}])", "Invalid subscription config: missing dns"},
      {R"([{"op":"replace","path":"/dns/servers","value":[]}])", "Invalid subscription config: missing dns.servers"},
      {R"([{"op":"replace","path":"/dns/servers","value":[{"address":"x"}]}])",
       "Invalid subscription config: dns servers must be tagged"},
      {R"([{"op":"replace","path":"/dns/final","value":"gone"}])", "Invalid subscription config: dns.final \"gone\" not found"},
      {R"([{"op":"remove","path":"/route"}])", "Invalid subscription config: missing route"},
      {R"([{"op":"replace","path":"/route/final","value":"gone"}])",
       "Invalid subscription config: route.final \"gone\" not found"},
      {R"([{"op":"replace","path":"/route/rules/0/outbound","value":"gone"}])",
       "Invalid subscription config: route rule outbound \"gone\" not found"},
      {R"([{"op":"add","path":"/outbounds/0/outbounds/-","value":"gone"}])",
       "Invalid subscription config: select references unknown outbound \"gone\""},
      {R"([{"op":"replace","path":"/inbounds","value":7}])", nullptr},  // wrong type: any message, no crash
  };
  for (const auto& c : cases) {
    const Json doc = base.patch(Json::parse(c.patch));
    try {
      SubscriptionService::_validateConfig(doc);
      ADD_FAILURE() << "accepted: " << c.patch;
    } catch (const KivError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Plain);
      if (c.message) EXPECT_EQ(e.message().toStdString(), c.message) << c.patch;
    }
  }
}

TEST_F(PanelClientTest, VersionTwoValidationMessages) {
  const Json base = Json::parse(R"({"schema_version": 2, "available_methods": ["xhttp"],
    "available_servers": [{"id": "nl"}],
    "engines": {"xray": {"outbounds": [{"tag": "xhttp-nl-out", "protocol": "vless",
                                        "streamSettings": {"network": "xhttp"}}],
                         "routing": {"rules": []}, "dns": {"servers": []}}}})");
  EXPECT_NO_THROW(SubscriptionService::_validateConfig(base));
  const struct {
    const char* patch;
    const char* message;
  } cases[] = {
      {R"([{"op":"remove","path":"/available_methods"}])", "Invalid XHTTP config: available_methods must include xhttp"},
      {R"([{"op":"replace","path":"/available_servers","value":[]}])", "Invalid XHTTP config: missing available_servers"},
      {R"([{"op":"remove","path":"/engines"}])", "Invalid XHTTP config: missing engines.xray"},
      {R"([{"op":"replace","path":"/engines/xray/outbounds","value":[]}])",
       "Invalid XHTTP config: engines.xray.outbounds is empty"},
      {R"([{"op":"add","path":"/available_servers/-","value":{"id":"de"}},
           {"op":"add","path":"/available_servers/-","value":{"id":"at","xhttp_outbound_tag":" custom "}}])",
       "Invalid XHTTP config: missing outbounds custom, xhttp-de-out"},
      {R"([{"op":"remove","path":"/engines/xray/routing"}])", "Invalid XHTTP config: missing xray.routing"},
      {R"([{"op":"replace","path":"/engines/xray/outbounds/0/protocol","value":"vmess"}])",
       "Invalid XHTTP config: missing vless xhttp outbound"},
  };
  for (const auto& c : cases) {
    try {
      SubscriptionService::_validateConfig(base.patch(Json::parse(c.patch)));
      ADD_FAILURE() << "accepted: " << c.patch;
    } catch (const KivError& e) {
      EXPECT_EQ(e.message().toStdString(), c.message) << c.patch;
    }
  }
}

// ---- enrollment, settings, diagnostics -------------------------------------------------------

TEST_F(PanelClientTest, ActivationStatuses) {
  SubscriptionService service(settings());
  const Json ok = run(service.fetchActivation(panel().url(QStringLiteral("/activate/DEMO-1234"))));
  EXPECT_EQ(ok["name"], "Alice Novak");
  EXPECT_TRUE(QString::fromStdString(ok["subscription_url"].get<std::string>()).contains(LocalPanel::kAliceToken));

  ASSERT_TRUE(panel().reset());
  const struct {
    const char* code;
    const char* message;
  } cases[] = {
      {"NOPE", "Exception: This enrollment code is not valid. Check it, or ask your administrator for a new one."},
      {"DEMO-DISABLED", "Exception: Your account is disabled. Ask your administrator to enable it."},
      {"DEMO-EXPIRED", "Exception: This enrollment code has expired. Ask your administrator for a new one."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(failureOf(service.fetchActivation(panel().url(QStringLiteral("/activate/") + c.code))), c.message);
  // Status errors are never retried on the other port.
  EXPECT_EQ(panel().requests("/activate/").size(), 3);

  ASSERT_TRUE(panel().setFault("/activate/", "status", 502));
  EXPECT_EQ(failureOf(service.fetchActivation(panel().url(QStringLiteral("/activate/DEMO-1234")))),
            "Exception: Enrollment failed (the service answered 502). Try again in a few minutes; if it keeps failing, ask your administrator.");
  ASSERT_TRUE(panel().clearFaults());
  ASSERT_TRUE(panel().setFault("/activate/", "invalid_utf8"));
  EXPECT_EQ(failureOf(service.fetchActivation(panel().url(QStringLiteral("/activate/DEMO-1234")))),
            "Exception: Invalid activation response: body is not valid UTF-8");
}

TEST_F(PanelClientTest, SettingsReadAndWrite) {
  SubscriptionService service(settings());
  const QString alice = subUrl(LocalPanel::kAliceToken);
  // Nothing stored yet: no result and no error event.
  EXPECT_FALSE(run(service.fetchSettings(alice)).has_value());
  EXPECT_FALSE(tel->find("settings_fetch_failed"));

  // Without "ai_bypass" the switch reads as on.
  ASSERT_TRUE(statusFault("/api/settings/", 200,
                          R"({"settings": {"bypass_domains": ["a.example", 7]}, "updated_at": "2026-01-01T00:00:00Z"})"));
  auto read = run(service.fetchSettings(alice));
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->aiBypass);
  EXPECT_EQ(read->bypassDomains, (QStringList{"a.example", "7"}));
  EXPECT_EQ(read->updatedAt, QStringLiteral("2026-01-01T00:00:00Z"));
  ASSERT_TRUE(panel().clearFaults());

  const Json body{{"ai_bypass", false}, {"bypass_domains", Json::array({"c.example"})}};
  const auto stamp = run(service.pushSettings(alice, body));
  ASSERT_TRUE(stamp.has_value());
  read = run(service.fetchSettings(alice));
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->aiBypass);
  EXPECT_EQ(read->updatedAt, stamp);
  const auto puts = panel().requests("/api/settings/");
  const QJsonObject put = puts[puts.size() - 2].toObject();
  EXPECT_EQ(put["method"].toString(), "PUT");
  EXPECT_EQ(put["body"].toString(), R"({"ai_bypass":false,"bypass_domains":["c.example"]})");
  EXPECT_EQ(put["headers"].toObject()["content-type"].toString(), "application/json");

  // An empty object answer carries no stamp: the change stays unpushed.
  ASSERT_TRUE(statusFault("/api/settings/", 200, QStringLiteral("{}")));
  EXPECT_FALSE(run(service.pushSettings(alice, body)).has_value());
  EXPECT_FALSE(tel->find("settings_push_http_failed"));

  // Server errors are swallowed with their event.
  ASSERT_TRUE(panel().clearFaults());
  ASSERT_TRUE(panel().setFault("/api/settings/", "status", 500));
  EXPECT_FALSE(run(service.fetchSettings(alice)).has_value());
  EXPECT_FALSE(run(service.pushSettings(alice, body)).has_value());
  ASSERT_TRUE(tel->find("settings_fetch_failed"));
  EXPECT_TRUE(tel->find("settings_fetch_failed")->message.contains("Settings fetch failed: HTTP 500"));
  EXPECT_FALSE(tel->find("settings_fetch_failed")->message.contains(LocalPanel::kAliceToken));
  ASSERT_TRUE(tel->find("settings_push_http_failed"));
}

TEST_F(PanelClientTest, TokenlessUrlsFailBeforeAnyRequest) {
  remoteAllowed = true;
  SubscriptionService service(settings());
  const QString bad = panel().url(QStringLiteral("/config.json"));
  const QString message = QStringLiteral("Exception: Invalid subscription URL: cannot derive user token");
  EXPECT_EQ(failureOf(service.fetchSettings(bad)), message);
  EXPECT_EQ(failureOf(service.pushSettings(bad, Json::object())), message);
  EXPECT_EQ(failureOf(service.submitDiagnostics(bad, Json::object())), message);
  EXPECT_EQ(failureOf(service.fetchSettings(panel().url(QStringLiteral("/subs//config.json")))),
            "Exception: Invalid subscription URL: empty user token");
  EXPECT_EQ(panel().requests().size(), 0);
}

TEST_F(PanelClientTest, DiagnosticsOnlyWithRemoteDelivery) {
  SubscriptionService service(settings());
  const QString alice = subUrl(LocalPanel::kAliceToken);
  const Json record{{"connect_time_ms", 812}, {"outcome", "ok"}};
  run(service.submitDiagnostics(alice, record));
  EXPECT_EQ(panel().requests("/api/diagnostics").size(), 0);

  remoteAllowed = true;
  run(service.submitDiagnostics(alice, record));
  const QJsonArray received = panel().diagnostics();
  ASSERT_EQ(received.size(), 1);
  const QJsonObject body = received[0].toObject()["record"].toObject();
  EXPECT_EQ(body.keys().size(), 3);
  EXPECT_EQ(body["user_token"].toString(), LocalPanel::kAliceToken);
  EXPECT_EQ(body["connect_time_ms"].toInt(), 812);
  const auto posts = panel().requests("/api/diagnostics");
  ASSERT_EQ(posts.size(), 1);
  EXPECT_TRUE(posts[0].toObject()["body"].toString().startsWith(R"({"user_token":)"));
  const auto* event = tel->find("diagnostics_uploaded");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->metrics["connect_time_ms"], 812);
  EXPECT_EQ(event->metrics["session_duration_s"], 0);

  EXPECT_EQ(failureOf(service.submitDiagnostics(subUrl("0000000000000000"), record)),
            "Exception: Diagnostics upload failed: 403");
}

TEST(PanelRedaction, TokensNeverReachTheText) {
  EXPECT_EQ(SubscriptionService::_redactToken("12345678"), "12345678");
  EXPECT_EQ(SubscriptionService::_redactToken("123456789"), "1234...6789");
  const struct {
    const char* url;
    const char* redacted;
  } cases[] = {
      {"https://p.test:9443/subs/k7f3a9d2e41b8c60/config.json?device_id=abc",
       "https://p.test:9443/subs/<redacted>/config.json?"},
      {"https://p.test/x/subs/v2/k7f3a9d2e41b8c60/config.json", "https://p.test/x/subs/v2/<redacted>/config.json?"},
      {"https://p.test/api/settings/k7f3a9d2e41b8c60", "https://p.test/api/settings/<redacted>?"},
      // The enrollment code is a secret like the token ("Retrying via alternate panel port ...").
      {"https://p.test/activate/CODE", "https://p.test/activate/<redacted>?"},
      {"https://p.test/Activate//DEMO-1234", "https://p.test/Activate//<redacted>?"},
      {"https://k7f3a9d2e41b8c60@p.test/SUBS/k7f3a9d2e41b8c60/config.json", "https://<redacted>@p.test/SUBS/<redacted>/config.json?"},
  };
  for (const auto& c : cases) EXPECT_EQ(SubscriptionService::_redactUri(QUrl(c.url)), c.redacted);
  EXPECT_EQ(SubscriptionService::_pathClass("/subs/t/config.json"), "subscription");
  EXPECT_EQ(SubscriptionService::_pathClass("/activate/x"), "activation");
  EXPECT_EQ(SubscriptionService::_pathClass("/api/settings/t"), "other");
}

}  // namespace
