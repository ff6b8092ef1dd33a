// Enrollment through the state object with the real panel client against the local panel, and the
// settings delivered inside a subscription.
#include <QJsonArray>
#include <QJsonObject>
#include <QCoro/QCoroTask>
#include <gtest/gtest.h>

#include "core/paths.h"
#include "core/preferences.h"
#include "panel/subscription_service.h"
#include "engine_config/bypass_domains.h"
#include "state/vpn_state.h"
#include "support/local_panel.h"
#include "support/state_world.h"
#include "support/temp_profile.h"

using namespace kiv;
using namespace kiv::test;

namespace {

LocalPanel* sharedPanel = nullptr;

class EnrollmentTest : public ::testing::Test, public StateWorld {
 protected:
  static void SetUpTestSuite() {
    LocalPanel::Options options;
    options.ports = {0, 0};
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
    ASSERT_TRUE(sharedPanel->reset());
    PanelSettings s;
    s.serviceBaseUrl = QStringLiteral("https://127.0.0.1:%1").arg(sharedPanel->port(0));
    s.caPath = LocalPanel::caPath();
    s.standardPort = sharedPanel->port(0);
    s.alternatePort = sharedPanel->port(1);
    service = std::make_shared<SubscriptionService>(s);
    panelClient = service;
    serviceBaseUrl = s.serviceBaseUrl;
    prefs = Preferences::instance();  // the profile's own store, as the client keeps it
    timing = VpnStateTiming{};
    build();
  }
  // The state object goes before the profile it writes into.
  void TearDown() override { state.reset(); }

  void activate(const QString& code) { QCoro::waitFor(state->activateWithCode(code)); }

  TempProfile profile;
  std::shared_ptr<SubscriptionService> service;
};

TEST_F(EnrollmentTest, DemoCodeEnrolls) {
  EXPECT_FALSE(state->isActivated());
  activate(QStringLiteral("DEMO-1234"));
  EXPECT_FALSE(state->activationError().has_value()) << state->activationErrorText().toStdString();
  EXPECT_TRUE(state->isActivated());
  EXPECT_FALSE(state->isActivating());
  EXPECT_EQ(state->userName(), "Alice Novak");
  EXPECT_TRUE(state->subscriptionUrl().contains(LocalPanel::kAliceToken));
  auto prefs = Preferences::instance();
  EXPECT_EQ(prefs->getString("subscription_url"), state->subscriptionUrl());
  EXPECT_EQ(prefs->getString("user_name"), QStringLiteral("Alice Novak"));
  EXPECT_EQ(backend->shared.value("user_name"), "Alice Novak");
  const auto* done = telemetry->find("activation_completed");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->fields["user_id"], "Alice Novak");
  EXPECT_TRUE(telemetry->find("subscription_url_updated"));
  // The locations list offers the account's servers before the first connect.
  QStringList servers;
  for (const auto& s : state->servers()) servers << s.id + '|' + s.name + '|' + s.country;
  EXPECT_EQ(servers, (QStringList{"nl-amsterdam|Amsterdam|Netherlands", "de-frankfurt|Frankfurt|Germany",
                                  "fi-helsinki|Helsinki|Finland"}));
  EXPECT_FALSE(state->hasError()) << state->errorMessageText().toStdString();
}

TEST_F(EnrollmentTest, DocumentWithoutMethodsAlsoFetchesVersionTwo) {
  activate(QStringLiteral("DEMO-5678"));
  ASSERT_TRUE(state->isActivated()) << state->activationErrorText().toStdString();
  EXPECT_GE(sharedPanel->requests("/subs/v2/").size(), 1);
  EXPECT_TRUE(state->availableMethods().contains("xhttp"));
}

TEST_F(EnrollmentTest, FailuresShowTheirMessageWithoutThePrefix) {
  const struct {
    const char* code;
    const char* message;
  } cases[] = {
      {"NOPE", "This enrollment code is not valid. Check it, or ask your administrator for a new one."},
      {"DEMO-DISABLED", "Your account is disabled. Ask your administrator to enable it."},
      {"DEMO-EXPIRED", "This enrollment code has expired. Ask your administrator for a new one."},
  };
  for (const auto& c : cases) {
    activate(QString::fromLatin1(c.code));
    EXPECT_EQ(state->activationErrorText(), c.message);
    EXPECT_FALSE(state->isActivated());
    EXPECT_FALSE(state->isActivating());
  }
  EXPECT_EQ(telemetry->count("activation_failed"), 3);
}

TEST_F(EnrollmentTest, CodeIsOneEncodedPathSegment) {
  activate(QStringLiteral("A/B?C D"));
  const QJsonArray requests = sharedPanel->requests("/activate/");
  ASSERT_EQ(requests.size(), 1);
  EXPECT_EQ(requests[0].toObject()["path"].toString(), "/activate/A%2FB%3FC%20D");
  EXPECT_EQ(state->activationErrorText(), "This enrollment code is not valid. Check it, or ask your administrator for a new one.");
}

TEST_F(EnrollmentTest, ReplyWithoutUsableSubscriptionUrl) {
  const char* replies[] = {R"({"subscription_url": "", "name": "X"})", R"({"name": "X"})",
                           R"({"subscription_url": 42})"};
  for (const char* reply : replies) {
    ASSERT_TRUE(sharedPanel->clearFaults());
    const QJsonObject fault{{"path_prefix", "/activate/"}, {"kind", "status"}, {"value", 200}, {"body", reply}};
    ASSERT_TRUE(sharedPanel->admin("POST", "/admin/fault", QJsonDocument(fault)).ok());
    activate(QStringLiteral("DEMO-1234"));
    EXPECT_FALSE(state->isActivated()) << reply;
    EXPECT_EQ(state->activationErrorText(), "Invalid activation response: missing subscription_url") << reply;
  }
  EXPECT_EQ(sharedPanel->requests("/subs/").size(), 0);
}

TEST_F(EnrollmentTest, SecondRequestWhileRunningIsIgnored) {
  ASSERT_TRUE(sharedPanel->setFault("/activate/", "delay", 0.3));
  auto first = state->activateWithCode(QStringLiteral("DEMO-1234"));
  EXPECT_TRUE(state->isActivating());
  QCoro::waitFor(state->activateWithCode(QStringLiteral("DEMO-1234")));
  QCoro::waitFor(std::move(first));
  EXPECT_EQ(sharedPanel->requests("/activate/").size(), 1);
  EXPECT_TRUE(state->isActivated());
}

// A blank code sends nothing and says what to do; a real one clears that and is sent trimmed.
TEST_F(EnrollmentTest, ScreenActionsTrimUpperCaseAndSkipBlankCodes) {
  for (const char* blank : {"", "   "}) {
    state->requestActivate(QString::fromLatin1(blank));
    EXPECT_FALSE(state->isActivating());
    EXPECT_EQ(state->activationErrorText(), "Type the enrollment code your administrator gave you, then press Activate.");
  }
  state->requestActivate(QStringLiteral("  demo-1234 \t"));
  EXPECT_TRUE(state->isActivating());
  EXPECT_EQ(state->activationErrorText(), "");
  while (state->isActivating()) QCoro::waitFor(kiv::sleep(std::chrono::milliseconds(20)));
  const QJsonArray requests = sharedPanel->requests("/activate/");
  ASSERT_EQ(requests.size(), 1);
  EXPECT_EQ(requests[0].toObject()["path"].toString(), "/activate/DEMO-1234");
  EXPECT_EQ(state->userName(), "Alice Novak");

  EXPECT_EQ(VpnState::upperCaseCode(QStringLiteral("a1b2-c3d4")), "A1B2-C3D4");
  EXPECT_EQ(state->privacyPolicyUrl(), QStringLiteral("https://127.0.0.1:%1/privacy").arg(sharedPanel->port(0)));

  EXPECT_FALSE(telemetry->remoteAllowed);
  state->requestAcceptPrivacy();
  QCoro::waitFor(kiv::sleep(std::chrono::milliseconds(20)));
  EXPECT_TRUE(state->privacyAccepted());
  EXPECT_TRUE(telemetry->remoteAllowed);
  EXPECT_EQ(Preferences::instance()->getBool("privacy_disclosure_v1"), true);
}

TEST_F(EnrollmentTest, SubscriptionUrlAcceptance) {
  const struct {
    const char* url;
    bool ok;
  } cases[] = {{"", true},
               {"HTTPS://panel.example/subs/t/config.json", true},
               {"https:///nohost", false},
               {"file:///etc/passwd", false},
               {"ftp://panel.example/x", false}};
  for (const auto& c : cases) EXPECT_EQ(VpnState::isAcceptableSubscriptionUrl(c.url), c.ok) << c.url;

  QCoro::waitFor(state->setSubscriptionUrl(QStringLiteral("ftp://panel.example/x")));
  EXPECT_EQ(state->subscriptionUrl(), "");
  const auto* rejected = telemetry->find("subscription_url_rejected");
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->fields["scheme"], "ftp");
  EXPECT_EQ(rejected->fields["has_host"], true);
}

// ---- settings delivered with the subscription ----------------------------------------------

TEST_F(EnrollmentTest, RemoteSettingsFromTheSubscription) {
  auto prefs = Preferences::instance();
  Json doc{{"outbounds", Json::array()},
           {"_kiv_settings",
            {{"ai_bypass_domains", Json::array({"OpenAI.com", "not a domain", ".claude.ai"})},
             {"settings_updated_at", "2026-02-01T00:00:00Z"},
             {"ai_bypass", false},
             {"custom_bypass_domains", Json::array({"Corp.Example"})}}}};
  state->_applyRemoteSettings(doc);
  EXPECT_FALSE(doc.contains("_kiv_settings"));
  EXPECT_EQ(state->remoteAiBypassDomains(), (QStringList{"openai.com", "claude.ai"}));
  QCoro::waitFor(kiv::sleep(std::chrono::milliseconds(50)));  // the settings land asynchronously
  EXPECT_FALSE(state->aiBypass());
  QStringList expected;
  for (const auto& d : kBuiltInAiBypassDomains) expected << QString::fromUtf8(d.data(), qsizetype(d.size()));
  expected << "corp.example";
  EXPECT_EQ(state->bypassDomains(), expected);
  EXPECT_EQ(prefs->getString("settings_synced_at"), QStringLiteral("2026-02-01T00:00:00Z"));
  const auto* synced = telemetry->find("settings_synced");
  ASSERT_TRUE(synced);
  EXPECT_EQ(synced->fields["direction"], "config_restore");

  // An older or equal stamp changes nothing; local unpushed changes are never overwritten.
  const struct {
    const char* stamp;
    bool dirty;
  } ignored[] = {{"2026-02-01T00:00:00Z", false}, {"2026-01-01T00:00:00Z", false}, {"2027-01-01T00:00:00Z", true}};
  for (const auto& c : ignored) {
    prefs->setBool("settings_dirty", c.dirty);
    QCoro::waitFor(state->_applySettingsFromConfig(
        Json{{"settings_updated_at", c.stamp}, {"ai_bypass", true}, {"bypass_domains", Json::array()}}));
    EXPECT_FALSE(state->aiBypass()) << c.stamp;
    EXPECT_EQ(state->bypassDomains(), expected) << c.stamp;
  }

  Json bad{{"_kiv_settings", Json::array()}};
  try {
    state->_applyRemoteSettings(bad);
    ADD_FAILURE() << "accepted a list";
  } catch (const KivError& e) {
    EXPECT_EQ(e.message(), "Invalid subscription config: _kiv_settings must be an object");
  }
}

}  // namespace
