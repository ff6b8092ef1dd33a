// The sing-box patcher: what it inserts, removes and rewrites.
#include "test_support.h"

namespace kiv {
namespace {

using test::configErrorOf;
using test::J;
using test::Json;

// Checks applySettings, which edits a parsed sing-box config in place and returns log lines, the
// selector tag and the server it settled on. A typical test takes a small document from
// minimalDocument or a subscription fixture, changes the part under test, applies settings built
// by settingsWith, then compares serialized JSON. Because dump() text is compared, member order
// counts as well as content. The kind and kinds helpers shorten rule lists so their order can be
// asserted, while ensureRealityClientFlow, validatePatchedConfig and formatServerName are also
// called directly. Failures are expected as ConfigError with exact messages.
Json minimalDocument() {
    return J(R"({
      "inbounds": [{"type": "tun", "tag": "tun-in", "stack": "system"}],
      "outbounds": [
        {"type": "selector", "tag": "select", "outbounds": ["auto", "nl-amsterdam", "de-frankfurt-2"]},
        {"type": "vless", "tag": "nl-amsterdam"},
        {"type": "vless", "tag": "de-frankfurt-2"},
        {"type": "direct", "tag": "direct"}
      ],
      "dns": {"servers": [{"tag": "proxy-dns", "type": "udp", "server": "1.1.1.1"},
                          {"tag": "direct-dns", "type": "udp", "server": "77.88.8.8"}],
              "rules": []}
    })");
}

// The default list holds "Claude.ai" with a capital on purpose: expected rules contain
// "claude.ai", so tests using the default also cover lowercasing. The fields not set here keep
// their EngineSettings defaults until a test overrides them.
EngineSettings settingsWith(bool ru, bool ai, std::vector<std::string> domains = {"chatgpt.com", "Claude.ai"}) {
    EngineSettings s;
    s.ruBypass = ru;
    s.aiBypass = ai;
    s.bypassDomains = std::move(domains);
    return s;
}

// A short name for each rule, to compare rule lists at a glance.
std::string kind(const Json& rule) {
    if (rule == Json{{"action", "sniff"}}) return "sniff";
    if (rule.value("action", "") == "hijack-dns") return "hijack";
    if (isLocalDnsTlsRejectRule(rule)) return "dot-reject";
    if (rule.value("rule_set", Json()) == "geoip-ru") return "geoip-ru";
    if (rule.contains("domain_suffix") && rule.value("outbound", "") == "direct") return "ai";
    return rule.dump();
}

std::vector<std::string> kinds(const Json& rules) {
    std::vector<std::string> out;
    for (const auto& r : rules) out.push_back(kind(r));
    return out;
}

TEST(ApplySettings, InsertsRulesAtTheirPositions) {
    struct Case {
        EngineSettings settings;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {settingsWith(false, false), {"sniff", "hijack", "dot-reject"}},
        {settingsWith(true, false), {"sniff", "hijack", "dot-reject", "geoip-ru"}},
        {settingsWith(true, true), {"sniff", "hijack", "ai", "dot-reject", "geoip-ru"}},
        {settingsWith(false, true), {"sniff", "hijack", "ai", "dot-reject"}},
        {settingsWith(true, true, {}), {"sniff", "hijack", "dot-reject", "geoip-ru"}},
        {settingsWith(true, true, {"localhost", "bad..name"}), {"sniff", "hijack", "dot-reject", "geoip-ru"}},
    };
    for (const auto& c : cases) {
        Json doc = minimalDocument();  // no "route" at all
        applySettings(doc, c.settings);
        EXPECT_EQ(kinds(doc["route"]["rules"]), c.expected) << doc["route"].dump();
        EXPECT_EQ(doc["route"].contains("rule_set"), c.settings.ruBypass);
    }

    Json doc = minimalDocument();
    applySettings(doc, settingsWith(true, true));
    const auto& rules = doc["route"]["rules"];
    // The sniff first: the rules after it see the domain of the connection.
    EXPECT_EQ(rules[0].dump(), R"({"action":"sniff"})");
    EXPECT_EQ(rules[1].dump(),
              R"({"type":"logical","mode":"or","rules":[{"protocol":"dns"},{"port":53}],"action":"hijack-dns"})");
    EXPECT_EQ(rules[2].dump(), R"({"domain_suffix":["chatgpt.com","claude.ai"],"outbound":"direct"})");
    EXPECT_EQ(rules[3].dump(),
              R"({"type":"logical","mode":"and","rules":[{"ip_cidr":["172.19.0.1/32","172.19.0.2/32"]},{"port":853}],"action":"reject"})");
    EXPECT_EQ(rules[4].dump(), R"({"rule_set":"geoip-ru","outbound":"direct"})");
    EXPECT_EQ(doc["route"]["rule_set"].dump(),
              R"([{"type":"local","tag":"geoip-ru","format":"binary","path":"geoip-ru.srs"}])");
    EXPECT_EQ(doc["dns"]["rules"][0].dump(), R"({"domain_suffix":["chatgpt.com","claude.ai"],"server":"direct-dns"})");
}

TEST(ApplySettings, ReplacesOldDnsAndRejectRulesInsteadOfDuplicating) {
    Json doc = minimalDocument();
    doc["route"] = J(R"({"rules": [
        {"outbound": "direct", "ip_cidr": ["10.0.0.0/8"]},
        {"protocol": "dns", "outbound": "dns-out"},
        {"action": "hijack-dns", "port": 53},
        {"type": "logical", "mode": "and", "action": "reject", "rules": [{"port": 853}, {"ip_cidr": ["172.19.0.2/32"]}]},
        {"action": "reject", "rules": [{"port": 853}, {"ip_cidr": ["10.1.1.1/32"]}]}
    ]})");
    applySettings(doc, settingsWith(false, false));
    EXPECT_EQ(kinds(doc["route"]["rules"]),
              (std::vector<std::string>{"sniff", "hijack", "dot-reject", R"({"outbound":"direct","ip_cidr":["10.0.0.0/8"]})",
                                        R"({"action":"reject","rules":[{"port":853},{"ip_cidr":["10.1.1.1/32"]}]})"}));
}

// Patching must be idempotent, so an already patched document can go through again without gaining
// duplicate rules. The loops cover the eight combinations of the three switches.
TEST(ApplySettings, PatchingTwiceEqualsPatchingOnce) {
    for (bool ru : {true, false})
        for (bool ai : {true, false})
            for (bool ads : {true, false}) {
                // One of these names belongs to the VPN-routed set that is stripped from direct
                // rules, so the second run also has to repeat that insertion and removal with the
                // same result.
                EngineSettings s = settingsWith(ru, ai, {"chatgpt.com", "t.me", "example.org"});
                s.adBlock = ads;
                s.selectedServerId = "gone";
                Json once = test::fixture("subscription_v1.json");
                const auto first = applySettings(once, s);
                Json twice = once;
                // The first run replaced "gone" with a real server. Feeding that choice back makes
                // the second run start from the settled state, as a caller that stores the result
                // would.
                s.selectedServerId = first.selectedServerId;
                applySettings(twice, s);
                EXPECT_EQ(once.dump(), twice.dump()) << "ru=" << ru << " ai=" << ai << " ads=" << ads;
            }
}

TEST(ApplySettings, RussianOffKeepsOnlyTheUsersAiRule) {
    Json doc = test::fixture("subscription_v1.json");
    applySettings(doc, settingsWith(false, true, {"gemini.google.com"}));
    const auto& rules = doc["route"]["rules"];
    EXPECT_EQ(kinds(rules), (std::vector<std::string>{"sniff", "hijack", "ai", "dot-reject",
                                                      R"({"rule_set":"geosite-ads","action":"reject"})"}));
    EXPECT_EQ(rules[2]["domain_suffix"], J(R"(["gemini.google.com"])"));
    EXPECT_FALSE(doc["route"].contains("rule_set") &&
                 doc["route"]["rule_set"].dump().find("geosite-category-ru") != std::string::npos);
    for (const auto& r : doc["dns"]["rules"]) EXPECT_NE(r.value("server", ""), "direct-dns") << r.dump();
}

TEST(ApplySettings, RemoteAiListDecidesWhichRulesAreAiRules) {
    // With the service's own list, "claude.ai" is an ordinary direct rule.
    const char* rule = R"({"domain_suffix": ["claude.ai"], "outbound": "direct"})";
    for (bool ru : {true, false}) {
        Json doc = minimalDocument();
        doc["route"] = J(std::string(R"({"rules": [)") + rule + "]}");
        EngineSettings s = settingsWith(ru, false);
        s.remoteAiBypassDomains = {"example-ai.com"};
        applySettings(doc, s);
        const bool kept = doc["route"]["rules"].dump().find("claude.ai") != std::string::npos;
        EXPECT_EQ(kept, ru) << "ruBypass=" << ru;
    }
    // With the built-in list it is an AI rule: removed, and re-inserted only from the user's list.
    Json doc = minimalDocument();
    doc["route"] = J(std::string(R"({"rules": [)") + rule + "]}");
    applySettings(doc, settingsWith(true, true, {"perplexity.ai"}));
    EXPECT_EQ(doc["route"]["rules"][2].dump(), R"({"domain_suffix":["perplexity.ai"],"outbound":"direct"})");
    EXPECT_EQ(doc["route"]["rules"].dump().find("claude.ai"), std::string::npos);
}

TEST(ApplySettings, StripsVpnRoutedNamesFromDirectRules) {
    struct Case {
        const char* rule;
        const char* expected;  // "" when the rule is gone
    };
    const Case cases[] = {
        {R"({"domain_suffix": ["t.me", ".Telegram.org"], "outbound": "direct"})", ""},
        {R"({"domain_suffix": ["t.me"], "ip_cidr": ["91.108.4.0/22"], "outbound": "direct"})",
         R"({"ip_cidr":["91.108.4.0/22"],"outbound":"direct"})"},
        {R"({"domain_suffix": ["t.me", "example.com"], "outbound": "direct"})",
         R"({"domain_suffix":["example.com"],"outbound":"direct"})"},
        {R"({"domain": ["api.telegram.org"], "domain_keyword": ["tdesktop", "telegram"], "outbound": "direct"})", ""},
        {R"({"domain": ["telegram.org.example.com"], "outbound": "direct"})",
         R"({"domain":["telegram.org.example.com"],"outbound":"direct"})"},
        {R"({"domain_suffix": ["t.me"], "outbound": "nl-amsterdam"})",
         R"({"domain_suffix":["t.me"],"outbound":"nl-amsterdam"})"},
        {R"({"domain_suffix": [], "domain": ["example.net"], "outbound": "direct"})",
         R"({"domain_suffix":[],"domain":["example.net"],"outbound":"direct"})"},
    };
    for (const auto& c : cases) {
        Json doc = minimalDocument();
        doc["route"] = J(std::string(R"({"rules": [)") + c.rule + "]}");
        applySettings(doc, settingsWith(true, false));
        const auto& rules = doc["route"]["rules"];  // sniff, hijack, reject, <rule?>, geoip-ru
        const std::string got = rules.size() == 5 ? rules[3].dump() : "";
        EXPECT_EQ(got, c.expected) << c.rule;
    }

    // DNS rules toward direct-dns, and the log lines with the counts.
    Json doc = minimalDocument();
    doc["route"] = J(R"({"rules": [{"domain_suffix": ["t.me", "telegram.me"], "outbound": "direct"}]})");
    doc["dns"]["rules"] = J(R"([{"domain_suffix": ["t.me"], "server": "direct-dns"},
                               {"domain_suffix": ["t.me"], "rule_set": "x", "server": "direct-dns"}])");
    const auto result = applySettings(doc, settingsWith(true, true, {"t.me", "chatgpt.com"}));
    EXPECT_EQ(doc["dns"]["rules"].dump(),
              R"([{"domain_suffix":["chatgpt.com"],"server":"direct-dns"},{"rule_set":"x","server":"direct-dns"}])");
    EXPECT_EQ(doc["route"]["rules"][2]["domain_suffix"], J(R"(["chatgpt.com"])"));
    EXPECT_TRUE(test::contains(result.log, "route direct bypass domains routed via VPN: 3 removed"));
    EXPECT_TRUE(test::contains(result.log, "direct-dns bypass domains routed via VPN: 3 removed"));
}

TEST(ApplySettings, UpgradesDnsServersKeepingProxyDetour) {
    struct Case {
        const char* in;
        const char* out;
        const char* log;  // "" when nothing is logged
    };
    const Case cases[] = {
        {R"({"tag":"proxy-dns","type":"https","server":"dns.google","detour":"select"})",
         R"({"tag":"proxy-dns","type":"udp","server":"1.1.1.1","detour":"select"})",
         "proxy-dns upgraded from https://dns.google to udp://1.1.1.1"},
        // Without a detour of its own, the proxy resolver goes through the tunnel (the selector).
        {R"({"tag":"proxy-dns","address":"tls://8.8.8.8","detour":"","strategy":"ipv4_only"})",
         R"({"tag":"proxy-dns","type":"udp","server":"1.1.1.1","detour":"select"})", "proxy-dns upgraded from tls://8.8.8.8 to udp://1.1.1.1"},
        {R"({"tag":"proxy-dns","type":"udp","server":"1.1.1.1","server_port":5353})",
         R"({"tag":"proxy-dns","type":"udp","server":"1.1.1.1","detour":"select"})", "proxy-dns upgraded from udp://1.1.1.1 to udp://1.1.1.1"},
        {R"({"tag":"proxy-dns","detour":7})", R"({"tag":"proxy-dns","type":"udp","server":"1.1.1.1","detour":"select"})",
         "proxy-dns upgraded from unknown to udp://1.1.1.1"},
        {R"({"detour":"select","tag":"proxy-dns","type":"udp","server":"1.1.1.1","strategy":"x","address":"a","address_resolver":"b","address_strategy":"c"})",
         R"({"detour":"select","tag":"proxy-dns","type":"udp","server":"1.1.1.1"})", ""},
        {R"({"tag":"direct-dns","type":"https","server":"common.dot.dns.yandex.net","detour":"direct"})",
         R"({"tag":"direct-dns","type":"udp","server":"77.88.8.8"})",
         "direct-dns upgraded from https://common.dot.dns.yandex.net to udp://77.88.8.8"},
        {R"({"tag":"direct-dns","type":"udp","server":"77.88.8.8","server_port":53,"address_resolver":"x"})",
         R"({"tag":"direct-dns","type":"udp","server":"77.88.8.8","server_port":53})", ""},
        {R"({"tag":"other","type":"https","server":"dns.google","strategy":"x"})",
         // "strategy" is no member of a typed server: the engine's table leaves it out.
         R"({"tag":"other","type":"https","server":"dns.google","detour":"select"})", ""},
    };
    for (const auto& c : cases) {
        Json doc = minimalDocument();
        doc["dns"]["servers"] = Json::array({J(c.in)});
        const auto result = applySettings(doc, settingsWith(true, false));
        EXPECT_EQ(doc["dns"]["servers"][0].dump(), c.out) << c.in;
        bool upgraded = false;
        for (const auto& line : result.log) upgraded = upgraded || line.find("upgraded") != std::string::npos;
        if (*c.log)
            EXPECT_TRUE(test::contains(result.log, c.log)) << c.in;
        else
            EXPECT_FALSE(upgraded) << c.in;
    }
}

// proxy-dns becomes the final server even over a valid "final" already in the document. Without
// proxy-dns the first usable tag is taken: in the second half the untagged server and the one with
// an empty tag are skipped, which leaves "local-dns".
TEST(ApplySettings, DnsFinalPrefersProxyDnsThenFirstTag) {
    Json doc = minimalDocument();
    doc["dns"]["final"] = "direct-dns";
    applySettings(doc, settingsWith(true, false));
    EXPECT_EQ(doc["dns"]["final"], "proxy-dns");

    doc = minimalDocument();
    doc["dns"]["servers"] = J(R"([{"type":"local"}, {"tag":"", "type":"local"}, {"tag":"local-dns","type":"local"}])");
    applySettings(doc, settingsWith(true, false));
    EXPECT_EQ(doc["dns"]["final"], "local-dns");
}

TEST(ApplySettings, SelectorDefaultFallsBackWithMessage) {
    struct Case {
        const char* members;
        std::string selected;
        std::string expectedDefault;
        bool replaced;
        std::string message;
    };
    // A selected server that is still a member is kept without a message. Otherwise nl-amsterdam
    // wins wherever it stands in the list, and failing that the first concrete member, skipping
    // "auto" and entries that are not strings. The message shows the display name, not the id.
    const Case cases[] = {
        {R"(["auto","nl-amsterdam","de-frankfurt-2"])", "de-frankfurt-2", "de-frankfurt-2", false, ""},
        {R"(["auto","de-frankfurt-2","nl-amsterdam"])", "gone", "nl-amsterdam", true,
         "Selected server no longer available, using Amsterdam"},
        {R"(["auto","de-frankfurt-2","jp-tokyo"])", "gone", "de-frankfurt-2", true,
         "Selected server no longer available, using Frankfurt 2"},
        {R"(["auto", 5, "us-newyork-xhttp"])", "gone", "us-newyork-xhttp", true,
         "Selected server no longer available, using New York (XHTTP)"},
        {R"(["auto","solo"])", "gone", "solo", true, "Selected server no longer available, using solo"},
    };
    for (const auto& c : cases) {
        Json doc = minimalDocument();
        doc["outbounds"][0]["outbounds"] = J(c.members);
        EngineSettings s = settingsWith(true, false);
        s.selectedServerId = c.selected;
        const auto result = applySettings(doc, s);
        EXPECT_EQ(doc["outbounds"][0]["default"], c.expectedDefault) << c.members;
        EXPECT_EQ(result.selectedServerId, c.expectedDefault);
        EXPECT_EQ(result.serverReplaced, c.replaced);
        EXPECT_EQ(result.serverMessage, c.message);
    }
}

// A reference to the selector held from before "route" is added would dangle once the members move
// to new storage, and the default would be lost or written to freed memory. The selector has to be
// reached again, or written, without relying on such a reference.
TEST(ApplySettings, SelectorChoiceSurvivesTheDocumentGrowing) {
    // Eight members, none of them "route": adding "route" regrows the member storage.
    Json doc = minimalDocument();
    doc["log"] = Json::object();
    doc["experimental"] = Json::object();
    doc["a"] = 1;
    doc["b"] = 2;
    doc["c"] = 3;
    // The member count is what sets up the growth, so the test stops here if minimalDocument gains
    // or loses a member. The filler members above must then be adjusted.
    ASSERT_EQ(doc.size(), 8u);
    EngineSettings s = settingsWith(true, false);
    s.selectedServerId = "gone";
    const auto result = applySettings(doc, s);
    EXPECT_EQ(doc["outbounds"][0]["default"], "nl-amsterdam");
    EXPECT_TRUE(result.serverReplaced);
}

// An unknown selectorTag falls back to the first selector in the outbounds, and the result reports
// the tag really used. Only that selector gets a default, although the chosen server is a member
// of both.
TEST(ApplySettings, SelectorTagFollowsTheActiveSelector) {
    Json doc = minimalDocument();
    doc["outbounds"].insert(doc["outbounds"].begin(),
                            J(R"({"type":"selector","tag":"proxy","outbounds":["de-frankfurt-2"]})"));
    EngineSettings s = settingsWith(true, false);
    s.selectorTag = "missing";
    s.selectedServerId = "de-frankfurt-2";
    auto result = applySettings(doc, s);
    EXPECT_EQ(result.selectorTag, "proxy");
    EXPECT_EQ(doc["outbounds"][0]["default"], "de-frankfurt-2");
    EXPECT_FALSE(doc["outbounds"][1].contains("default"));

    s.selectorTag = "select";
    doc = minimalDocument();
    result = applySettings(doc, s);
    EXPECT_EQ(result.selectorTag, "select");

    doc = minimalDocument();
    // Index 0 is the selector in minimalDocument. Without one, patching still succeeds and reports
    // no replacement.
    doc["outbounds"].erase(0);  // no selector: nothing to choose
    result = applySettings(doc, s);
    EXPECT_FALSE(result.serverReplaced);
}

TEST(ApplySettings, RealityFlowRule) {
    struct Case {
        const char* outbound;
        const char* expectedFlow;  // nullptr: no "flow" member
        const char* log;           // "" when nothing is logged
    };
    const char* reality = R"("tls":{"enabled":true,"reality":{"enabled":true}})";
    const std::string r = reality;
    // Entry i here belongs to entry i of the cases table below, so a new case must be added to
    // both at the same position.
    const std::string cases_src[] = {
        R"({"type":"vless","tag":"a",)" + r + "}",
        R"({"type":"vless","tag":"a","flow":"",)" + r + "}",
        R"({"type":"vless","tag":"a","flow":"xtls-rprx-vision",)" + r + "}",
        R"({"type":"vless","tag":"a","flow":"xtls-rprx-direct",)" + r + "}",
        R"({"type":"vless","tag":"a","transport":{"type":"grpc"},)" + r + "}",
        R"({"type":"vless","tag":"a","transport":{"type":"raw"},)" + r + "}",
        R"({"type":"vless","tag":"a","transport":{},)" + r + "}",
        R"({"type":"vless","tag":"a","tls":{"enabled":true,"reality":{"enabled":false}}})",
        R"({"type":"vless","tag":"a","tls":{"enabled":true}})",
        R"({"type":"vless",)" + r + "}",
    };
    // A missing flow is set to Vision, but an explicitly empty one is respected and only logged.
    // Any other flow is replaced. A grpc transport gets no flow, while "raw" or a transport
    // without a type is treated like none. Disabled or absent Reality leaves the outbound alone,
    // and an outbound without a tag is changed without a log line.
    const Case cases[] = {
        {"", "xtls-rprx-vision", "vless[a] flow set to xtls-rprx-vision"},
        {"", "", "vless[a] flow left empty by subscription — Vision disabled"},
        {"", "xtls-rprx-vision", ""},
        {"", "xtls-rprx-vision", "vless[a] flow set to xtls-rprx-vision"},
        {"", nullptr, ""},
        {"", "xtls-rprx-vision", "vless[a] flow set to xtls-rprx-vision"},
        {"", "xtls-rprx-vision", "vless[a] flow set to xtls-rprx-vision"},
        {"", nullptr, ""},
        {"", nullptr, ""},
        {"", "xtls-rprx-vision", ""},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        Json outbounds = Json::array({J(cases_src[i])});
        std::vector<std::string> log;
        // The function takes the underlying array, not a Json value. get_ref gives access to the
        // storage itself, so the changes show up in outbounds.
        ensureRealityClientFlow(outbounds.get_ref<Json::array_t&>(), log);
        const auto& o = outbounds[0];
        if (cases[i].expectedFlow)
            EXPECT_EQ(o.value("flow", "<none>"), cases[i].expectedFlow) << cases_src[i];
        else
            EXPECT_FALSE(o.contains("flow")) << cases_src[i];
        EXPECT_EQ(log.empty() ? "" : log[0], cases[i].log) << cases_src[i];
    }
}

TEST(ApplySettings, EngineLogInboundsAndOutbounds) {
    Json doc = test::fixture("subscription_v1.json");
    EngineSettings s = settingsWith(true, true);
    s.debugLogging = true;
    s.killSwitch = true;
    const auto result = applySettings(doc, s);
    EXPECT_EQ(doc["log"].dump(), R"({"level":"debug","timestamp":true,"output":"engine.log"})");
    EXPECT_EQ(doc["experimental"].dump(), R"({"cache_file":{"enabled":true,"path":"cache.db"}})");
    EXPECT_EQ(doc["inbounds"][0].dump(),
              R"({"type":"tun","tag":"tun-in","interface_name":"kiv-tun","address":["172.19.0.1/30"],"stack":"gvisor",)"
              R"("strict_route":false,"auto_route":true,"mtu":1400})");
    EXPECT_EQ(result.log.front(), "applying settings — logLevel=debug");
    EXPECT_TRUE(test::contains(result.log, "inbound[tun]: killSwitch=true stack=gvisor mtu=1400"));
    EXPECT_TRUE(test::contains(result.log, "direct[direct] domain_strategy set to prefer_ipv4"));
    for (const auto& o : doc["outbounds"]) EXPECT_NE(o["type"], "dns");
    EXPECT_FALSE(doc["outbounds"][4].contains("domain_strategy"));
    EXPECT_EQ(doc["outbounds"][4]["domain_resolver"], J(R"({"server":"direct-dns","strategy":"prefer_ipv4"})"));

    Json quiet = test::fixture("subscription_v1.json");
    applySettings(quiet, settingsWith(true, true));
    EXPECT_EQ(quiet["log"].dump(), R"({"level":"warn","timestamp":true})");
}

TEST(ApplySettings, AdBlockOffRemovesAdRulesAndBlockDns) {
    Json doc = test::fixture("subscription_v1.json");
    EngineSettings s = settingsWith(true, false);
    s.adBlock = false;
    const auto result = applySettings(doc, s);
    // Searching the whole document, not just the rules, also catches a leftover rule set
    // definition, DNS server or DNS rule.
    const std::string dumped = doc.dump();
    EXPECT_EQ(dumped.find("geosite-ads"), std::string::npos);
    EXPECT_EQ(dumped.find("block-dns"), std::string::npos);
    EXPECT_TRUE(test::contains(result.log, "adBlock=false — route rules: 1 removed"));
    EXPECT_NO_THROW(validatePatchedConfig(doc, "select"));

    // A DNS rule naming block-dns without the ad rule set survives the patch and is caught afterwards.
    doc = test::fixture("subscription_v1.json");
    doc["dns"]["rules"].push_back(J(R"({"domain_suffix": ["ads.example.com"], "server": "block-dns"})"));
    applySettings(doc, s);
    // The patch removes the block-dns server but keeps this rule, so its reference points nowhere.
    // Only validatePatchedConfig reports that, which is why it has to run after applySettings.
    EXPECT_EQ(configErrorOf([&] { validatePatchedConfig(doc, "select"); }),
              "Invalid patched config: dns rule references unknown server \"block-dns\"");
}

TEST(ApplySettings, FailureMessages) {
    struct Case {
        std::function<void(Json&)> mutate;
        std::string message;
    };
    // Absent, empty and wrongly typed sections give the same "missing" message. The local proxy
    // types are refused even though a valid TUN inbound stands beside them. DNS servers without a
    // tag count as none, and a selector holding only "auto" has no server to fall back to.
    const Case cases[] = {
        {[](Json& d) { d.erase("inbounds"); }, "Invalid subscription config: missing inbounds"},
        {[](Json& d) { d["inbounds"] = Json::array(); }, "Invalid subscription config: missing inbounds"},
        {[](Json& d) { d["inbounds"] = "tun"; }, "Invalid subscription config: missing inbounds"},
        {[](Json& d) { d["inbounds"].push_back(J(R"({"type":"mixed","listen_port":2080})")); },
         "Invalid subscription config: unsupported local proxy inbound \"mixed\""},
        {[](Json& d) { d["inbounds"].push_back(J(R"({"type":"socks"})")); },
         "Invalid subscription config: unsupported local proxy inbound \"socks\""},
        {[](Json& d) { d.erase("outbounds"); }, "Invalid subscription config: missing outbounds"},
        {[](Json& d) { d.erase("dns"); }, "Invalid subscription config: missing dns"},
        {[](Json& d) { d["dns"] = Json::array(); }, "Invalid subscription config: missing dns"},
        {[](Json& d) { d["dns"]["servers"] = J(R"([{"type":"local"}])"); },
         "Invalid subscription config: no DNS servers available"},
        {[](Json& d) { d["outbounds"][0]["outbounds"] = J(R"(["auto"])"); },
         "Invalid subscription config: selector select has no concrete outbounds"},
    };
    for (const auto& c : cases) {
        Json doc = minimalDocument();
        c.mutate(doc);
        EngineSettings s = settingsWith(true, true);
        s.selectedServerId = "gone";
        EXPECT_EQ(configErrorOf([&] { applySettings(doc, s); }), c.message);
    }

    // The proxy inbound is refused before the TUN inbound is rewritten; lines logged so far reach the sink.
    Json doc = minimalDocument();
    doc["inbounds"].push_back(J(R"({"type":"http"})"));
    std::vector<std::string> seen;
    // A throw means no result is returned, so the sink is the only way to see the log of a failed
    // run. It must therefore get each line as it is produced, not at the end.
    EXPECT_THROW(applySettings(doc, settingsWith(true, true), [&](const std::string& l) { seen.push_back(l); }),
                 ConfigError);
    EXPECT_EQ(doc["inbounds"][0]["stack"], "system");
    EXPECT_EQ(seen, (std::vector<std::string>{"applying settings — logLevel=warn"}));
}

TEST(ApplySettings, OnlyTheTunInboundReachesTheEngine) {
    // Listeners the panel could add to the elevated engine: each would serve the LAN.
    Json doc = minimalDocument();
    // Seven entries, of which six go. The type comparison is case-sensitive, so "TUN" is dropped,
    // and a plain string or an object without a type is removed without an error. These types are
    // filtered out quietly, unlike mixed, socks and http, which make the whole patch fail.
    doc["inbounds"] = J(R"([
      {"type": "shadowsocks", "tag": "ss", "listen": "0.0.0.0", "listen_port": 8388, "method": "none"},
      {"type": "tun", "tag": "tun-in", "stack": "system"},
      {"type": "vless", "tag": "relay", "listen": "::", "listen_port": 443},
      {"type": "direct", "tag": "fwd", "listen": "0.0.0.0", "listen_port": 53, "override_address": "10.0.0.1"},
      "junk", {"tag": "untyped", "listen": "0.0.0.0"}, {"type": "TUN", "tag": "case"}
    ])");
    doc["services"] = J(R"([{"type": "derp", "listen": "0.0.0.0", "listen_port": 443}])");
    const auto result = applySettings(doc, settingsWith(true, true));
    ASSERT_EQ(doc["inbounds"].size(), 1u);
    EXPECT_EQ(doc["inbounds"][0]["tag"], "tun-in");
    EXPECT_FALSE(doc.contains("services"));
    EXPECT_TRUE(test::contains(result.log, "inbounds: 6 non-TUN removed"));

    // Nothing left to run without the TUN inbound: refused rather than started as a bare listener.
    Json noTun = minimalDocument();
    noTun["inbounds"] = J(R"([{"type": "direct", "listen": "0.0.0.0", "listen_port": 1080}])");
    EXPECT_EQ(configErrorOf([&] { applySettings(noTun, settingsWith(true, true)); }),
              "Invalid subscription config: missing inbounds");
}

// The name is what follows the first hyphen, with words capitalized and each further hyphen turned
// into a space, so a double hyphen gives two spaces and "de-" gives an empty name. An id without a
// hyphen is returned unchanged. "Tel Aviv" and "New York" cannot be derived this way and have to
// be known names.
TEST(FormatServerName, KnownNamesAndDerivedOnes) {
    const std::pair<const char*, const char*> cases[] = {
        {"nl-amsterdam", "Amsterdam"}, {"il-telaviv", "Tel Aviv"},   {"us-newyork", "New York"},
        {"us-newyork-xhttp", "New York (XHTTP)"}, {"de-frankfurt-2", "Frankfurt 2"}, {"solo", "solo"},
        {"jp-tokyo-1", "Tokyo 1"}, {"de-", ""}, {"fr-paris--x", "Paris  X"},
    };
    for (const auto& [id, name] : cases) EXPECT_EQ(formatServerName(id), name) << id;
}

}  // namespace
}  // namespace kiv
