// The XHTTP method: URL derivations, outbound choice and the xray runtime configuration.
#include "test_support.h"

namespace kiv {
namespace {

using test::configErrorOf;
using test::J;
using test::Json;

TEST(XhttpSubscriptionUrl, DerivesTheVersionTwoUrl) {
    const std::pair<const char*, const char*> ok[] = {
        {"https://panel.kiv.test/subs/tok123/config.json", "https://panel.kiv.test/subs/v2/tok123/config.json"},
        {"https://panel.kiv.test:9443/api/subs/tok/config.json/extra?x=1&y=2#f",
         "https://panel.kiv.test:9443/api/subs/v2/tok/config.json?x=1&y=2#f"},
        {"https://panel.kiv.test/subs/v2/tok/config.json?device_id=abc", "https://panel.kiv.test/subs/v2/tok/config.json?device_id=abc"},
        {"http://[::1]:8080/subs/t/config.json", "http://[::1]:8080/subs/v2/t/config.json"},
    };
    for (const auto& [in, out] : ok) EXPECT_EQ(xhttpSubscriptionUrl(in), out) << in;

    const std::pair<const char*, const char*> bad[] = {
        {"https://panel.kiv.test/subs/config.json", "Invalid subscription URL: cannot derive XHTTP config URL"},
        {"https://panel.kiv.test/subs//config.json", "Invalid subscription URL: empty user token"},
        {"https://panel.kiv.test/subs/config.json/config.json", "Invalid subscription URL: empty user token"},
        {"https://panel.kiv.test/subs/v2/tok", "Invalid subscription URL: cannot derive XHTTP config URL"},
        {"https://panel.kiv.test/sub/tok/config.json", "Invalid subscription URL: cannot derive XHTTP config URL"},
        {"https://panel.kiv.test/subs/tok/other.json", "Invalid subscription URL: cannot derive XHTTP config URL"},
        {"https://panel kiv/subs/tok/config.json", "Invalid subscription URL: cannot derive XHTTP config URL"},
        {"https://[::1/subs/tok/config.json", "Invalid subscription URL: cannot derive XHTTP config URL"},
        {"", "Invalid subscription URL: cannot derive XHTTP config URL"},
    };
    for (const auto& c : bad) EXPECT_EQ(configErrorOf([&] { xhttpSubscriptionUrl(c.first); }), c.second) << c.first;
}

TEST(RedactSubscriptionUrl, ShortensOnlyTheUserToken) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "(empty)"},
        {"https://p.kiv.test/subs/%zz/config.json", "(invalid)"},
        {"https://p.kiv.test:9443/subs/abcdefghijkl/config.json?device_id=1", "https://p.kiv.test:9443/subs/abcd...ijkl/config.json?device_id=1"},
        {"https://p.kiv.test/subs/v2/abcdefghijkl/config.json", "https://p.kiv.test/subs/v2/abcd...ijkl/config.json"},
        {"https://p.kiv.test/subs/12345678/config.json", "https://p.kiv.test/subs/12345678/config.json"},
        {"https://p.kiv.test/other/abcdefghijkl", "https://p.kiv.test/other/abcdefghijkl"},
        {"https://p.kiv.test/subs", "https://p.kiv.test/subs"},
        {"https://p.kiv.test/subs/ключключключ/config.json", "https://p.kiv.test/subs/ключ...ключ/config.json"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(redactSubscriptionUrl(in), out) << in;
}

TEST(XhttpOutboundTag, TrimmedTagOrDerivedName) {
    const Json doc = J(R"({"available_servers": [
        "junk", {"id": "nl-amsterdam", "xhttp_outbound_tag": "  nl-out \t"}, {"id": "de-fra", "xhttp_outbound_tag": "  "},
        {"id": "us-ny", "xhttp_outbound_tag": 5}, {"id": "nl-amsterdam", "xhttp_outbound_tag": "second"}]})");
    EXPECT_EQ(xhttpOutboundTag(doc, "nl-amsterdam"), "nl-out");
    EXPECT_EQ(xhttpOutboundTag(doc, "de-fra"), "xhttp-de-fra-out");
    EXPECT_EQ(xhttpOutboundTag(doc, "us-ny"), "xhttp-us-ny-out");
    EXPECT_EQ(xhttpOutboundTag(doc, "jp-tokyo"), "xhttp-jp-tokyo-out");
    EXPECT_EQ(xhttpOutboundTag(J("{}"), "a"), "xhttp-a-out");
}

EngineSettings xhttpSettings(bool ru, bool ai, std::vector<std::string> domains = {"chatgpt.com"}) {
    EngineSettings s;
    s.ruBypass = ru;
    s.aiBypass = ai;
    s.bypassDomains = std::move(domains);
    return s;
}

TEST(BuildXhttpRuntimeConfig, RewritesRoutingAndEndsWithOneCatchAll) {
    const Json doc = test::fixture("subscription_v2.json");
    const std::string before = doc.dump();
    struct Case {
        EngineSettings settings;
        std::vector<std::string> rules;  // dumps of the expected rules
        int stripped;                    // VPN-routed names taken out of direct rules
    };
    const std::string ai = R"({"type":"field","outboundTag":"direct","domain":["domain:chatgpt.com"]})";
    const std::string ruIp = R"({"type":"field","outboundTag":"direct","ip":["geoip:ru","geoip:private"]})";
    const std::string ads = R"({"type":"field","outboundTag":"block","domain":["geosite:category-ads-all"]})";
    const std::string lan = R"({"type":"field","outboundTag":"direct","ip":["geoip:private"]})";
    const std::string catchAll = R"({"type":"field","outboundTag":"xhttp-us-newyork-xhttp-out","network":"tcp,udp"})";
    const Case cases[] = {
        {xhttpSettings(true, true), {ai, ruIp, ads, catchAll}, 2},
        {xhttpSettings(true, false), {ruIp, ads, catchAll}, 2},
        // The Telegram rule went with the Russian rules; the local network stays direct.
        {xhttpSettings(false, true), {ai, lan, ads, catchAll}, 0},
        {xhttpSettings(false, false), {lan, ads, catchAll}, 0},
        {xhttpSettings(true, true, {"t.me"}), {ruIp, ads, catchAll}, 3},
    };
    for (const auto& c : cases) {
        const auto result = buildXhttpRuntimeConfig(doc, "xhttp-us-newyork-xhttp-out", c.settings);
        std::vector<std::string> got;
        for (const auto& r : result.config["routing"]["rules"]) got.push_back(r.dump());
        EXPECT_EQ(got, c.rules);
        EXPECT_EQ(result.config["routing"]["domainStrategy"], "IPIfNonMatch");
        if (c.stripped)
            EXPECT_EQ(result.log, std::vector<std::string>{"xhttp direct bypass domains routed via VPN: " +
                                                           std::to_string(c.stripped) + " removed"});
        else
            EXPECT_TRUE(result.log.empty());
    }
    EXPECT_EQ(doc.dump(), before);  // the subscription itself is never changed
}

TEST(BuildXhttpRuntimeConfig, DnsDomainsFollowTheAiSetting) {
    const Json doc = test::fixture("subscription_v2.json");
    auto on = buildXhttpRuntimeConfig(doc, "xhttp-nl-out", xhttpSettings(true, true, {"claude.ai", "Claude.AI"}));
    EXPECT_EQ(on.config["dns"]["servers"][1].dump(),
              R"({"address":"77.88.8.8","domains":["domain:yandex.ru","domain:claude.ai"],"skipFallback":true})");
    auto off = buildXhttpRuntimeConfig(doc, "xhttp-nl-out", xhttpSettings(true, false));
    EXPECT_EQ(off.config["dns"]["servers"][1]["domains"].dump(), R"(["domain:yandex.ru"])");
}

TEST(BuildXhttpRuntimeConfig, FailureMessages) {
    using Mutation = std::function<void(Json&)>;
    const std::pair<Mutation, std::string> cases[] = {
        {[](Json& d) { d.erase("available_methods"); }, "Invalid XHTTP config: available_methods must include xhttp"},
        {[](Json& d) { d["engines"].erase("xray"); }, "Invalid XHTTP config: missing engines.xray"},
        {[](Json& d) { d["engines"] = "x"; }, "Invalid XHTTP config: missing engines.xray"},
        {[](Json& d) { d["engines"]["xray"]["outbounds"] = Json::object(); },
         "Invalid XHTTP config: engines.xray.outbounds is empty"},
        {[](Json& d) { d["available_servers"].push_back(J(R"({"id":"de-fra"})")); },
         "Invalid XHTTP config: missing outbounds xhttp-de-fra-out, xhttp-jp-out (available=block,direct,xhttp-nl-out,"
         "xhttp-us-newyork-xhttp-out)"},
    };
    for (const auto& [mutate, message] : cases) {
        Json doc = test::fixture("subscription_v2.json");
        mutate(doc);
        EXPECT_EQ(configErrorOf([&] { buildXhttpRuntimeConfig(doc, "xhttp-jp-out", xhttpSettings(true, true)); }),
                  message);
    }
}

TEST(BuildXhttpRuntimeConfig, PanelLogPathsListenersAndApiNeverReachTheEngine) {
    Json doc = test::fixture("subscription_v2.json");
    auto& xray = doc["engines"]["xray"];
    xray["log"] = J(R"({"loglevel": "debug", "access": "C:\\Windows\\System32\\drivers\\etc\\hosts",
                        "error": "../../startup.cmd", "dnsLog": true})");
    xray["inbounds"] = J(R"([{"tag": "lan", "listen": "0.0.0.0", "port": 1080, "protocol": "socks"}])");
    xray["api"] = J(R"({"tag": "api", "listen": "0.0.0.0:10085", "services": ["HandlerService"]})");
    xray["metrics"] = J(R"({"tag": "metrics", "listen": "0.0.0.0:11111"})");
    const std::string before = doc.dump();
    for (const bool debug : {false, true}) {
        EngineSettings s = xhttpSettings(true, true);
        s.debugLogging = debug;
        const auto result = buildXhttpRuntimeConfig(doc, "xhttp-nl-out", s);
        EXPECT_EQ(result.config["log"].dump(), std::string(R"({"loglevel":")") + (debug ? "debug" : "warning") +
                                                   R"(","access":"none","dnsLog":false})");
        for (const char* key : {"inbounds", "api", "metrics"}) EXPECT_FALSE(result.config.contains(key)) << key;
        EXPECT_EQ(result.config.dump().find("0.0.0.0"), std::string::npos);
        EXPECT_TRUE(test::contains(result.log, "api removed from the xray configuration"));
    }
    EXPECT_EQ(doc.dump(), before);

    // A configuration without a log section gets ours as well.
    doc["engines"]["xray"].erase("log");
    EXPECT_EQ(buildXhttpRuntimeConfig(doc, "xhttp-nl-out", xhttpSettings(true, true)).config["log"]["access"], "none");
}

TEST(BuildXhttpRuntimeConfig, RoutingCopyWhenMissingOrMalformed) {
    Json doc = test::fixture("subscription_v2.json");
    doc["engines"]["xray"]["routing"] = J(R"({"rules": ["junk", {"type":"field","outboundTag":"x","network":"tcp,udp","port":"443"}]})");
    EngineSettings settings = xhttpSettings(true, false);
    settings.adBlock = false;
    auto result = buildXhttpRuntimeConfig(doc, "xhttp-nl-out", settings);
    EXPECT_EQ(result.config["routing"].dump(),
              R"({"rules":[{"type":"field","outboundTag":"x","network":"tcp,udp","port":"443"},)"
              R"({"type":"field","outboundTag":"xhttp-nl-out","network":"tcp,udp"}]})");
    doc["engines"]["xray"].erase("routing");
    result = buildXhttpRuntimeConfig(doc, "xhttp-nl-out", settings);
    EXPECT_EQ(result.config["routing"].dump(), R"({"rules":[{"type":"field","outboundTag":"xhttp-nl-out","network":"tcp,udp"}]})");
    // With ad blocking on, a routing without an ad rule gets one, to the subscription's blackhole.
    result = buildXhttpRuntimeConfig(doc, "xhttp-nl-out", xhttpSettings(true, false));
    EXPECT_EQ(result.config["routing"]["rules"][0].dump(),
              R"({"type":"field","outboundTag":"block","domain":["geosite:category-ads-all"]})");
}

TEST(HardenXrayDns, EveryConfigurationGetsAnAddressReachableResolver) {
    const std::pair<const char*, const char*> cases[] = {
        {R"(["https://dns.google/dns-query", "https+local://Cloudflare-DNS.com/dns-query"])",
         R"(["https://1.1.1.1/dns-query","https://1.1.1.1/dns-query"])"},
        {R"(["localhost"])", R"(["localhost",{"address":"https://1.1.1.1/dns-query","queryStrategy":"UseIPv4"}])"},
        {R"(["8.8.8.8"])", R"(["8.8.8.8"])"},
        {R"(["tcp://9.9.9.9:53"])", R"(["tcp://9.9.9.9:53"])"},
        {R"(["https://[2606:4700::1111]/dns-query"])", R"(["https://[2606:4700::1111]/dns-query"])"},
        {R"(["quic+local://dns.adguard.com", 5])",
         R"(["quic+local://dns.adguard.com",5,{"address":"https://1.1.1.1/dns-query","queryStrategy":"UseIPv4"}])"},
        {R"([{"address":"https://dns.google/dns-query","domains":["domain:x.com"],"queryStrategy":"UseIP"}])",
         R"([{"address":"https://1.1.1.1/dns-query","domains":["domain:x.com"],"queryStrategy":"UseIPv4"}])"},
        {R"([{"address":"77.88.8.1","domains":[]}])", R"([{"address":"77.88.8.1","domains":[],"skipFallback":true}])"},
        {R"([{"address":"77.88.8.8"}])", R"([{"address":"77.88.8.8"}])"},
        {R"([{"address":"localhost","domains":[]}])",
         R"([{"address":"localhost","domains":[]},{"address":"https://1.1.1.1/dns-query","queryStrategy":"UseIPv4"}])"},
        {R"([])", R"([{"address":"https://1.1.1.1/dns-query","queryStrategy":"UseIPv4"}])"},
    };
    for (const auto& [in, out] : cases) {
        Json config{{"dns", {{"servers", J(in)}}}};
        hardenXrayDnsForTunRuntime(config);
        EXPECT_EQ(config["dns"]["servers"].dump(), out) << in;
    }
    Json noServers = J(R"({"dns": {"servers": "8.8.8.8"}})");
    hardenXrayDnsForTunRuntime(noServers);
    EXPECT_EQ(noServers.dump(), R"({"dns":{"servers":"8.8.8.8"}})");
}

TEST(XrayClassifiers, Tables) {
    const std::pair<const char*, bool> ip[] = {{"1.2.3.4", true}, {"255.255.255.2555", false}, {"::1", true},
                                              {"1.2.3", false},  {"a.b.c.d", false},           {"", false},
                                              {"1..3.4", false}};
    for (const auto& [host, expected] : ip) EXPECT_EQ(isIpLiteralHost(host), expected) << host;

    const std::pair<const char*, bool> doh[] = {{"https://dns.google/dns-query", true}, {"HTTPS://DNS.GOOGLE", true},
                                               {"https+local://dns.google", true},     {"https://1.1.1.1/dns-query", false},
                                               {"tls://dns.google", false},            {"dns.google", false},
                                               {"https:///path", false}};
    for (const auto& [address, expected] : doh) EXPECT_EQ(isHostnameDoHServer(address), expected) << address;

    const std::pair<const char*, bool> catchAll[] = {
        {R"({"network":"tcp,udp","outboundTag":"x"})", true},
        {R"({"network":"tcp,udp","outboundTag":""})", false},
        {R"({"network":"tcp","outboundTag":"x"})", false},
        {R"({"network":"tcp,udp","outboundTag":"x","inboundTag":["a"]})", false},
        {R"({"network":"tcp,udp","outboundTag":"x","ip":null})", false},
    };
    for (const auto& [rule, expected] : catchAll) EXPECT_EQ(isXrayCatchAllRule(J(rule)), expected) << rule;

    const AiDomainList ai;
    EXPECT_TRUE(isXrayAiBypassRule(J(R"({"outboundTag":"direct","domain":["geosite:x","domain:.OpenAI.com"]})"), ai));
    EXPECT_FALSE(isXrayAiBypassRule(J(R"({"outboundTag":"direct","domain":["full:openai.com"]})"), ai));
    EXPECT_FALSE(isXrayAiBypassRule(J(R"({"outboundTag":"proxy","domain":["domain:openai.com"]})"), ai));
    EXPECT_TRUE(isXrayRuBypassRule(J(R"({"outboundTag":"direct","protocol":["bittorrent"]})")));
    EXPECT_FALSE(isXrayRuBypassRule(J(R"({"outboundTag":"direct","port":"53"})")));
}

}  // namespace
}  // namespace kiv
