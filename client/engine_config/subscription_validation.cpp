/*
 * Checks that a subscription document has the sections needed and that the tags it refers to
 * exist. validateSubscriptionConfig sends schema_version 2 to validateXhttpV2Config and applies
 * its own rules to other documents. Both collect the defined tags first and then compare the
 * references with them. The checks run in a fixed order and the first one that fails throws, so a
 * later problem shows up after the earlier one is solved. The document is only read.
 */
#include "engine_config/subscription_validation.h"

#include <unordered_set>

#include "engine_config/bypass_domains.h"
#include "engine_config/engine_config_json.h"

namespace kiv {
namespace {

using namespace cfg;

// Lists at most ten key names in document order, without values, as in "[log,dns]". A document
// that is not an object gives "[]".
std::string topLevelKeys(const Json& document) {
    std::string out = "[";
    size_t n = 0;
    if (document.is_object())
        for (auto it = document.begin(); it != document.end() && n < 10; ++it, ++n) {
            if (n) out += ',';
            out += it.key();
        }
    return out + "]";
}

// At least one outbound must have such a type; groups and direct outbounds do not count as
// proxies.
bool isProxyType(const Json* type) {
    if (!type || !type->is_string()) return false;
    const auto& t = type->get_ref<const std::string&>();
    return t == "vless" || t == "vmess" || t == "trojan" || t == "hysteria2" || t == "shadowsocks";
}

[[noreturn]] void fail(const std::string& message) { throw ConfigError(message); }

}  // namespace

// Being a set, the result is sorted and holds a tag shared by several servers once.
std::set<std::string> xhttpAdvertisedOutboundTags(const Json& document) {
    std::set<std::string> tags;
    const Json* servers = member(document, "available_servers");
    if (!servers || !servers->is_array()) return tags;
    for (const auto& server : *servers) {
        const Json* id = member(server, "id");
        if (!id || !id->is_string()) continue;
        const auto trimmedId = trimText(id->get_ref<const std::string&>());
        // A server without a usable id is left out, even if it carries a tag.
        if (trimmedId.empty()) continue;
        const Json* tag = member(server, "xhttp_outbound_tag");
        if (tag && tag->is_string() && !trimText(tag->get_ref<const std::string&>()).empty())
            tags.emplace(trimText(tag->get_ref<const std::string&>()));
        else
            tags.insert("xhttp-" + std::string(trimmedId) + "-out");
    }
    return tags;
}

// Throws ConfigError at the first broken rule and returns as soon as a suitable outbound and the
// routing object are found.
void validateXhttpV2Config(const Json& document) {
    const Json* methods = member(document, "available_methods");
    bool offersXhttp = false;
    if (methods && methods->is_array())
        for (const auto& m : *methods) offersXhttp = offersXhttp || (m.is_string() && m == "xhttp");
    if (!offersXhttp) fail("Invalid XHTTP config: available_methods must include xhttp");
    if (!isNonEmptyList(member(document, "available_servers"))) fail("Invalid XHTTP config: missing available_servers");
    const Json* engines = member(document, "engines");
    const Json* xray = engines ? member(*engines, "xray") : nullptr;
    if (!engines || !engines->is_object() || !xray || !xray->is_object()) fail("Invalid XHTTP config: missing engines.xray");
    const Json* outbounds = member(*xray, "outbounds");
    if (!isNonEmptyList(outbounds)) fail("Invalid XHTTP config: engines.xray.outbounds is empty");

    std::unordered_set<std::string> available;
    for (const auto& outbound : *outbounds)
        if (const Json* tag = member(outbound, "tag"); tag && tag->is_string()) available.insert(tag->get<std::string>());
    // Gathers all missing tags before failing, so one message names them together, as in "a, b".
    std::string missing;
    for (const auto& tag : xhttpAdvertisedOutboundTags(document))
        if (!available.count(tag)) missing += (missing.empty() ? "" : ", ") + tag;
    if (!missing.empty()) fail("Invalid XHTTP config: missing outbounds " + missing);

    // One vless outbound over xhttp is enough. Routing is checked once that outbound is found, so
    // a document lacking both reports the outbound.
    for (const auto& outbound : *outbounds) {
        const Json* stream = member(outbound, "streamSettings");
        if (textEquals(member(outbound, "protocol"), "vless") && stream && textEquals(member(*stream, "network"), "xhttp")) {
            const Json* routing = member(*xray, "routing");
            if (!routing || !routing->is_object()) fail("Invalid XHTTP config: missing xray.routing");
            return;
        }
    }
    // Reached when the loop found no match, since a match returns or throws.
    fail("Invalid XHTTP config: missing vless xhttp outbound");
}

void validateSubscriptionConfig(const Json& document) {
    // The version has to be a number: the text "2" falls through to the rules below, while 2.0
    // compares equal to 2.
    if (const Json* version = member(document, "schema_version"); version && version->is_number() && *version == 2) {
        validateXhttpV2Config(document);
        return;
    }
    // A member of the wrong type counts as missing: the panel sent nothing usable.
    const Json* inbounds = member(document, "inbounds");
    if (!isNonEmptyList(inbounds))
        fail("Invalid subscription config: missing inbounds (top-level keys=" + topLevelKeys(document) + ")");
    const Json* outbounds = member(document, "outbounds");
    if (!isNonEmptyList(outbounds))
        fail("Invalid subscription config: missing outbounds (top-level keys=" + topLevelKeys(document) + ")");

    // Filled from the whole list before any reference is checked; route.final, the route rules and
    // the groups below all rely on it.
    std::unordered_set<std::string> tags;
    bool hasProxy = false;
    for (const auto& outbound : *outbounds) {
        // Entries that are not objects are passed over and do not make the document invalid.
        if (!outbound.is_object()) continue;
        if (const Json* tag = member(outbound, "tag"); isNonEmptyText(tag)) tags.insert(tag->get<std::string>());
        hasProxy = hasProxy || isProxyType(member(outbound, "type"));
    }
    if (!hasProxy) fail("Invalid subscription config: no proxy outbounds found");

    const Json* dns = member(document, "dns");
    if (!dns || !dns->is_object()) fail("Invalid subscription config: missing dns");
    const Json* servers = member(*dns, "servers");
    if (!isNonEmptyList(servers)) fail("Invalid subscription config: missing dns.servers");
    // Kept apart from the outbound tags, because dns.final names a DNS server and route.final an
    // outbound.
    std::unordered_set<std::string> dnsTags;
    for (const auto& server : *servers)
        if (const Json* tag = member(server, "tag"); isNonEmptyText(tag)) dnsTags.insert(tag->get<std::string>());
    // One tagged server is enough to pass; untagged ones beside it are accepted.
    if (dnsTags.empty()) fail("Invalid subscription config: dns servers must be tagged");
    // An absent, empty or non-text final passes. Just a name that matches no server is refused.
    if (const Json* final = member(*dns, "final"); isNonEmptyText(final) && !dnsTags.count(final->get<std::string>()))
        fail("Invalid subscription config: dns.final \"" + final->get<std::string>() + "\" not found");

    const Json* route = member(document, "route");
    if (!route || !route->is_object()) fail("Invalid subscription config: missing route");
    if (const Json* final = member(*route, "final"); isNonEmptyText(final) && !tags.count(final->get<std::string>()))
        fail("Invalid subscription config: route.final \"" + final->get<std::string>() + "\" not found");
    // Rules are optional, and a rule without an outbound passes, since not every rule has to name
    // one.
    if (const Json* rules = member(*route, "rules"); rules && rules->is_array())
        for (const auto& rule : *rules)
            if (const Json* out = member(rule, "outbound"); isNonEmptyText(out) && !tags.count(out->get<std::string>()))
                fail("Invalid subscription config: route rule outbound \"" + out->get<std::string>() + "\" not found");

    // Needs its own pass: a group may name an outbound that stands later in the list, whose tag
    // was not yet known in the first loop.
    for (const auto& outbound : *outbounds) {
        const Json* type = member(outbound, "type");
        if (!textEquals(type, "selector") && !textEquals(type, "urltest")) continue;
        const Json* members = member(outbound, "outbounds");
        // A group without members is accepted here.
        if (!isNonEmptyList(members)) continue;
        for (const auto& m : *members)
            if (m.is_string() && !m.get_ref<const std::string&>().empty() && !tags.count(m.get<std::string>()))
                fail("Invalid subscription config: " + display(member(outbound, "tag")) + " references unknown outbound \"" +
                     m.get<std::string>() + "\"");
    }
}

}  // namespace kiv
