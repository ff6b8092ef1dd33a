// The organisation's managed policy on the state object: locked and preset settings, its domains
// and methods, enrollment from it, and its changes while the client runs.
#include <gtest/gtest.h>

#include "settings_fixture.h"

using namespace kiv;
using namespace kiv::test;

// ---------------------------------------------------------------------------------------------
// managed policy

namespace {
// The text has to be well-formed JSON, because the parser's result is dereferenced without a test.
// Unusable members inside valid JSON are fine here: they come back through policyProblems(), which
// tests below read.
ManagedPolicy policyOf(const char* json) {
  return policyFromJson(*parseJson(QByteArray(json)), QStringLiteral("test policy"));
}
}  // namespace

// Backend and policy are replaced before init(), so the state object starts with them. The locked
// value is applied at start without any user action.
TEST_F(SettingsTest, PolicyTurnsTheLockedKillSwitchOnAndRefusesTurningItOff) {
  backend = std::make_shared<ObedientGuard>();
  policy = std::make_shared<FakePolicy>(policyOf(R"({"kill_switch": true, "locked": ["kill_switch"]})"));
  auto& s = init();
  pump(50ms);
  EXPECT_TRUE(s.killSwitch());
  // Exactly one call: the start turns the guard on once and does not repeat it.
  EXPECT_EQ(countCalls(QStringLiteral("begin true")), 1);
  EXPECT_EQ(s.managedSettings(), QStringList{"kill_switch"});

  kiv::waitBlocking(s.setKillSwitch(false));
  EXPECT_TRUE(s.killSwitch());
  EXPECT_EQ(s.errorMessageText(), kManagedText);
  // The refusal comes before the guard is reached, so protection never drops for a moment while
  // the request is turned down.
  EXPECT_EQ(countCalls(QStringLiteral("begin false")), 0);
  EXPECT_EQ(telemetry->count(QStringLiteral("managed_setting_refused")), 1);
  // Asking for the locked value itself is no change, so it is no refusal.
  s.setError({});
  // The old refusal text had to be cleared first, or it would still be there and fail the next
  // check.
  kiv::waitBlocking(s.setKillSwitch(true));
  EXPECT_NE(s.errorMessageText(), kManagedText);
}

TEST_F(SettingsTest, PolicyPresetsCountUntilTheUserChoseAndLocksAlways) {
  struct Case {
    const char* name;
    // nullopt leaves the key out of the preferences, which is different from a stored false.
    std::optional<bool> stored;
    bool locked;
    bool expected;      // the value after start
    bool userMayChange;
  };
  // The policy's value is false in all four cases, so a stored true is what tells the user's
  // choice from the policy's.
  const std::vector<Case> cases{
      {"preset, nothing stored", std::nullopt, false, false, true},
      {"preset, the user's own value stays", true, false, true, true},
      {"locked over the user's value", true, true, false, false},
      {"locked, nothing stored", std::nullopt, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own preferences and backend. Tearing down first pairs with the SetUp
    // that gtest ran before the body, and gtest's own TearDown then ends the last case.
    TearDown();
    SetUp();
    if (c.stored) prefs->setBool(QStringLiteral("ru_bypass"), *c.stored);
    policy = std::make_shared<FakePolicy>(
        policyOf(c.locked ? R"({"ru_bypass": false, "locked": ["ru_bypass"]})" : R"({"ru_bypass": false})"));
    auto& s = init();
    EXPECT_EQ(s.ruBypass(), c.expected);
    EXPECT_EQ(backend->shared.value(QStringLiteral("ru_bypass")), c.expected ? "true" : "false");
    // A preset becomes the user's own value; a locked one leaves the user's stored choice alone.
    if (!c.locked) EXPECT_EQ(prefs->getBool(QStringLiteral("ru_bypass")), c.expected);
    else EXPECT_EQ(prefs->getBool(QStringLiteral("ru_bypass")), c.stored);
    // Every case asks for true. Unlocked, the value is true afterwards and no refusal text
    // appears; locked, it stays false and the text is set.
    kiv::waitBlocking(s.setRuBypass(true));
    EXPECT_EQ(s.ruBypass(), c.userMayChange);
    EXPECT_EQ(s.errorMessageText() == kManagedText, !c.userMayChange);
  }
}

TEST_F(SettingsTest, PolicyDomainsAreAddedSurviveTheRestoreAndCannotBeRemoved) {
  prefs->setStringList(QStringLiteral("bypass_domains"), {"mine.example"});
  panel->settings = SyncedSettings{true, {"server.example"}, QStringLiteral("2099-01-01T00:00:00Z")};
  // One entry is usable and one is not: "Corp.Example" is taken in lower case, while "not a
  // domain" is left out and reported without spoiling its neighbour.
  policy = std::make_shared<FakePolicy>(policyOf(R"({"bypass_domains": ["Corp.Example", "not a domain"]})"));
  auto& s = init();
  pump(20ms);
  // The restore replaced the user's list; the organisation's domain stays in it.
  EXPECT_EQ(s.bypassDomains(), (QStringList{"server.example", "corp.example"}));
  EXPECT_EQ(s.managedBypassDomains(), QStringList{"corp.example"});
  EXPECT_EQ(s.policyProblems(), QStringList{"bypass_domains: \"not a domain\" is not a domain"});
  kiv::waitBlocking(s.removeBypassDomain(QStringLiteral("corp.example")));
  EXPECT_TRUE(s.bypassDomains().contains("corp.example"));
  EXPECT_EQ(s.errorMessageText(), kManagedText);
  // Without a lock only the organisation's own entries are fixed; the rest of the list still
  // belongs to the user.
  kiv::waitBlocking(s.removeBypassDomain(QStringLiteral("server.example")));
  EXPECT_EQ(s.bypassDomains(), QStringList{"corp.example"});

  // Locked: nothing is added either, and the service's copy does not replace the list.
  TearDown();
  SetUp();
  prefs->setStringList(QStringLiteral("bypass_domains"), {"mine.example"});
  panel->settings = SyncedSettings{true, {"server.example"}, QStringLiteral("2099-01-01T00:00:00Z")};
  // The policy locks the list without giving one, so what is held fast is the user's stored list,
  // mine.example.
  policy = std::make_shared<FakePolicy>(policyOf(R"({"locked": ["bypass_domains"]})"));
  auto& locked = init();
  pump(20ms);
  EXPECT_EQ(locked.bypassDomains(), QStringList{"mine.example"});
  // The call yields true although nothing was added, so the refusal has to be read from the
  // unchanged list and the error text.
  EXPECT_TRUE(kiv::waitBlocking(locked.addBypassDomain(QStringLiteral("new.example"))));
  EXPECT_EQ(locked.bypassDomains(), QStringList{"mine.example"});
  EXPECT_EQ(locked.errorMessageText(), kManagedText);
}

TEST_F(SettingsTest, PolicyMethodsNarrowTheOfferAndALockedMethodStays) {
  prefs->setStringList(QStringLiteral("available_methods"), {"direct", "xhttp"});
  prefs->setString(QStringLiteral("bypass_method"), QStringLiteral("direct"));
  // The offer becomes what both lists share: direct and xhttp narrowed by xhttp leaves xhttp. The
  // stored choice, direct, is no longer on offer, so the state moves to xhttp.
  policy = std::make_shared<FakePolicy>(policyOf(R"({"methods": ["xhttp"]})"));
  auto& s = init();
  EXPECT_EQ(s.availableMethods(), QStringList{"xhttp"});
  EXPECT_EQ(s.bypassMethod(), QStringLiteral("xhttp"));
  kiv::waitBlocking(s.switchMethod(QStringLiteral("direct")));
  EXPECT_EQ(s.bypassMethod(), QStringLiteral("xhttp"));
  EXPECT_EQ(s.errorMessageText(), kManagedText);

  TearDown();
  SetUp();
  prefs->setStringList(QStringLiteral("available_methods"), {"direct", "xhttp"});
  // Locking the method without a "methods" list leaves the offer whole and freezes only the
  // choice.
  policy = std::make_shared<FakePolicy>(policyOf(R"({"locked": ["method"]})"));
  auto& locked = init();
  EXPECT_EQ(locked.availableMethods(), (QStringList{"direct", "xhttp"}));
  kiv::waitBlocking(locked.switchMethod(QStringLiteral("xhttp")));
  EXPECT_EQ(locked.bypassMethod(), QStringLiteral("direct"));
  EXPECT_EQ(locked.errorMessageText(), kManagedText);
}

TEST_F(SettingsTest, PolicyEnrollsAtFirstStartWithoutTheNotice) {
  // Without a stored URL the state is not enrolled, and without the stored notice any acceptance
  // seen later must come from the policy.
  prefs->remove(QStringLiteral("subscription_url"));
  prefs->remove(QStringLiteral("privacy_disclosure_v1"));
  panel->activation = Json{{"subscription_url", kAccountUrl.toStdString()}, {"name", "Alice"}};
  policy = std::make_shared<FakePolicy>(policyOf(R"({"enrollment_code": "demo-1234", "privacy_notice_accepted": true})"));
  auto& s = init();
  pump(50ms);
  // An assertion that ends the test, because the next line indexes the first entry.
  ASSERT_EQ(panel->activations.size(), 1);
  // The code is sent in upper case: demo-1234 becomes DEMO-1234.
  EXPECT_TRUE(panel->activations[0].endsWith(QStringLiteral("/activate/DEMO-1234")));
  EXPECT_TRUE(s.isActivated());
  EXPECT_EQ(s.subscriptionUrl(), kAccountUrl);
  EXPECT_EQ(s.userName(), QStringLiteral("Alice"));
  EXPECT_TRUE(s.privacyAccepted());
  // The organisation's notice is not stored as the user's choice.
  EXPECT_FALSE(prefs->contains(QStringLiteral("privacy_disclosure_v1")));

  // Enrolled: the code is not sent again at the next start.
  state.reset();
  // The second object starts over the same preferences and panel, so a repeated enrollment would
  // raise the activation count to 2.
  auto& again = init();
  pump(50ms);
  EXPECT_EQ(panel->activations.size(), 1);
  EXPECT_TRUE(again.isActivated());
}

TEST_F(SettingsTest, PolicySubscriptionUrlGetsTheStoredUrlsChecks) {
  for (const char* url : {"https://panel.kiv.test:9443/subs/abc/config.json", "http://panel.kiv.test/subs/abc", "ftp://x/y"}) {
    SCOPED_TRACE(url);
    TearDown();
    SetUp();
    prefs->remove(QStringLiteral("subscription_url"));
    // The member is filled in directly, without policyFromJson, so a refusal can come only from
    // the state's handling of the URL.
    ManagedPolicy p;
    p.subscriptionUrl = QString::fromLatin1(url);
    policy = std::make_shared<FakePolicy>(p);
    auto& s = init();
    pump(20ms);
    const bool secure = QString::fromLatin1(url).startsWith(QStringLiteral("https://"));
    EXPECT_EQ(s.isActivated(), secure);
    // Each URL ends in one of two ways: it activates the client, or it is reported as a problem
    // and the client stays unenrolled.
    EXPECT_EQ(s.policyProblems().contains(QStringLiteral("subscription_url: the URL was refused")), !secure);
  }
}

TEST_F(SettingsTest, PolicyChangesApplyWhileRunning) {
  policy = std::make_shared<FakePolicy>(ManagedPolicy{});
  auto& s = init();
  EXPECT_TRUE(s.adBlock());
  // Counting begins after init(), so signals from the start itself are not included.
  int settingsSignals = 0;
  QObject::connect(&s, &VpnState::settingsChanged, &s, [&] { ++settingsSignals; });
  // The unknown member is reported, yet the valid ones beside it still take effect.
  policy->set(policyOf(R"({"ad_block": false, "locked": ["ad_block"], "surprise": 1})"));
  pump(20ms);
  EXPECT_FALSE(s.adBlock());
  EXPECT_EQ(backend->shared.value(QStringLiteral("ad_block")), QStringLiteral("false"));
  EXPECT_EQ(s.policyProblems(), QStringList{"surprise: unknown member"});
  // At least one signal, since how many a single policy change emits is not part of the rule.
  EXPECT_GE(settingsSignals, 1);
  kiv::waitBlocking(s.setAdBlock(true));
  EXPECT_FALSE(s.adBlock());
  // The lock lifted: the user may change it again.
  policy->set(ManagedPolicy{});
  pump(20ms);
  EXPECT_TRUE(s.managedSettings().isEmpty());
  EXPECT_TRUE(s.policyProblems().isEmpty());
  // What the value is right after the lock goes is left open; the test only requires that the
  // user's change is accepted again.
  kiv::waitBlocking(s.setAdBlock(true));
  EXPECT_TRUE(s.adBlock());
}
