// Server catalog, server choice and latency tests of the state object, over small documents and
// a scriptable engine side.
#include <gtest/gtest.h>

#include "catalog_fixture.h"

using namespace kiv;
using namespace kiv::test;

// ---------------------------------------------------------------------------------------------
// parsing

TEST(CatalogParsing, DocumentsToCatalogs) {
  struct Case {
    const char* what;
    const char* document;
    std::optional<QStringList> rows;  // "id|name|country|flag"; nothing: no catalog
    QString selectorTag = QStringLiteral("select");
  };
  const Case cases[] = {
      {"English name trimmed, (vless) suffix dropped, country from the prefix",
       R"({"available_servers":[{"id":"de-fra","name":"x","name_en":"  Frankfurt am Main (vless)  ","flag":"🇩🇪"}]})",
       QStringList{"de-fra|Frankfurt am Main|Germany|🇩🇪"}},
      {"a name that is only the suffix stays",
       R"({"available_servers":[{"id":"nl-x","name":"(VLESS\u0029","flag":"🇳🇱"}]})", QStringList{"nl-x|(VLESS)|Netherlands|🇳🇱"}},
      {"no flag, numeric id, non-object skipped; a prefix that names no country gives no country",
       R"({"available_servers":[{"id":"nl-a","name":"A"},{"id":7,"name":"B","flag":"f"},3,{"id":"zz-b","name":"B","flag":"🏳"}]})",
       QStringList{"zz-b|B||🏳"}},
      {"a country code outside the short table still names its country",
       R"({"available_servers":[{"id":"fi-helsinki","name":"Хельсинки","name_en":"Helsinki","flag":"🇫🇮"}]})",
       QStringList{"fi-helsinki|Helsinki|Finland|🇫🇮"}},
      {"no usable servers: the selector's members instead",
       R"({"available_servers":[{"id":1}],"outbounds":[{"type":"selector","tag":"select","outbounds":["auto","nl-amsterdam","nl-old-grpc","relay-1","jp-tokyo-1",5]}]})",
       QStringList{"nl-amsterdam|Amsterdam|Netherlands|🇳🇱", "jp-tokyo-1|Tokyo 1|Japan|🇯🇵"}},
      {"an id without a dash is its own name; a prefix that names no country gets the globe and no country; "
       "a country code its flag",
       R"({"outbounds":[{"type":"selector","tag":"select","outbounds":["solo","xx-far-away","fi-helsinki"]}]})",
       QStringList{"solo|solo||🌐", "xx-far-away|Far Away||🌐", "fi-helsinki|Helsinki|Finland|🇫🇮"}},
      {"route final names a second selector: its members and its tag",
       R"({"outbounds":[{"type":"selector","tag":"select","outbounds":["nl-amsterdam"]},{"type":"selector","tag":"proxy","outbounds":["us-newyork","us-newyork-xhttp"]}],"route":{"final":"proxy"}})",
       QStringList{"us-newyork|New York|United States|🇺🇸", "us-newyork-xhttp|New York (XHTTP)|United States|🇺🇸"},
       QStringLiteral("proxy")},
      {"a selector whose members are not a list: no catalog",
       R"({"outbounds":[{"type":"selector","tag":"select","outbounds":"nl-amsterdam"}]})", std::nullopt},
      {"selectors without the resolved tag: no catalog", R"({"outbounds":[{"type":"vless","tag":"nl-a"}]})", std::nullopt},
      {"neither member", R"({"route":{}})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QString tag = QStringLiteral("select");
    const auto parsed = VpnState::parseServersFromConfig(Json::parse(c.document), &tag);
    ASSERT_EQ(parsed.has_value(), c.rows.has_value());
    if (!parsed) continue;
    QStringList rows;
    for (const auto& s : *parsed) rows << s.id + '|' + s.name + '|' + s.country + '|' + s.flag;
    EXPECT_EQ(rows, *c.rows);
    EXPECT_EQ(tag, c.selectorTag);
  }
}

TEST_F(Catalog, DownloadedCatalogKeepsOrMovesTheChoice) {
  struct Case {
    const char* what;
    QString selected;
    const char* document;
    QStringList catalog;
    QString chosen;
    QString message;  // empty: none
  };
  const Case cases[] = {
      {"choice still offered", "de-fra",
       R"({"available_servers":[{"id":"nl-amsterdam","name":"Amsterdam","flag":"n"},{"id":"de-fra","name":"F","flag":"d"}]})",
       {"nl-amsterdam", "de-fra"}, "de-fra", ""},
      {"choice gone, Amsterdam offered", "gb-london",
       R"({"available_servers":[{"id":"de-fra","name":"F","flag":"d"},{"id":"nl-amsterdam","name":"Amsterdam","flag":"n"}]})",
       {"de-fra", "nl-amsterdam"}, "nl-amsterdam", "Selected server no longer available, using Amsterdam"},
      {"choice gone, no Amsterdam: the first", "nl-amsterdam",
       R"({"available_servers":[{"id":"sg-1","name":"Singapore One","flag":"s"},{"id":"de-fra","name":"F","flag":"d"}]})",
       {"sg-1", "de-fra"}, "sg-1", "Selected server no longer available, using Singapore One"},
      {"a document without servers leaves everything", "jp-tokyo-1", R"({"route":{}})",
       {"nl-amsterdam", "de-fra", "jp-tokyo-1"}, "jp-tokyo-1", ""},
      {"an empty selector leaves everything", "jp-tokyo-1", R"({"outbounds":[{"type":"selector","tag":"select","outbounds":[]}]})",
       {"nl-amsterdam", "de-fra", "jp-tokyo-1"}, "jp-tokyo-1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The choice was offered by the catalog before this document.
    auto before = three();
    if (std::none_of(before.begin(), before.end(), [&](const Server& x) { return x.id == c.selected; }))
      before << Server{c.selected, c.selected, QString(), QString()};
    CatalogTestAccess::setServers(*state, before);
    waitBlocking(state->selectServer(c.selected));
    state->setError(QString());
    waitBlocking(CatalogTestAccess::update(*state, Json::parse(c.document)));
    EXPECT_EQ(ids(), c.catalog);
    EXPECT_EQ(state->selectedServerId(), c.chosen);
    EXPECT_EQ(prefs->getString("selected_server").value_or(""), c.chosen);
    EXPECT_EQ(state->errorMessageText(), c.message);
  }
}

TEST_F(Catalog, StoredCatalogBelongsToItsAccount) {
  // Account A downloads a catalog behind the selector "proxy".
  waitBlocking(CatalogTestAccess::update(
      *state, Json::parse(R"({"outbounds":[{"type":"selector","tag":"proxy","outbounds":["de-fra","jp-tokyo-1"]}],"route":{"final":"proxy"}})")));
  const auto stored = parseJson(prefs->getString(VpnState::serverCatalogKey(kAccountA)).value_or(""));
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["selector_tag"], "proxy");
  EXPECT_EQ((*stored)["servers"].size(), 2u);
  EXPECT_EQ(telemetry->find("server_catalog_persisted")->metrics["server_count"], 2);

  // Account B has nothing stored: the catalog is not taken over.
  CatalogTestAccess::setServers(*state, {defaultServer()});
  CatalogTestAccess::setSubscriptionUrl(*state, kAccountB);
  EXPECT_FALSE(CatalogTestAccess::restoreFromPrefs(*state));
  EXPECT_EQ(ids(), QStringList{"nl-amsterdam"});
  // Back on account A the stored catalog returns with its selector.
  CatalogTestAccess::setSubscriptionUrl(*state, kAccountA);
  ASSERT_TRUE(CatalogTestAccess::restoreFromPrefs(*state));
  EXPECT_EQ(ids(), (QStringList{"de-fra", "jp-tokyo-1"}));
  EXPECT_EQ(state->selectorTag(), "proxy");
  // The key is the URL in URL-safe Base64 with padding.
  EXPECT_EQ(VpnState::serverCatalogKey("https://x/?>"), "server_catalog_aHR0cHM6Ly94Lz8-");
}

TEST_F(Catalog, MalformedStoredCatalogsAreReportedAndIgnored) {
  struct Case {
    const char* stored;
    bool restored;
    QString failure;  // empty: no failure event
  };
  const Case cases[] = {
      {R"([{"id":"de-fra","name":"F (VLESS\u0029","flag":"d","country":"Germany"}])", true, ""},
      {R"({"servers":[{"id":"relay-1","name":"R","flag":"r","country":"c"}]})", false, ""},
      {R"({"selector_tag":"s"})", false, "Persisted server catalog is missing a servers list"},
      {R"({"servers":[1]})", false, "Persisted server catalog contains a non-object entry"},
      {R"("text")", false, "Persisted server catalog is not a JSON object"},
      {R"({"servers":[{"id":"a","name":"b","flag":"c"}]})", false, "Persisted server catalog contains a non-object entry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    telemetry->events.clear();
    CatalogTestAccess::setServers(*state, {defaultServer()});
    prefs->setString(VpnState::serverCatalogKey(kAccountA), c.stored);
    EXPECT_EQ(CatalogTestAccess::restoreFromPrefs(*state), c.restored);
    const auto* failed = telemetry->find("server_catalog_restore_failed");
    ASSERT_EQ(failed != nullptr, !c.failure.isEmpty());
    if (failed) EXPECT_TRUE(failed->message.contains(c.failure)) << failed->message.toStdString();
    if (c.restored) EXPECT_EQ(state->servers().first().name, "F");
    else EXPECT_EQ(ids(), QStringList{"nl-amsterdam"});
  }
}

// ---------------------------------------------------------------------------------------------
// choosing a server

TEST_F(Catalog, ChoosingWhileDisconnectedNeverTouchesTheEngine) {
  CatalogTestAccess::setServers(*state, three());
  waitBlocking(state->selectServer("jp-tokyo-1"));
  EXPECT_EQ(state->selectedServerId(), "jp-tokyo-1");
  EXPECT_EQ(prefs->getString("selected_server").value_or(""), "jp-tokyo-1");
  EXPECT_TRUE(backend->sharedWrites.contains("selected_server=jp-tokyo-1"));
  EXPECT_EQ(backend->count("selectOutbound") + backend->count("stopVPN") + backend->count("startVPN"), 0);
  EXPECT_EQ(backend->calls, QStringList{"clearRuntimeState"});  // stale engine files cleared with force
  EXPECT_EQ(telemetry->find("server_selected")->fields["selected_server"], "jp-tokyo-1");
  EXPECT_EQ(telemetry->find("server_switch_started")->fields["was_connected"], false);
}

TEST_F(Catalog, LiveSwitchOutcomes) {
  struct Case {
    const char* what;
    bool result;
    QString failure;   // thrown by the Clash API call
    bool killSwitch;
    QString event;     // the outcome event
    bool restart;      // falls back to a restart with trigger "live_switch_fallback"
    QString shown;     // error message when neither switched nor restarted
  };
  const Case cases[] = {
      {"switched", true, "", false, "server_switched_live", false, ""},
      {"engine refused", false, "", false, "server_switch_live_failed", false, "Could not switch to Tokyo 1. Try again."},
      {"dropped API connection", false, "Clash API: write: Broken Pipe", false, "server_switch_live_fallback", true, ""},
      {"command client gone", false, "commandclient not connected", false, "server_switch_live_fallback", true, ""},
      {"other API failure", false, "Clash API: Selector update error: not found", false, "server_switch_live_failed", false,
       "Clash API: Selector update error: not found"},
      {"refused under protection", false, "", true, "server_switch_live_fallback", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CatalogTestAccess::setServers(*state, three());
    waitBlocking(state->selectServer("nl-amsterdam"));
    connected();
    state->setError(QString());
    backend->selectResult = c.result;
    backend->selectFailure = c.failure;
    CatalogTestAccess::setKillSwitch(*state, c.killSwitch);
    waitBlocking(state->selectServer("jp-tokyo-1"));
    EXPECT_EQ(backend->count("selectOutbound select jp-tokyo-1"), 1);
    ASSERT_TRUE(telemetry->find(c.event));
    EXPECT_EQ(backend->count("stopVPN") > 0, c.restart);
    if (c.event == "server_switched_live") {
      EXPECT_EQ(state->selectedServerId(), "jp-tokyo-1");
      EXPECT_FALSE(state->hasError());
    } else if (!c.restart) {
      EXPECT_EQ(state->selectedServerId(), "nl-amsterdam");
      EXPECT_EQ(prefs->getString("selected_server").value_or(""), "nl-amsterdam");
      EXPECT_EQ(state->errorMessageText(), c.shown);
      EXPECT_EQ(telemetry->find(c.event)->level, "error");
    } else {
      // The restart ran with the fallback trigger and the API's failure as its message.
      const auto* done = telemetry->find("server_switched_reconnect");
      if (!done) done = telemetry->find("server_switch_reconnect_failed");
      ASSERT_TRUE(done);
      EXPECT_EQ(done->fields["trigger"], "live_switch_fallback");
      EXPECT_EQ(telemetry->find(c.event)->level, "warning");
    }
    // Back to a clean world for the next row.
    emit backend->statusChanged({{"status", "Stopped"}, {"statusCode", 0}});
    settle();
    backend->engineStatus = "Stopped";
    backend->stopResult = true;
    backend->emitStoppedOnStop = true;
  }
}

TEST_F(Catalog, XhttpChoiceAlwaysRestarts) {
  CatalogTestAccess::setServers(*state, three());
  connected("xhttp");
  waitBlocking(state->selectServer("de-fra"));
  EXPECT_EQ(backend->count("selectOutbound"), 0);
  EXPECT_EQ(backend->count("stopVPN"), 1);
  const auto* done = telemetry->find("server_switched_reconnect");
  if (!done) done = telemetry->find("server_switch_reconnect_failed");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->fields["trigger"], "xhttp_mode");
}

TEST_F(Catalog, RestartWhoseStopFailsRestoresTheOldServer) {
  CatalogTestAccess::setServers(*state, three());
  connected();
  backend->selectFailure = "broken pipe";
  backend->emitStoppedOnStop = false;
  backend->stopResult = false;
  waitBlocking(state->selectServer("de-fra"));
  EXPECT_EQ(state->selectedServerId(), "nl-amsterdam");
  EXPECT_EQ(prefs->getString("selected_server").value_or(""), "nl-amsterdam");
  EXPECT_TRUE(backend->sharedWrites.contains("selected_server=de-fra"));
  EXPECT_EQ(backend->sharedWrites.filter("selected_server=").last(), "selected_server=nl-amsterdam");
  const auto* failed = telemetry->find("server_switch_reconnect_failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->fields["trigger"], "live_switch_fallback");
  EXPECT_EQ(failed->fields["old_server"], "nl-amsterdam");
  // The report keeps the technical cause; the screen says what to do.
  EXPECT_EQ(failed->message, "Bad state: Native VPN stop failed before reconnect");
  EXPECT_EQ(state->errorMessageText(), "The VPN did not stop, so it could not restart. Disconnect and connect again.");
  EXPECT_EQ(backend->count("startVPN"), 0);
}

TEST(CatalogRules, TransientLiveSwitchFailures) {
  for (const char* t : {"commandclient not connected", "dial: NOT_CONNECTED", "use of closed network connection",
                        "write: Broken pipe", "Socket is not connected"})
    EXPECT_TRUE(VpnState::_isTransientLiveSwitchError(t)) << t;
  for (const char* t : {"Failed to switch to Tokyo", "Connection refused", "", "not connected"})
    EXPECT_FALSE(VpnState::_isTransientLiveSwitchError(t)) << t;
}

// ---------------------------------------------------------------------------------------------
// latency

TEST_F(Catalog, AllLatenciesComeFromOneGroupTest) {
  CatalogTestAccess::setServers(*state, three());
  backend->group = QVariantMap{{"nl-amsterdam", qint64(42)}, {"de-fra", qint64(180)}};
  waitBlocking(state->testAllLatencies());
  settle();
  EXPECT_EQ(backend->calls, QStringList{"urlTestGroup select"});
  EXPECT_EQ(state->latencies(), (std::map<QString, int>{{"nl-amsterdam", 42}, {"de-fra", 180}, {"jp-tokyo-1", -1}}));

  // A failed group test marks every server.
  backend->group.reset();
  waitBlocking(state->testAllLatencies());
  EXPECT_EQ(state->latencies(), (std::map<QString, int>{{"nl-amsterdam", -1}, {"de-fra", -1}, {"jp-tokyo-1", -1}}));

  // One server: its own outbound; a failure marks only it.
  backend->calls.clear();
  backend->single["de-fra"] = 77;
  waitBlocking(state->testLatency("de-fra"));
  waitBlocking(state->testLatency("jp-tokyo-1"));
  settle();
  EXPECT_EQ(backend->calls, (QStringList{"urlTest de-fra", "urlTest jp-tokyo-1"}));
  EXPECT_EQ(state->latencies().at("de-fra"), 77);
  EXPECT_EQ(state->latencies().at("jp-tokyo-1"), -1);
  EXPECT_EQ(state->latencies().at("nl-amsterdam"), -1);
}

TEST_F(Catalog, SecondLatencyTestWhileOneRunsIsIgnored) {
  // A second press (or the automatic test after a connect) while a group test runs starts none.
  CatalogTestAccess::setServers(*state, three());
  backend->group = QVariantMap{{"nl-amsterdam", qint64(42)}};
  backend->groupDelay = 100ms;
  auto first = state->testAllLatencies();
  waitBlocking(state->testAllLatencies());
  waitBlocking(state->testAllLatencies());
  waitBlocking(std::move(first));
  EXPECT_EQ(backend->count("urlTestGroup"), 1);
  EXPECT_EQ(state->latencies().at("nl-amsterdam"), 42);

  // Once it has ended, the next one runs; a failed one frees the way too.
  backend->groupFailure = "Clash API down";
  waitBlocking(state->testAllLatencies());
  EXPECT_EQ(state->latencies().at("nl-amsterdam"), -1);
  backend->groupFailure.clear();
  backend->group = QVariantMap{{"nl-amsterdam", qint64(50)}};
  waitBlocking(state->testAllLatencies());
  EXPECT_EQ(backend->count("urlTestGroup"), 3);
  EXPECT_EQ(state->latencies().at("nl-amsterdam"), 50);
}

TEST_F(Catalog, DelaysOutsideTheIntRangeCountAsUnanswered) {
  // Engine numbers of any width and sign: only whole milliseconds that fit an int are kept.
  CatalogTestAccess::setServers(*state, three());
  const struct {
    QVariant value;
    int expected;
  } cases[] = {
      {QVariant::fromValue(qint64(42)), 42},
      {QVariant::fromValue(quint64(7)), 7},
      {QVariant::fromValue(quint32(9)), 9},
      {QVariant::fromValue(std::numeric_limits<int>::max()), std::numeric_limits<int>::max()},
      {QVariant::fromValue(qint64(std::numeric_limits<int>::max()) + 1), -1},
      {QVariant::fromValue(std::numeric_limits<quint64>::max()), -1},  // -1 through a signed reading
      {QVariant::fromValue(quint64(1) << 63), -1},
      {QVariant::fromValue(std::numeric_limits<qint64>::min()), -1},
      {QVariant::fromValue(qint64(-5)), -1},
      {QVariant(1e300), -1},
      {QVariant(std::numeric_limits<double>::quiet_NaN()), -1},
      {QVariant(QStringLiteral("42")), -1},
  };
  for (const auto& c : cases) {
    backend->group = QVariantMap{{"de-fra", c.value}};
    waitBlocking(state->testAllLatencies());
    EXPECT_EQ(state->latencies().at("de-fra"), c.expected) << c.value.toString().toStdString();
  }
}

TEST_F(Catalog, LatencyTestOfferedOnlyOverASettledRealityConnection) {
  EXPECT_FALSE(state->offersLatencyTest());
  connected("xhttp");
  EXPECT_FALSE(state->offersLatencyTest());
  CatalogTestAccess::setActiveMethod(*state, "vless_reality");
  EXPECT_TRUE(state->offersLatencyTest());
  emit backend->statusChanged({{"status", "Reasserting"}, {"statusCode", 2}, {"isReasserting", true}});
  settle();
  EXPECT_FALSE(state->offersLatencyTest());
}

TEST(CatalogRules, LatencyTextAndColour) {
  using Tone = ServerListModel::LatencyTone;
  struct Case {
    std::optional<int> ms;
    QString text;
    Tone tone;
  };
  const Case cases[] = {{std::nullopt, "", Tone::None}, {0, "0ms", Tone::Good},     {149, "149ms", Tone::Good},
                        {150, "150ms", Tone::Fair},      {300, "300ms", Tone::Fair}, {301, "301ms", Tone::Poor},
                        {-1, "timeout", Tone::Poor},     {-7, "timeout", Tone::Poor}};
  for (const auto& c : cases) {
    EXPECT_EQ(ServerListModel::latencyText(c.ms), c.text);
    EXPECT_EQ(ServerListModel::latencyTone(c.ms), c.tone) << c.text.toStdString();
  }
  EXPECT_NE(ServerListModel::latencyColor(149), ServerListModel::latencyColor(150));
  EXPECT_NE(ServerListModel::latencyColor(300), ServerListModel::latencyColor(301));
  EXPECT_EQ(ServerListModel::latencyColor(-1), ServerListModel::latencyColor(301));
}
