// Patched-config validation and the subscription check of both versions.
#include "test_support.h"

namespace kiv {
namespace {

using test::configErrorOf;
using test::J;
using test::Json;

Json patchedDocument() {
    return J(R"({
      "inbounds": [{"type": "tun"}],
      "outbounds": [
        {"type": "selector", "tag": "select", "outbounds": ["auto", "nl-amsterdam"]},
        {"type": "urltest", "tag": "auto", "outbounds": ["nl-amsterdam"]},
        {"type": "vless", "tag": "nl-amsterdam"},
        {"type": "direct", "tag": "direct"}
      ],
      "route": {"final": "select", "rules": [{"action": "hijack-dns"}, {"outbound": "direct", "ip_cidr": []}]},
      "dns": {"servers": [{"tag": "proxy-dns"}, {"tag": "direct-dns"}],
              "rules": [{"server": "direct-dns"}, {"server": ""}], "final": "proxy-dns"}
    })");
}

using Mutation = std::function<void(Json&)>;

TEST(ValidatePatchedConfig, ReportsTheFirstBrokenReference) {
    const std::pair<Mutation, std::string> cases[] = {
        {[](Json&) {}, ""},
        {[](Json& d) { d.erase("route"); }, ""},
        {[](Json& d) { d["outbounds"] = Json::array(); }, "Invalid patched config: missing outbounds"},
        {[](Json& d) { d.erase("outbounds"); }, "Invalid patched config: missing outbounds"},
        {[](Json& d) { d["route"]["final"] = "gone"; }, "Invalid patched config: route.final \"gone\" not found"},
        {[](Json& d) { d["route"]["rules"].push_back(J(R"({"outbound":"block"})")); },
         "Invalid patched config: route rule outbound \"block\" not found"},
        {[](Json& d) { d["outbounds"][1]["outbounds"].push_back("de-x"); },
         "Invalid patched config: auto references unknown outbound \"de-x\""},
        {[](Json& d) { d.erase("dns"); }, "Invalid patched config: missing dns"},
        {[](Json& d) { d["dns"] = Json::array(); }, "Invalid patched config: missing dns"},
        {[](Json& d) { d["dns"]["final"] = "block-dns"; }, "Invalid patched config: dns.final \"block-dns\" not found"},
        {[](Json& d) { d["dns"]["rules"].push_back(J(R"({"server":"block-dns"})")); },
         "Invalid patched config: dns rule references unknown server \"block-dns\""},
        // Route checks come before DNS checks.
        {[](Json& d) { d["route"]["final"] = "x"; d.erase("dns"); }, "Invalid patched config: route.final \"x\" not found"},
    };
    for (const auto& [mutate, message] : cases) {
        Json doc = patchedDocument();
        mutate(doc);
        EXPECT_EQ(configErrorOf([&] { validatePatchedConfig(doc, "select"); }), message) << doc.dump();
    }
}

TEST(ValidatePatchedConfig, ReResolvesAVanishedSelectorTag) {
    Json doc = patchedDocument();
    auto result = validatePatchedConfig(doc, "select");
    EXPECT_FALSE(result.selectorTagChanged);
    EXPECT_EQ(result.log.front(), "validating config — outbounds=4 routes=2 dnsServers=2");
    EXPECT_EQ(result.log.back(), "config valid ✓");

    // route.final names a second selector: that one wins.
    doc["outbounds"].push_back(J(R"({"type":"selector","tag":"proxy","outbounds":["nl-amsterdam"]})"));
    doc["route"]["final"] = "proxy";
    result = validatePatchedConfig(doc, "old");
    EXPECT_TRUE(result.selectorTagChanged);
    EXPECT_EQ(result.selectorTag, "proxy");

    doc["route"]["final"] = "direct";
    EXPECT_EQ(validatePatchedConfig(doc, "old").selectorTag, "select");

    // An existing tag is kept even when it is not the resolver's choice.
    EXPECT_EQ(validatePatchedConfig(doc, "proxy").selectorTag, "proxy");

    Json noSelector = J(R"({"outbounds":[{"type":"direct","tag":"direct"}],"dns":{}})");
    result = validatePatchedConfig(noSelector, "old");
    EXPECT_FALSE(result.selectorTagChanged);
    EXPECT_EQ(result.selectorTag, "old");
}

Json subscriptionV1() { return test::fixture("subscription_v1.json"); }

TEST(ValidateSubscriptionConfig, VersionOneMessages) {
    const std::pair<Mutation, std::string> cases[] = {
        {[](Json&) {}, ""},
        {[](Json& d) { d.erase("inbounds"); },
         "Invalid subscription config: missing inbounds (top-level keys=[log,dns,outbounds,route,experimental,"
         "available_servers,available_methods,_kiv_settings])"},
        {[](Json& d) {
             d = J(R"({"a":1,"b":1,"c":1,"d":1,"e":1,"f":1,"g":1,"h":1,"i":1,"j":1,"k":1,"inbounds":{}})");
         },
         "Invalid subscription config: missing inbounds (top-level keys=[a,b,c,d,e,f,g,h,i,j])"},
        {[](Json& d) { d["outbounds"] = Json::array(); },
         "Invalid subscription config: missing outbounds (top-level keys=[log,dns,inbounds,outbounds,route,experimental,"
         "available_servers,available_methods,_kiv_settings])"},
        {[](Json& d) { d["outbounds"] = J(R"(["vless", {"type":"direct","tag":"direct"}])"); },
         "Invalid subscription config: no proxy outbounds found"},
        {[](Json& d) { d.erase("dns"); }, "Invalid subscription config: missing dns"},
        {[](Json& d) { d["dns"]["servers"] = Json::array(); }, "Invalid subscription config: missing dns.servers"},
        {[](Json& d) { d["dns"]["servers"] = J(R"([{"tag":""}, "proxy-dns"])"); },
         "Invalid subscription config: dns servers must be tagged"},
        {[](Json& d) { d["dns"]["final"] = "nope"; }, "Invalid subscription config: dns.final \"nope\" not found"},
        {[](Json& d) { d.erase("route"); }, "Invalid subscription config: missing route"},
        {[](Json& d) { d["route"]["final"] = "nope"; }, "Invalid subscription config: route.final \"nope\" not found"},
        {[](Json& d) { d["route"]["rules"].push_back(J(R"({"outbound":"block"})")); },
         "Invalid subscription config: route rule outbound \"block\" not found"},
        {[](Json& d) { d["outbounds"][0]["outbounds"].push_back("jp-tokyo"); },
         "Invalid subscription config: select references unknown outbound \"jp-tokyo\""},
        // Before the patch the "dns" outbound exists; route rules may name it.
        {[](Json& d) { d["route"]["rules"].push_back(J(R"({"outbound":"dns-out"})")); }, ""},
        {[](Json& d) { d["schema_version"] = "2"; }, ""},
    };
    for (const auto& [mutate, message] : cases) {
        Json doc = subscriptionV1();
        mutate(doc);
        EXPECT_EQ(configErrorOf([&] { validateSubscriptionConfig(doc); }), message) << doc.dump();
    }
}

TEST(ValidateSubscriptionConfig, VersionTwoMessages) {
    const std::pair<Mutation, std::string> cases[] = {
        {[](Json&) {}, ""},
        {[](Json& d) { d["available_methods"] = J(R"(["direct"])"); },
         "Invalid XHTTP config: available_methods must include xhttp"},
        {[](Json& d) { d["available_methods"] = "xhttp"; }, "Invalid XHTTP config: available_methods must include xhttp"},
        {[](Json& d) { d["available_servers"] = Json::array(); }, "Invalid XHTTP config: missing available_servers"},
        {[](Json& d) { d["engines"] = Json::array(); }, "Invalid XHTTP config: missing engines.xray"},
        {[](Json& d) { d["engines"]["xray"] = "{}"; }, "Invalid XHTTP config: missing engines.xray"},
        {[](Json& d) { d["engines"]["xray"]["outbounds"] = Json::array(); },
         "Invalid XHTTP config: engines.xray.outbounds is empty"},
        {[](Json& d) {
             d["available_servers"].push_back(J(R"({"id":" de-fra "})"));
             d["available_servers"].push_back(J(R"({"id":"fr-par","xhttp_outbound_tag":"fr-out"})"));
             d["available_servers"].push_back(J(R"({"id":"  "})"));
             d["available_servers"].push_back(J(R"({"id":7})"));
         },
         "Invalid XHTTP config: missing outbounds fr-out, xhttp-de-fra-out"},
        {[](Json& d) { d["engines"]["xray"].erase("routing"); }, "Invalid XHTTP config: missing xray.routing"},
        {[](Json& d) {
             for (auto& o : d["engines"]["xray"]["outbounds"]) o["streamSettings"]["network"] = "tcp";
         },
         "Invalid XHTTP config: missing vless xhttp outbound"},
        {[](Json& d) {
             for (auto& o : d["engines"]["xray"]["outbounds"]) o["streamSettings"]["network"] = "tcp";
             d["engines"]["xray"].erase("routing");
         },
         "Invalid XHTTP config: missing vless xhttp outbound"},
        {[](Json& d) { d["schema_version"] = 2.0; d["available_methods"] = Json::array(); },
         "Invalid XHTTP config: available_methods must include xhttp"},
    };
    for (const auto& [mutate, message] : cases) {
        Json doc = test::fixture("subscription_v2.json");
        mutate(doc);
        EXPECT_EQ(configErrorOf([&] { validateSubscriptionConfig(doc); }), message) << doc.dump();
    }
    EXPECT_EQ(xhttpAdvertisedOutboundTags(test::fixture("subscription_v2.json")),
              (std::set<std::string>{"xhttp-nl-out", "xhttp-us-newyork-xhttp-out"}));
}

}  // namespace
}  // namespace kiv
