// The state object's parts on their own: the server catalog, the user's settings with the
// managed policy, and the enrollment. No state object, no engine side.
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/preferences.h"
#include "engine_config/bypass_domains.h"
#include "state/enrollment.h"
#include "state/server_catalog.h"
#include "state/user_settings.h"

using namespace kiv;

namespace {

// The id doubles as the name, so servers made here differ only by id.
Server server(const char* id) { return Server{id, id, "🌐", ""}; }

// Keeps the order of the list, so comparing ids also checks the order.
QStringList ids(const QList<Server>& servers) {
  QStringList out;
  for (const auto& s : servers) out << s.id;
  return out;
}

QStringList builtInAi() {
  QStringList out;
  // The length is passed explicitly, so the conversion does not rely on a terminating null.
  for (auto d : kBuiltInAiBypassDomains) out << QString::fromUtf8(d.data(), static_cast<qsizetype>(d.size()));
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// server catalog

// A new list keeps the choice it still holds, else moves it to the default server, else to the
// first one; each adoption is one notice, and one that changes nothing is none.
TEST(ServerCatalogPart, AdoptingAListKeepsOrMovesTheChoice) {
  // `moved` is whether adopt() hands back a server, which it does only when the choice had to
  // change. `notices` counts changed() signals for the whole adoption.
  struct Case {
    const char* what;
    QString chosen;
    QList<Server> next;
    QString after;
    bool moved;
    int notices;
  };
  // nl-amsterdam is the default server. In the second row it comes after jp-tokyo and is still
  // chosen, so the default goes before the order of the list; with both gone, the first entry,
  // jp-tokyo, is taken.
  const QList<Server> start{server("nl-amsterdam"), server("de-fra")};
  const Case cases[] = {
      {"choice still listed", "de-fra", {server("de-fra"), server("jp-tokyo")}, "de-fra", false, 1},
      {"choice gone, default listed", "de-fra", {server("jp-tokyo"), server("nl-amsterdam")}, "nl-amsterdam", true, 1},
      {"choice and default gone", "de-fra", {server("jp-tokyo"), server("us-ny")}, "jp-tokyo", true, 1},
      {"the same list again", "de-fra", start, "de-fra", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServerCatalog catalog;
    catalog.setServers(start);
    catalog.setSelectedId(c.chosen);
    // Attached after the setup calls, so their own notices are not counted.
    QSignalSpy changed(&catalog, &ServerCatalog::changed);
    const auto chosen = catalog.adopt(c.next);
    EXPECT_EQ(catalog.selectedId(), c.after);
    EXPECT_EQ(chosen.has_value(), c.moved);
    if (chosen) EXPECT_EQ(chosen->id, c.after);
    EXPECT_EQ(ids(catalog.servers()), ids(c.next));
    // One notice even when the list and the choice both change, so a listener does not see the new
    // list with the old choice.
    EXPECT_EQ(changed.count(), c.notices);
  }
}

// storeLatencies() and markUnanswered() return true only when a stored delay changed, and a notice
// goes out in just those cases. The value -1 stands for a timeout.
TEST(ServerCatalogPart, DelaysChangeOnlyWhatTheReportAnswered) {
  ServerCatalog catalog;
  catalog.setServers({server("nl-amsterdam"), server("de-fra"), server("jp-tokyo")});
  QSignalSpy changed(&catalog, &ServerCatalog::changed);
  // The backend's single-outbound form carries the tag and its delay besides the member's own.
  EXPECT_TRUE(catalog.storeLatencies({{"tag", "de-fra"}, {"delayMs", 40}, {"de-fra", 40}, {"jp-tokyo", "12"}}));
  // `tag` and `delayMs` are not members, and the delay of jp-tokyo is a string instead of a
  // number, so de-fra is the only entry stored.
  EXPECT_EQ(catalog.latencies(), (std::map<QString, int>{{"de-fra", 40}}));
  // The same delay again is no change, so it returns false and the count stays at one.
  EXPECT_FALSE(catalog.storeLatencies({{"de-fra", 40}}));
  EXPECT_EQ(changed.count(), 1);
  // A group test answered only for one member: the others timed out.
  EXPECT_TRUE(catalog.markUnanswered(QVariantMap{{"de-fra", 41}}));
  // de-fra keeps 40 although the report says 41: markUnanswered() only writes -1 for members the
  // report lacks and does not store the delays it carries.
  EXPECT_EQ(catalog.latencies(), (std::map<QString, int>{{"de-fra", 40}, {"nl-amsterdam", -1}, {"jp-tokyo", -1}}));
  EXPECT_FALSE(catalog.markUnanswered(QVariantMap{{"de-fra", 41}}));
  // No report at all: every member timed out.
  EXPECT_TRUE(catalog.markUnanswered(std::nullopt));
  EXPECT_EQ(catalog.latencies().at("de-fra"), -1);
  // Three notices: the stored delay, the two members marked first, and de-fra marked by the empty
  // report.
  EXPECT_EQ(changed.count(), 3);
  // de-fra is already at -1, so marking it once more sends no notice.
  catalog.markTimedOut("de-fra");
  EXPECT_EQ(changed.count(), 3);
}

// readStored() returns the servers and the tag as a value, so the written form can be compared
// with the catalog that produced it.
TEST(ServerCatalogPart, StoredFormReadsBackAndMalformedOnesFail) {
  ServerCatalog catalog;
  catalog.setServers({Server{"de-fra", "Frankfurt", "🇩🇪", "Germany"}, Server{"us-ny", "New York", "🇺🇸", "United States"}});
  catalog.setSelectorTag("main");
  const auto read = ServerCatalog::readStored(catalog.storedForm());
  EXPECT_EQ(read.servers, catalog.servers());
  EXPECT_EQ(read.selectorTag, "main");
  // The old form (a bare list) has no tag; retired servers are left out.
  const auto old = ServerCatalog::readStored(
      R"j([{"id":"x-grpc","name":"a","flag":"f","country":"c"},{"id":"de-fra","name":"Frankfurt (VLESS)","flag":"f","country":"c"}])j");
  EXPECT_EQ(ids(old.servers), QStringList{"de-fra"});
  // The protocol suffix is cut from the old name: "Frankfurt (VLESS)" reads as "Frankfurt".
  EXPECT_EQ(old.servers[0].name, "Frankfurt");
  EXPECT_TRUE(old.selectorTag.isEmpty());
  // In order: text that is not JSON, servers that are not a list, an entry that is not an object,
  // an entry without its country, and a tag that is not a string. Each one fails as a whole
  // instead of giving a partial list.
  for (const char* bad : {"nope", R"({"servers":3})", R"([1])", R"([{"id":"a","name":"b","flag":"c"}])",
                          R"({"servers":[],"selector_tag":7})"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(ServerCatalog::readStored(QString::fromUtf8(bad)), KivError);
  }
}

// ---------------------------------------------------------------------------------------------
// user settings

class UserSettingsPart : public ::testing::Test {
 protected:
  // Declared before the store because members are built in this order and destroyed in reverse:
  // the directory exists when the store gets its path and outlives it.
  QTemporaryDir dir;
  Preferences store{dir.filePath("prefs.ini")};
  UserSettings settings;
};

// The first three calls set the defaults again (kill switch off, bypass on, method direct) and
// stay silent. After them only the kill switch and the first domain list are changes, which makes
// two.
TEST_F(UserSettingsPart, SettersNotifyOnlyAChange) {
  QSignalSpy changed(&settings, &UserSettings::changed);
  settings.setKillSwitch(false);
  settings.setRuBypass(true);
  settings.setBypassMethod("direct");
  EXPECT_EQ(changed.count(), 0);
  settings.setKillSwitch(true);
  settings.setBypassDomains({"corp.example"});
  settings.setBypassDomains({"corp.example"});
  EXPECT_EQ(changed.count(), 2);
}

// Locked values always win; preset ones only where the user has no stored choice yet, and are
// stored as theirs. The whole application is one notice.
TEST_F(UserSettingsPart, PolicyLocksAndPresets) {
  store.setBool("ai_bypass", true);  // the user's own choice
  ManagedPolicy policy;
  policy.ruBypass = false;   // preset, no stored choice: taken and stored
  policy.aiBypass = false;   // preset over a stored choice: left alone
  policy.adBlock = false;    // locked: taken, not stored
  policy.locked = {"ad_block"};
  policy.bypassDomains = {"Corp.Example", "not a domain"};
  policy.methods = QStringList{"xhttp"};
  // The policy allows only xhttp, so this choice is one that applyPolicy() has to replace.
  settings.setBypassMethod("direct");
  settings.setPolicy(policy);
  // Attached after setPolicy(), so it counts only the notice of applyPolicy(), which covers
  // several changed settings at once.
  QSignalSpy changed(&settings, &UserSettings::changed);
  EXPECT_TRUE(settings.applyPolicy(store));
  EXPECT_EQ(changed.count(), 1);
  EXPECT_FALSE(settings.ruBypass());
  EXPECT_EQ(store.getBool("ru_bypass"), std::optional<bool>(false));
  EXPECT_TRUE(settings.aiBypass());
  EXPECT_FALSE(settings.adBlock());
  EXPECT_FALSE(store.contains("ad_block"));
  // The policy's domain is lowercased and the malformed one is dropped, leaving a line in
  // `problems` that names the setting. The bad entry does not stop the rest of the policy.
  EXPECT_EQ(settings.policyDomains(), QStringList{"corp.example"});
  EXPECT_TRUE(settings.bypassDomains().contains("corp.example"));
  EXPECT_FALSE(settings.canRemoveBypassDomain("corp.example"));
  EXPECT_EQ(settings.policy().problems, QStringList{"bypass_domains: \"not a domain\" is not a domain"});
  EXPECT_EQ(settings.availableMethods(), QStringList{"xhttp"});
  EXPECT_EQ(settings.bypassMethod(), "xhttp");
  // Applying it again changes nothing, and finds each problem once.
  changed.clear();
  // By now the preset is stored as the user's value and every setting already agrees with the
  // policy. The problems are gathered afresh on each application, so the count stays at one.
  EXPECT_FALSE(settings.applyPolicy(store));
  EXPECT_EQ(changed.count(), 0);
  EXPECT_EQ(settings.policy().problems.size(), 1);
}

TEST_F(UserSettingsPart, RefusalsAndThePolicysKillSwitch) {
  ManagedPolicy policy;
  policy.killSwitch = true;
  policy.ruBypass = true;
  policy.locked = {"kill_switch", "bypass_domains"};
  settings.setPolicy(policy);
  struct Case {
    const char* setting;
    bool wanted;
    bool refused;
  } cases[] = {{"kill_switch", false, true}, {"kill_switch", true, false}, {"ru_bypass", false, false},
               {"bypass_domains", true, true}};
  // A refusal needs a lock and, for the kill switch, a value other than the policy's: asking for
  // true is let through because the policy also says true. ru_bypass has a policy value but no
  // lock, so the user may change it.
  for (const auto& c : cases) EXPECT_EQ(settings.refuses(c.setting, c.wanted), c.refused) << c.setting;
  // Locked: asked for whatever the user stored, until it holds.
  store.setBool("kill_switch", false);
  // policyKillSwitch() returns the value still to be asked for, or nothing when there is nothing
  // to do. The lock outweighs the stored false, and the switch is still off, so it returns true.
  EXPECT_EQ(settings.policyKillSwitch(store), std::optional<bool>(true));
  settings.setKillSwitch(true);
  EXPECT_EQ(settings.policyKillSwitch(store), std::nullopt);
  // Only preset: the user's stored choice counts.
  policy.locked.clear();
  settings.setPolicy(policy);
  // Switched off again so that the empty result below comes from the user's stored false and not
  // from the switch already matching the policy.
  settings.setKillSwitch(false);
  EXPECT_EQ(settings.policyKillSwitch(store), std::nullopt);
  // Without a stored choice the preset applies again, and the switch is off, so true is asked for.
  store.remove("kill_switch");
  EXPECT_EQ(settings.policyKillSwitch(store), std::optional<bool>(true));
}

// The returned flags tell which settings were taken from the document, and a locked one is
// skipped. A taken list replaces the user's domains, but the policy's corp.example is put back at
// its end.
TEST_F(UserSettingsPart, DocumentSettingsRespectTheLocksAndKeepThePolicysDomains) {
  ManagedPolicy policy;
  policy.bypassDomains = {"corp.example"};
  settings.setPolicy(policy);
  settings.applyPolicy(store);
  struct Case {
    const char* what;
    const char* document;
    QStringList locked;
    bool aiTaken, domainsTaken;
    QStringList domains;  // after, when taken
  } cases[] = {
      {"both", R"({"ai_bypass":false,"bypass_domains":["A.example","bad domain"]})", {}, true, true,
       {"a.example", "corp.example"}},
      {"legacy list after the built-in one", R"({"custom_bypass_domains":["b.example"]})", {}, false, true,
       builtInAi() + QStringList{"b.example", "corp.example"}},
      {"locked", R"({"ai_bypass":false,"bypass_domains":["a.example"]})", {"ai_bypass", "bypass_domains"}, false,
       false, {}},
      {"not a boolean", R"({"ai_bypass":"no"})", {}, false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // New settings for each row, so a value taken from one document cannot pass for the result of
    // the next.
    UserSettings fresh;
    ManagedPolicy p = policy;
    p.locked = c.locked;
    fresh.setPolicy(p);
    fresh.applyPolicy(store);
    const auto taken = fresh.takeFromDocument(*parseJson(QString::fromUtf8(c.document)));
    EXPECT_EQ(taken.aiBypass, c.aiTaken);
    EXPECT_EQ(taken.bypassDomains, c.domainsTaken);
    // In the first row "A.example" is lowercased, "bad domain" is dropped and corp.example
    // follows. The legacy key holds only the user's additions, so the built-in list goes in front
    // of them.
    if (c.domainsTaken) EXPECT_EQ(fresh.bypassDomains(), c.domains);
    // The setting is on by default and the documents that are taken turn it off. The string "no"
    // is not read as false, so that row stays on.
    EXPECT_EQ(fresh.aiBypass(), !c.aiTaken);
  }
}

// A refused beginPush() leaves a mark that a change came in. The outcome is reported first, then
// endPush() frees the slot and returns whether another push is needed.
TEST_F(UserSettingsPart, OnePushAtATimeAndOneMoreForWhatCameDuringIt) {
  EXPECT_TRUE(settings.beginPush());
  EXPECT_FALSE(settings.beginPush());  // a change while it runs
  EXPECT_FALSE(settings.beginPush());
  EXPECT_TRUE(settings.pushPending());
  settings.pushSucceeded();
  // Two calls were refused, yet they leave one mark and not a count, so a single push covers both
  // changes.
  EXPECT_TRUE(settings.endPush());  // exactly one more
  EXPECT_TRUE(settings.beginPush());
  settings.pushFailed();
  EXPECT_TRUE(settings.endPush());  // a failure asks again, later
  EXPECT_EQ(settings.pushFailures(), 1);
  EXPECT_TRUE(settings.beginPush());
  settings.pushSucceeded();
  EXPECT_FALSE(settings.endPush());
  // A success sets the failure count back to zero, so an earlier failure does not carry over.
  EXPECT_EQ(settings.pushFailures(), 0);
  EXPECT_FALSE(settings.pushRunning());
}

// ---------------------------------------------------------------------------------------------
// enrollment

TEST(EnrollmentPart, OneActivationAtATime) {
  Enrollment enrollment(QStringLiteral("https://kiv.test"));
  QSignalSpy changed(&enrollment, &Enrollment::changed);
  // Sets an error without starting an activation, so beginActivation() can still succeed right
  // after it.
  enrollment.refuseEmptyCode();
  EXPECT_TRUE(enrollment.activationError().has_value());
  EXPECT_TRUE(enrollment.beginActivation());
  EXPECT_FALSE(enrollment.activationError().has_value());  // a new attempt clears the old error
  EXPECT_FALSE(enrollment.beginActivation());
  enrollment.refuseEmptyCode();  // the running one is not disturbed
  EXPECT_FALSE(enrollment.activationError().has_value());
  enrollment.finishActivation(QStringLiteral("Code not found"));
  EXPECT_FALSE(enrollment.isActivating());
  EXPECT_EQ(enrollment.activationError(), std::optional<QString>("Code not found"));
  // The three are the refused empty code, the start and the finish. The second start and the
  // second empty code came during a running activation, changed nothing and sent no notice.
  EXPECT_EQ(changed.count(), 3);
  EXPECT_TRUE(enrollment.beginActivation());
  // No error text means success: the activation ends and leaves no error behind.
  enrollment.finishActivation(std::nullopt);
  EXPECT_FALSE(enrollment.activationError().has_value());
}

TEST(EnrollmentPart, ServicePagesAndTheAnswerToACode) {
  // The two trailing slashes must go, or the page addresses below would contain empty path
  // segments.
  const Enrollment enrollment(QStringLiteral("https://kiv.test//"));
  // The code is encoded as one path segment. Left as they are, its slash would split the path and
  // its question mark would start a query.
  EXPECT_EQ(enrollment.enrollmentUrlFor("AB/C?D"), "https://kiv.test/activate/AB%2FC%3FD");
  EXPECT_EQ(enrollment.privacyPolicyUrl(), "https://kiv.test/privacy");
  struct Case {
    const char* reply;
    std::optional<QString> url;  // nothing: refused
    QString name;
  } cases[] = {
      {R"({"subscription_url":"https://panel.kiv.test/sub/a","name":7})", "https://panel.kiv.test/sub/a", "7"},
      {R"({"subscription_url":"https://panel.kiv.test/sub/a"})", "https://panel.kiv.test/sub/a", ""},
      {R"({"subscription_url":["https://panel.kiv.test/sub/a"]})", std::nullopt, ""},
      {R"({"subscription_url":"ftp://panel.kiv.test/a"})", std::nullopt, ""},
      {R"({"name":"x"})", std::nullopt, ""},
      {R"([1])", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    const Json reply = *parseJson(QString::fromUtf8(c.reply));
    if (!c.url) {
      // The address must be a string with a web scheme: a list, an ftp address, a missing field
      // and a reply that is not an object all throw, so the caller gets no half-read reply.
      EXPECT_THROW(Enrollment::readReply(reply), KivError);
      continue;
    }
    const auto read = Enrollment::readReply(reply);
    EXPECT_EQ(read.subscriptionUrl, *c.url);
    // The name is optional and read leniently: the number 7 becomes "7", and a missing name is
    // empty and does not cause a refusal.
    EXPECT_EQ(read.name, c.name);
  }
}
