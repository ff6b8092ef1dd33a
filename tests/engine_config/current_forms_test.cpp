// What reaches the engine is its own format in current forms: panel members gone, legacy forms
// migrated where their meaning is certain, refused where it is not, names resolved where the
// routing sends them.
#include "test_support.h"

namespace kiv {
namespace {

using test::configErrorOf;
using test::J;
using test::Json;

// Both optional arguments are spliced in as raw JSON text. extraOutbounds lands right after the
// vless object, so it must begin with a comma, while routeRules must be a complete array. The
// selector stays at index 0 and the direct outbound stays last; tests below reach them by those
// positions. The inbound and the direct outbound carry legacy members on purpose, so each document
// built here has something to migrate.
Json documentWith(const std::string& dns, const std::string& extraOutbounds = "", const std::string& routeRules = "[]") {
    return J(R"({
      "inbounds": [{"type": "tun", "tag": "tun-in", "sniff": true, "sniff_override_destination": true,
                    "inet4_address": "172.19.0.1/30", "domain_strategy": "ipv4_only"}],
      "outbounds": [
        {"type": "selector", "tag": "select", "outbounds": ["nl-amsterdam"]},
        {"type": "vless", "tag": "nl-amsterdam", "server": "203.0.113.10", "server_port": 443}
        )" + extraOutbounds + R"(,
        {"type": "direct", "tag": "direct", "domain_strategy": "ipv4_only"}
      ],
      "route": {"rules": )" + routeRules + R"(, "final": "select"},
      "dns": )" + dns + R"(,
      "available_servers": [{"id": "nl-amsterdam"}], "available_methods": ["direct"], "schema_version": 1
    })");
}

// The result points into doc, so it is good only while the server list is left unchanged. The
// const lookup cannot create a missing dns.servers, so both levels must exist. nullptr means that
// no server has the tag; servers without a tag compare as an empty string.
const Json* serverTagged(const Json& doc, const std::string& tag) {
    for (const auto& s : doc["dns"]["servers"])
        if (s.value("tag", "") == tag) return &s;
    return nullptr;
}

TEST(CurrentForms, OnlyEngineMembersAndCurrentInboundAndOutboundForms) {
    // The only server given is proxy-dns, so a direct-dns found later can only have come from
    // applySettings.
    Json doc = documentWith(R"({"servers": [{"tag": "proxy-dns", "type": "udp", "server": "1.1.1.1"}]})");
    EngineSettings settings;
    applySettings(doc, settings);
    for (const char* gone : {"available_servers", "available_methods", "schema_version"}) EXPECT_FALSE(doc.contains(gone)) << gone;
    const Json& tun = doc["inbounds"][0];
    for (const char* gone : {"sniff", "sniff_override_destination", "inet4_address", "domain_strategy"})
        EXPECT_FALSE(tun.contains(gone)) << gone;
    EXPECT_EQ(tun["address"], J(R"(["172.19.0.1/30"])"));
    // Without the guard the strict route keeps DNS off the other interfaces.
    EXPECT_EQ(tun["strict_route"], true);
    // documentWith puts the direct outbound last, and this lookup also relies on applySettings
    // leaving it there.
    const Json& direct = doc["outbounds"].back();
    EXPECT_FALSE(direct.contains("domain_strategy"));
    // The strategy is not copied from the old member: the document said ipv4_only, yet with
    // default settings prefer_ipv4 is expected. The resolver named here must exist as a DNS
    // server, which the check on direct-dns below confirms.
    EXPECT_EQ(direct["domain_resolver"], J(R"({"server": "direct-dns", "strategy": "prefer_ipv4"})"));
    EXPECT_EQ(doc["route"]["default_domain_resolver"], "direct-dns");
    EXPECT_NE(serverTagged(doc, "direct-dns"), nullptr) << "the bootstrap resolver is added";

    // A second document is built because applySettings edits its argument in place, and the first
    // one has already lost its legacy members.
    settings.killSwitch = true;
    Json guarded = documentWith(R"({"servers": [{"tag": "proxy-dns", "type": "udp", "server": "1.1.1.1"}]})");
    applySettings(guarded, settings);
    EXPECT_EQ(guarded["inbounds"][0]["strict_route"], false);
}

TEST(CurrentForms, SpecialOutboundsBecomeRuleActions) {
    // Each special outbound gets one rule that points at it, so removing the outbounds alone would
    // leave two rules with dangling targets.
    Json doc = documentWith(R"({"servers": [{"tag": "proxy-dns", "type": "udp", "server": "1.1.1.1"}]})",
                            R"(, {"type": "block", "tag": "block"}, {"type": "dns", "tag": "dns-out"})",
                            R"([{"domain_suffix": ["ads.example"], "outbound": "block"}, {"port": 53, "outbound": "dns-out"}])");
    // The selector also lists "block", which makes it a second place where the removed tag could
    // survive. Only that entry may go; nl-amsterdam has to stay.
    doc["outbounds"][0]["outbounds"] = J(R"(["nl-amsterdam", "block"])");
    applySettings(doc, EngineSettings{});
    for (const auto& o : doc["outbounds"]) EXPECT_TRUE(o["type"] != "block" && o["type"] != "dns") << o.dump();
    EXPECT_EQ(doc["outbounds"][0]["outbounds"], J(R"(["nl-amsterdam"])"));
    bool rejected = false;
    // The old targets must be gone from the rules whatever replaced them. For the port 53 rule
    // nothing more is asserted, while the advertising rule must turn into a reject.
    for (const auto& r : doc["route"]["rules"]) {
        EXPECT_FALSE(r.contains("outbound") && (r["outbound"] == "block" || r["outbound"] == "dns-out")) << r.dump();
        // Both conditions are tested on the same rule. A reject that had lost its domain_suffix
        // would match far more than the advertising domains, so it does not count.
        rejected = rejected || (r.value("action", "") == "reject" && r.contains("domain_suffix"));
    }
    EXPECT_TRUE(rejected);
    EXPECT_NO_THROW(validatePatchedConfig(doc, "select"));
}

TEST(CurrentForms, LegacyDnsServersAreUpgradedAsTheEngineReadsThem) {
    struct Case {
        const char* legacy;
        const char* current;  // without the tunnel detour the patcher adds
    };
    const Case cases[] = {
        {R"({"tag": "a", "address": "8.8.8.8"})", R"({"type": "udp", "tag": "a", "server": "8.8.8.8"})"},
        {R"({"tag": "a", "address": "udp://8.8.8.8:5353"})", R"({"type": "udp", "tag": "a", "server": "8.8.8.8", "server_port": 5353})"},
        {R"({"tag": "a", "address": "tls://dns.google", "address_resolver": "direct-dns"})",
         R"({"type": "tls", "tag": "a", "server": "dns.google", "domain_resolver": {"server": "direct-dns"}})"},
        {R"({"tag": "a", "address": "https://[2606:4700::1111]:8443/q", "detour": "nl-amsterdam"})",
         R"({"type": "https", "tag": "a", "server": "2606:4700::1111", "server_port": 8443, "path": "/q", "detour": "nl-amsterdam"})"},
        {R"({"tag": "a", "address": "https://dns.google/dns-query"})", R"({"type": "https", "tag": "a", "server": "dns.google"})"},
        {R"({"tag": "a", "address": "local"})", R"({"type": "local", "tag": "a"})"},
        {R"({"tag": "a", "address": "dhcp://en0"})", R"({"type": "dhcp", "tag": "a", "interface": "en0"})"},
    };
    for (const auto& c : cases) {
        // The case under test is appended after proxy-dns in a fresh document, so no case sees the
        // servers of another. Each case uses the tag "a", which the lookup below depends on.
        Json doc = documentWith(std::string(R"({"servers": [{"tag": "proxy-dns", "type": "udp", "server": "1.1.1.1"}, )") +
                                c.legacy + "]}");
        applySettings(doc, EngineSettings{});
        // A copy is taken because the next step may erase a member, and serverTagged returns a
        // pointer to const.
        Json got = *serverTagged(doc, "a");
        // Only a detour through "select" is removed before comparing. The case with an explicit
        // nl-amsterdam detour keeps it, so the comparison also proves that the patcher did not
        // overwrite it.
        if (got.value("detour", "") == "select") got.erase("detour");
        EXPECT_EQ(got, J(c.current)) << c.legacy;
    }

    // An rcode server is an answer now: the rules that named it answer it themselves.
    Json doc = documentWith(R"({"servers": [{"tag": "proxy-dns", "type": "udp", "server": "1.1.1.1"},
                                           {"tag": "block-dns", "address": "rcode://success"}],
                               "rules": [{"domain_suffix": ["ads.example"], "server": "block-dns"}]})");
    applySettings(doc, EngineSettings{});
    // With the server gone, a rule still naming block-dns would point at nothing, which is why the
    // rule has to change in the same pass.
    EXPECT_EQ(serverTagged(doc, "block-dns"), nullptr);
    // The rule keeps its condition, loses its server member and gains the answer, with "success"
    // translated to NOERROR. It is looked up from the end, so rules placed ahead of it do not
    // disturb the test.
    EXPECT_EQ(doc["dns"]["rules"].back(), J(R"({"domain_suffix": ["ads.example"], "action": "predefined", "rcode": "NOERROR"})"));

    // Where the current form cannot say the same thing, the document is refused.
    const std::pair<const char*, const char*> refused[] = {
        {R"({"tag": "x", "address": "8.8.8.8", "strategy": "ipv4_only"})",
         "Invalid subscription config: DNS server \"x\" uses the legacy member \"strategy\", which has no current form"},
        {R"({"tag": "x", "address": "fakeip"})",
         "Invalid subscription config: DNS server \"x\" is a legacy fakeip server; use the current fakeip form"},
        {R"({"tag": "x", "address": "rcode://maybe"})", "Invalid subscription config: DNS server \"x\" has an unknown rcode: maybe"},
        {R"({"tag": "x", "address": "gopher://a"})",
         "Invalid subscription config: DNS server \"x\" has an unsupported DNS server scheme: gopher"},
        {R"({"tag": "x", "address": "udp://[::1"})", "Invalid subscription config: DNS server \"x\" has an invalid server address"},
    };
    for (const auto& [server, message] : refused) {
        Json bad = documentWith(std::string(R"({"servers": [{"tag": "proxy-dns", "type": "udp", "server": "1.1.1.1"}, )") + server + "]}");
        // The full message is compared, including the quoted server tag, so rewording an error
        // means updating this table. A document that was accepted would give an empty string and
        // fail here too.
        EXPECT_EQ(configErrorOf([&] { applySettings(bad, EngineSettings{}); }), message);
    }
}

TEST(CurrentForms, TunnelledNamesAreResolvedThroughTheTunnel) {
    // The four servers cover the combinations that matter: a legacy address without a detour, a
    // current form without one, an explicit detour, and the direct-dns resolver itself.
    Json doc = documentWith(R"({"servers": [{"tag": "proxy-dns", "address": "tls://1.1.1.1"},
                                           {"tag": "google", "type": "https", "server": "8.8.8.8"},
                                           {"tag": "lan", "type": "udp", "server": "192.168.1.1", "detour": "direct"},
                                           {"tag": "direct-dns", "address": "77.88.8.8"}],
                               "rules": [{"outbound": "any", "server": "google"}]})");
    applySettings(doc, EngineSettings{});
    // proxy-dns was a legacy server without a detour: after the upgrade it goes through the tunnel.
    EXPECT_EQ(serverTagged(doc, "proxy-dns")->value("detour", ""), "select");
    // A server already in its current form is treated like an upgraded one: having no detour is
    // what sends it through the tunnel.
    EXPECT_EQ(serverTagged(doc, "google")->value("detour", ""), "select");
    EXPECT_EQ(serverTagged(doc, "lan")->value("detour", ""), "direct") << "an explicit detour is the panel's";
    // The resolver used for direct connections must not depend on the tunnel, so it is the one
    // server without a detour that is left as it was.
    EXPECT_FALSE(serverTagged(doc, "direct-dns")->contains("detour"));
    // The planted rule chose a server by outbound, and no DNS rule may keep that member. The loop
    // also passes if the rule was dropped altogether.
    for (const auto& r : doc["dns"]["rules"]) EXPECT_FALSE(r.contains("outbound")) << r.dump();
}

TEST(CurrentForms, BundledRuleSetsReplaceDownloadsAndMissingOnesTurnTheirFeatureOff) {
    // base is never patched itself. Each of the three runs below starts from a copy, because
    // applySettings would otherwise work on its own earlier output.
    Json base = test::fixture("subscription_v1.json");
    Json doc = base;
    applySettings(doc, EngineSettings{});
    for (const auto& set : doc["route"]["rule_set"]) {
        EXPECT_EQ(set["type"], "local") << set.dump();
        EXPECT_FALSE(set.contains("url"));
    }

    EngineSettings settings;
    // These names are rule set tags written with a hyphen; the XHTTP test further down uses the
    // colon form of geo references instead.
    settings.unavailableData = {"geoip-ru", "geosite-ads"};
    doc = base;
    const auto result = applySettings(doc, settings);
    // The vector is compared in order, so the bypass notice must come before the one for ad
    // blocking even if both features are affected.
    EXPECT_EQ(result.notices, (std::vector<std::string>{"Russian IP bypass unavailable: rule set missing",
                                                         "Ad blocking unavailable: rule set missing"}));
    // Searching the serialised text catches a leftover name anywhere, in a rule set definition as
    // well as in a rule that refers to it.
    const std::string text = doc.dump();
    EXPECT_EQ(text.find("geoip-ru"), std::string::npos);
    EXPECT_EQ(text.find("geosite-ads"), std::string::npos);
    EXPECT_NO_THROW(validatePatchedConfig(doc, "select"));

    // A feature the user turned off says nothing about its missing data.
    settings.adBlock = false;
    // unavailableData still lists both names here, so an empty notice list shows that the switches
    // are consulted as well as the missing data.
    settings.ruBypass = false;
    doc = base;
    EXPECT_TRUE(applySettings(doc, settings).notices.empty());
}

}  // namespace
}  // namespace kiv

namespace kiv {
namespace {

// Flattens each rule into one searchable string: the outbound tag, then the ip list, then the
// domain list, each as compact JSON after a colon. A rule sending geoip:private to direct becomes
// direct:["geoip:private"]. A rule with neither list is just its tag, and one without a tag starts
// empty.
std::vector<std::string> ruleTargets(const Json& config) {
    std::vector<std::string> out;
    for (const auto& r : config["routing"]["rules"]) {
        std::string what = r.value("outboundTag", "");
        for (const char* key : {"ip", "domain"})
            if (r.contains(key)) what += ":" + r[key].dump();
        out.push_back(what);
    }
    return out;
}

// This is a substring match. A needle that includes the closing bracket, such as
// direct:["geoip:private"], matches only if the list ends there, whereas geoip:ru matches in any
// position.
bool hasTarget(const std::vector<std::string>& targets, const std::string& needle) {
    return std::any_of(targets.begin(), targets.end(), [&](const std::string& t) { return t.find(needle) != std::string::npos; });
}

TEST(CurrentForms, XhttpKeepsTheLocalNetworkAndFollowsAdBlocking) {
    const Json doc = test::fixture("subscription_v2.json");
    EngineSettings settings;
    settings.ruBypass = false;
    auto targets = ruleTargets(buildXhttpRuntimeConfig(doc, "xhttp-nl-out", settings).config);
    EXPECT_TRUE(hasTarget(targets, R"(direct:["geoip:private"])")) << "the LAN stays direct without the Russian split";
    EXPECT_FALSE(hasTarget(targets, "geoip:ru"));

    // The same settings object is reused, so the Russian bypass is still off here and in the last
    // part of the test.
    settings.adBlock = false;
    targets = ruleTargets(buildXhttpRuntimeConfig(doc, "xhttp-nl-out", settings).config);
    EXPECT_FALSE(hasTarget(targets, "category-ads"));

    // Ad blocking on with a subscription that has no ad rule: one is added, to a blackhole.
    Json bare = doc;
    auto& rules = bare["engines"]["xray"]["routing"]["rules"];
    // Any rule whose text contains "ads" is removed, whichever member holds it, so the builder
    // finds no ad rule to keep.
    rules.erase(std::remove_if(rules.begin(), rules.end(), [](const Json& r) { return r.dump().find("ads") != std::string::npos; }),
                rules.end());
    auto& outbounds = bare["engines"]["xray"]["outbounds"];
    // The blackhole outbounds go too. Otherwise the new rule could lean on an existing one and the
    // test would not show that the builder creates its target.
    outbounds.erase(std::remove_if(outbounds.begin(), outbounds.end(), [](const Json& o) { return o["protocol"] == "blackhole"; }),
                    outbounds.end());
    settings.adBlock = true;
    const Json config = buildXhttpRuntimeConfig(bare, "xhttp-nl-out", settings).config;
    EXPECT_TRUE(hasTarget(ruleTargets(config), R"(block:["geosite:category-ads-all"])"));
    // The rule added above names "block", so an outbound with exactly that tag and the blackhole
    // protocol must exist for it to take effect.
    EXPECT_TRUE(std::any_of(config["outbounds"].begin(), config["outbounds"].end(),
                            [](const Json& o) { return o["tag"] == "block" && o["protocol"] == "blackhole"; }));
}

TEST(CurrentForms, XhttpGeoReferencesWithoutDataAreLeftOutWithANotice) {
    const Json doc = test::fixture("subscription_v2.json");
    EngineSettings settings;
    settings.unavailableData = {"geoip:ru", "geosite:category-ads-all"};
    const auto result = buildXhttpRuntimeConfig(doc, "xhttp-nl-out", settings);
    const std::string text = result.config.dump();
    EXPECT_EQ(text.find("geoip:ru"), std::string::npos);
    EXPECT_EQ(text.find("category-ads-all"), std::string::npos);
    // Only the references listed as unavailable are removed; the private range is not among them
    // and must survive.
    EXPECT_NE(text.find("geoip:private"), std::string::npos);
    EXPECT_EQ(result.notices, (std::vector<std::string>{"Russian IP bypass unavailable: geo data missing",
                                                         "Ad blocking unavailable: geo data missing"}));
}

TEST(CurrentForms, XrayTunInboundIsTheOnlyInbound) {
    // The document starts with a SOCKS inbound, so a count of one below proves that the list was
    // replaced and not extended.
    const Json config = withXrayTunInbound(J(R"({"inbounds": [{"protocol": "socks", "port": 1080}], "outbounds": []})"));
    // A fatal assertion is needed because the next line indexes the first element.
    ASSERT_EQ(config["inbounds"].size(), 1u);
    const Json& tun = config["inbounds"][0];
    EXPECT_EQ(tun["protocol"], "tun");
    // Only the presence of the settings is checked, so their values can change without touching
    // this test.
    for (const char* key : {"name", "mtu", "gateway", "dns", "autoSystemRoutingTable", "autoOutboundsInterface"})
        EXPECT_TRUE(tun["settings"].contains(key)) << key;
}

}  // namespace
}  // namespace kiv
