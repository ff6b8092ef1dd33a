/*
 * Derives the version 2 subscription address and turns the xray part of that document into a
 * configuration for the engine. buildXhttpRuntimeConfig works on a copy: it checks the outbounds,
 * takes the routing rules out, edits them by the user's settings, then puts them back with a
 * catch-all for the selected server at the end. The DNS lists follow the same bypass choices, and
 * hardenXrayDnsForTunRuntime runs on them before the result is rebuilt from the allow list.
 * withXrayTunInbound is a separate, later step, because the build itself removes the inbounds. The
 * rule predicates decide what is dropped or kept, so a change to one shifts which panel rules
 * survive.
 */
#include "engine_config/engine_config.h"
#include "engine_config/engine_config_json.h"
#include "engine_config/engine_config_uri.h"
#include "engine_config/token_redaction.h"

#include <algorithm>

namespace kiv {
namespace {

using namespace cfg;

// The host is an IP literal, so this resolver needs no name lookup before it can be reached.
// isHostnameDoHServer is false for it, so hardening a configuration a second time changes nothing.
constexpr const char* kIpReachableDoh = "https://1.1.1.1/dns-query";

// Throws and never returns, which is why callers use a pointer or optional right after the check
// without an else branch.
[[noreturn]] void fail(const std::string& message) { throw ConfigError(message); }

// Changes ASCII letters alone, so the result does not depend on the locale and UTF-8 bytes pass
// through intact.
std::string lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Index of the first "subs" segment, or npos.
size_t subsIndex(const std::vector<std::string>& segments) {
    for (size_t i = 0; i < segments.size(); ++i)
        if (segments[i] == "subs") return i;
    return std::string::npos;
}

// Host of a DNS address: of the URI when it has a scheme, else the text itself.
std::string addressHost(std::string_view address) {
    if (!hasScheme(address)) return std::string(address);
    auto uri = parseUri(address);
    return uri ? uri->host : std::string();
}

// First 4 + "..." + last 4 characters (UTF-8 aware), for texts longer than 8.
std::string shortenToken(const std::string& token) {
    // Holds the byte offset where each character begins; bytes of the form 10xxxxxx continue a
    // character and are skipped, so neither cut splits one. For "abcdefghijkl" there are 12
    // starts, starts[4] is 4 and starts[8] is 8, giving "abcd...ijkl".
    std::vector<size_t> starts;
    for (size_t i = 0; i < token.size(); ++i)
        if ((static_cast<unsigned char>(token[i]) & 0xc0) != 0x80) starts.push_back(i);
    if (starts.size() <= 8) return token;
    return token.substr(0, starts[4]) + "..." + token.substr(starts[starts.size() - 4]);
}

bool isAdEntry(const Json& entry) {
    return entry.is_string() && (text(entry) == "geosite:category-ads-all" || text(entry) == "geosite:category-ads");
}

// One ad entry is enough: a rule that mixes ads with other domains counts as an ad rule as a
// whole.
bool referencesAds(const Json& rule) {
    const Json* domains = member(rule, "domain");
    return domains && domains->is_array() && std::any_of(domains->begin(), domains->end(), isAdEntry);
}

// Drops the geo references the bundled files cannot answer from one list; says whether any went.
bool dropUnavailable(Json& list, const std::set<std::string>& unavailable) {
    if (!list.is_array()) return false;
    // The set holds the lower-case spellings of kBundledGeoCodes, so the entry is lowered first:
    // "GEOIP:RU" is dropped for "geoip:ru".
    return removeIf(list.get_ref<Array&>(), [&](const Json& e) { return e.is_string() && unavailable.count(lower(text(e))); }) > 0;
}

bool isAiEntry(const Json& entry, const AiDomainList& aiDomains) {
    // Entries of another kind, such as "geosite:" or "full:", never count; the 7 below is the
    // length of "domain:".
    if (!entry.is_string() || text(entry).rfind("domain:", 0) != 0) return false;
    auto name = normalizeDomainSuffix(std::string_view(text(entry)).substr(7));
    return name && aiDomains.contains(*name);
}

// xray runs elevated: a log path from the panel would let it append to any file, and an inbound,
// API or metrics listener would serve the LAN. The log is ours (standard output, no access log:
// those lines carry every destination); the backend adds the TUN and health inbounds itself.
template <typename Log>
void forceXrayRuntimeBoundaries(Json& config, const EngineSettings& settings, Log& log) {
    // Replaces the whole section, so no panel log member is left. The configuration must already
    // be an object here, since erase below throws on other JSON types.
    config["log"] = Json{{"loglevel", settings.debugLogging ? "debug" : "warning"}, {"access", "none"}, {"dnsLog", false}};
    for (const char* key : {"inbounds", "api", "metrics"})
        if (config.erase(key) > 0) log(std::string(key) + " removed from the xray configuration");
}

}  // namespace

// Moves the token behind a "v2" segment: subs/TOKEN/config.json becomes subs/v2/TOKEN/config.json.
// Segments before "subs" are kept, and an address already in the second form is returned as it
// came. Other shapes throw ConfigError.
std::string xhttpSubscriptionUrl(const std::string& url) {
    const std::string cannot = "Invalid subscription URL: cannot derive XHTTP config URL";
    auto uri = parseUri(url);
    if (!uri) fail(cannot);
    auto& segs = uri->segments;
    const size_t i = subsIndex(segs);
    if (i == std::string::npos) fail(cannot);
    if (i + 1 < segs.size() && segs[i + 1] == "v2") {
        if (i + 3 < segs.size() && segs[i + 3] == "config.json") return url;
        fail(cannot);
    }
    if (i + 2 >= segs.size() || segs[i + 2] != "config.json") fail(cannot);
    // A copy, not a reference: the resize below destroys the segment it came from.
    const std::string token = segs[i + 1];
    if (token.empty() || token == "config.json") fail("Invalid subscription URL: empty user token");
    // Keeps indexes 0 to i, so "subs" stays last and whatever followed it in the path is cut
    // before the new tail is added.
    segs.resize(i + 1);
    segs.insert(segs.end(), {"v2", token, "config.json"});
    uri->absolutePath = true;
    return uri->toString();
}

std::string redactSubscriptionUrl(const std::string& url) {
    if (url.empty()) return "(empty)";
    // The parse only decides whether the text is a URI; the redaction works on the original text,
    // not on a rebuilt one.
    auto uri = parseUri(url);
    if (!uri) return "(invalid)";
    // The shared rule over the whole text: token paths and user-info, nothing else changed.
    return redactTokenPaths<char>(url, [](std::string_view token) { return shortenToken(std::string(token)); });
}

// The first server with this id decides. If its tag is absent, not a text or blank, the name is
// derived, so "nl-amsterdam" gives "xhttp-nl-amsterdam-out". Whether such an outbound exists is
// checked later, in buildXhttpRuntimeConfig.
std::string xhttpOutboundTag(const Json& document, const std::string& serverId) {
    if (const Json* servers = member(document, "available_servers"); servers && servers->is_array())
        for (const auto& server : *servers) {
            if (!memberEquals(server, "id", serverId)) continue;
            if (const Json* tag = member(server, "xhttp_outbound_tag"); tag && tag->is_string()) {
                const auto trimmed = trimText(text(*tag));
                if (!trimmed.empty()) return std::string(trimmed);
            }
            break;
        }
    return "xhttp-" + serverId + "-out";
}

bool isIpLiteralHost(std::string_view host) {
    if (host.empty()) return false;
    // A colon cannot occur in a dotted IPv4 address or a host name, so it is taken as the mark of
    // IPv6.
    if (host.find(':') != std::string_view::npos) return true;
    // Four dot-separated groups of one to three digits.
    int groups = 0;
    size_t digits = 0;
    for (char c : host) {
        if (c >= '0' && c <= '9') {
            if (++digits > 3) return false;
        } else if (c == '.') {
            if (digits == 0) return false;
            ++groups;
            digits = 0;
        } else {
            return false;
        }
    }
    return digits > 0 && groups == 3;
}

bool isHostnameDoHServer(std::string_view address) {
    auto uri = parseUri(address);
    if (!uri) return false;
    const auto scheme = lower(uri->scheme);
    if (scheme != "https" && scheme != "https+local") return false;
    const auto host = lower(uri->host);
    return !host.empty() && !isIpLiteralHost(host);
}

// Recognises the panel's own default route, which the builder replaces with one for the selected
// server. The mere presence of a narrowing key, even with an empty value, makes the rule something
// else.
bool isXrayCatchAllRule(const Json& rule) {
    if (!memberEquals(rule, "network", "tcp,udp") || !isNonEmptyText(member(rule, "outboundTag"))) return false;
    for (const char* key : {"port", "domain", "ip", "protocol", "inboundTag"})
        if (member(rule, key)) return false;
    return true;
}

// Broad on purpose of removal: a direct rule with a domain or protocol condition counts whatever
// its values are. An address rule counts unless its list holds nothing but "geoip:private"; an
// empty or non-list "ip" therefore counts too.
bool isXrayRuBypassRule(const Json& rule) {
    if (!memberEquals(rule, "outboundTag", "direct")) return false;
    if (member(rule, "domain") || member(rule, "protocol")) return true;
    const Json* ip = member(rule, "ip");
    if (!ip) return false;
    // The local network stays outside the tunnel whatever the Russian split says.
    const bool onlyPrivate = ip->is_array() && !ip->empty() &&
                             std::all_of(ip->begin(), ip->end(), [](const Json& e) { return e == "geoip:private"; });
    return !onlyPrivate;
}

bool isXrayAiBypassRule(const Json& rule, const AiDomainList& aiDomains) {
    if (!memberEquals(rule, "outboundTag", "direct")) return false;
    const Json* domains = member(rule, "domain");
    if (!isNonEmptyList(domains)) return false;
    return std::any_of(domains->begin(), domains->end(), [&](const Json& e) { return isAiEntry(e, aiDomains); });
}

void hardenXrayDnsForTunRuntime(Json& xrayConfig) {
    Json* dns = member(xrayConfig, "dns");
    Json* servers = dns && dns->is_object() ? member(*dns, "servers") : nullptr;
    // Without a server list nothing is added, so a configuration with no DNS section stays that
    // way.
    if (!servers || !servers->is_array()) return;
    bool ipReachable = false;
    for (auto& server : *servers) {
        if (server.is_string()) {
            if (isHostnameDoHServer(text(server))) {
                server = kIpReachableDoh;
                ipReachable = true;
            } else if (isIpLiteralHost(addressHost(text(server)))) {
                ipReachable = true;
            }
        } else if (server.is_object()) {
            const Json* address = member(server, "address");
            if (!address || !address->is_string()) continue;
            // Copied because the assignments below overwrite this text, and adding a member to an
            // ordered_json object can move its members and leave the address pointer dangling.
            const std::string original = text(*address);
            if (isHostnameDoHServer(original)) {
                server["address"] = kIpReachableDoh;
                server["queryStrategy"] = "UseIPv4";
                ipReachable = true;
            } else if (isIpLiteralHost(addressHost(original))) {
                ipReachable = true;
            }
            // Yandex DNS answers only for its own domains: no fallback to it for the rest.
            const auto host = addressHost(original);
            // Tests the host of the original address, so the plain form and a URI with a scheme
            // both match. A server without a "domains" list is left alone, as it has no domains of
            // its own to answer for.
            if ((host == "77.88.8.8" || host == "77.88.8.1") && member(server, "domains")) server["skipFallback"] = true;
        }
    }
    // Goes to the end, so the panel's servers keep their places. A list holding just "localhost"
    // ends up with two entries.
    if (!ipReachable) servers->push_back(Json{{"address", kIpReachableDoh}, {"queryStrategy", "UseIPv4"}});
}

// The order of steps matters, because xray takes the first rule that matches. The finished list
// reads: user bypass, ad rule if one was added, remaining panel rules, catch-all. Failures throw
// ConfigError, and selectedTag must name an outbound of the document.
XhttpBuildResult buildXhttpRuntimeConfig(const Json& document, const std::string& selectedTag,
                                         const EngineSettings& settings, const ConfigLog& sink) {
    XhttpBuildResult result;
    auto log = [&](std::string line) {
        // The sink gets the line first: if a later step throws, the result and its log are lost
        // and the sink's copy is what remains.
        if (sink) sink(line);
        result.log.push_back(std::move(line));
    };
    const AiDomainList aiDomains(settings.remoteAiBypassDomains);

    const Json* methods = member(document, "available_methods");
    const bool offersXhttp = methods && methods->is_array() &&
                             std::any_of(methods->begin(), methods->end(), [](const Json& m) { return m == "xhttp"; });
    if (!offersXhttp) fail("Invalid XHTTP config: available_methods must include xhttp");
    const Json* engines = member(document, "engines");
    const Json* xray = engines ? member(*engines, "xray") : nullptr;
    if (!xray || !xray->is_object()) fail("Invalid XHTTP config: missing engines.xray");

    // A deep copy, so the edits and moves below never reach the subscription.
    Json config = *xray;
    forceXrayRuntimeBoundaries(config, settings, log);
    const Json* outbounds = member(config, "outbounds");
    if (!isNonEmptyList(outbounds)) fail("Invalid XHTTP config: engines.xray.outbounds is empty");

    std::set<std::string> available;
    for (const auto& outbound : *outbounds)
        if (const Json* tag = member(outbound, "tag"); tag && tag->is_string()) available.insert(text(*tag));
    // Advertised tags are required along with the selected one, so a missing outbound of another
    // server fails the build too.
    auto required = xhttpAdvertisedOutboundTags(document);
    required.insert(selectedTag);
    std::string missing;
    for (const auto& tag : required)
        if (!available.count(tag)) missing += (missing.empty() ? "" : ", ") + tag;
    if (!missing.empty()) {
        std::string list;
        for (const auto& tag : available) list += (list.empty() ? "" : ",") + tag;
        fail("Invalid XHTTP config: missing outbounds " + missing + " (available=" + list + ")");
    }

    Json* routingMember = member(config, "routing");
    // Moving leaves null under "routing" until it is assigned back near the end, so steps in
    // between must use rules and not the configuration. Other routing members are kept.
    Json routing = routingMember && routingMember->is_object() ? std::move(*routingMember) : Json::object();
    Array rules;
    // An old catch-all left in place would match before the one appended at the end and send
    // traffic to the wrong server.
    for (auto& rule : takeList(routing, "rules"))
        if (rule.is_object() && !isXrayCatchAllRule(rule)) rules.push_back(std::move(rule));

    if (!settings.ruBypass) {
        // A direct rule that also keeps the local network outside the tunnel keeps only that.
        for (auto& rule : rules) {
            const Json* ip = member(rule, "ip");
            if (!memberEquals(rule, "outboundTag", "direct") || !ip || !ip->is_array() || isXrayAiBypassRule(rule, aiDomains))
                continue;
            // The rewrite must come before the removal below, which would otherwise take the local
            // network exception with it. A direct rule with "geoip:private" and "geoip:ru" becomes
            // one with "geoip:private" alone and survives; one with just "geoip:ru" is removed.
            if (std::none_of(ip->begin(), ip->end(), [](const Json& e) { return e == "geoip:private"; })) continue;
            rule = Json{{"type", "field"}, {"outboundTag", "direct"}, {"ip", Json::array({"geoip:private"})}};
        }
        removeIf(rules, [&](const Json& r) { return isXrayRuBypassRule(r) && !isXrayAiBypassRule(r, aiDomains); });
    }
    // Runs whatever aiBypass says: the panel's version goes, and the user's list is added further
    // down if the setting is on.
    removeIf(rules, [&](const Json& r) { return isXrayAiBypassRule(r, aiDomains); });

    // Ad blocking follows the setting here as on sing-box: its rules go when it is off and come
    // back, to a blackhole, when it is on.
    if (!settings.adBlock) {
        const auto n = removeIf(rules, referencesAds);
        if (n > 0) log("adBlock=false — xhttp rules: " + std::to_string(n) + " removed");
    } else if (std::none_of(rules.begin(), rules.end(), referencesAds)) {
        // Reached only when no rule mentions ads; an existing ad rule keeps its own outbound. The
        // first tagged blackhole is reused before a new one is made.
        std::string blackhole;
        for (const auto& outbound : config["outbounds"])
            if (memberEquals(outbound, "protocol", "blackhole") && isNonEmptyText(member(outbound, "tag"))) {
                blackhole = text(outbound["tag"]);
                break;
            }
        if (blackhole.empty()) {
            // No blackhole was found, so an outbound already called "block" is of another protocol
            // and the new one needs a different tag.
            blackhole = available.count("block") ? "ad-block" : "block";
            config["outbounds"].push_back(Json{{"tag", blackhole}, {"protocol", "blackhole"}});
        }
        rules.insert(rules.begin(),
                     Json{{"type", "field"}, {"outboundTag", blackhole}, {"domain", Json::array({"geosite:category-ads-all"})}});
        log("adBlock=true — xhttp ad rule added");
    }

    // Geo references the bundled files cannot answer would stop xray at load: their rules lose
    // them (an emptied rule goes), and the features they serve say so.
    std::set<std::string> unavailable;
    // unavailableData also carries sing-box tags such as "geoip-ru"; going through the table keeps
    // just the xray references.
    for (const auto& code : kBundledGeoCodes)
        if (settings.unavailableData.count(code.reference)) unavailable.insert(code.reference);
    if (!unavailable.empty()) {
        std::set<std::string> dropped;
        auto note = [&](const Json& list) {
            if (!list.is_array()) return;
            for (const auto& e : list)
                if (e.is_string() && unavailable.count(lower(text(e)))) dropped.insert(lower(text(e)));
        };
        removeIf(rules, [&](Json& r) {
            // A rule's conditions must hold together, so losing one list entirely could widen what
            // it matches; the rule goes instead. With "geoip:ru" unavailable, a list that also has
            // "geoip:private" keeps that entry and its rule. Both keys are visited even after one
            // is emptied, so that note records every reference before it is dropped.
            bool emptied = false;
            for (const char* key : {"domain", "ip"}) {
                Json* list = member(r, key);
                if (!list) continue;
                note(*list);
                if (dropUnavailable(*list, unavailable) && list->empty()) emptied = true;
            }
            return emptied;
        });
        // These removals are not recorded in dropped, so a reference used by DNS alone raises no
        // notice.
        if (Json* dnsConfig = member(config, "dns"))
            if (Json* dnsServers = member(*dnsConfig, "servers"); dnsServers && dnsServers->is_array())
                for (auto& server : *dnsServers)
                    if (Json* domains = member(server, "domains")) dropUnavailable(*domains, unavailable);
        for (const auto& code : kBundledGeoCodes) {
            if (!dropped.count(code.reference)) continue;
            const std::string_view ref = code.reference;
            // A notice appears only for a feature the user has on; the local network bypass has no
            // setting, so it is always reported.
            const bool wanted = ref == "geosite:category-ads-all" ? settings.adBlock
                                : ref == "geoip:private"          ? true
                                                                  : settings.ruBypass;
            if (!wanted) continue;
            result.notices.emplace_back(code.notice);
            log(code.notice);
        }
    }

    Json* dns = member(config, "dns");
    Json* servers = dns ? member(*dns, "servers") : nullptr;
    // Clears the panel's bypass domains from the DNS lists as was done for the rules, so that the
    // two agree once the user's list is added.
    if (servers && servers->is_array())
        for (auto& server : *servers)
            if (Json* domains = member(server, "domains"); domains && domains->is_array())
                removeIf(domains->get_ref<Array&>(), [&](const Json& e) { return isAiEntry(e, aiDomains); });

    const auto bypass = effectiveAiBypassDomains(settings.bypassDomains);
    if (settings.aiBypass && !bypass.empty()) {
        Json domainRule = Json::array();
        for (const auto& d : bypass) domainRule.push_back("domain:" + d);
        // Inserted after the ad rule and in front of it, so a domain that matches both goes direct
        // instead of being blocked.
        rules.insert(rules.begin(), Json{{"type", "field"}, {"outboundTag", "direct"}, {"domain", domainRule}});
        if (servers && servers->is_array())
            for (auto& server : *servers)
                if (Json* domains = member(server, "domains"); domains && domains->is_array())
                    for (const auto& d : bypass) domains->push_back("domain:" + d);
    }

    // Comes after the user's bypass rule is added, so that rule is passed through the stripping as
    // well.
    const int stripped = stripVpnRoutedDirectDomains(rules, {"type", "outboundTag"}, "outboundTag", "direct");
    if (stripped > 0) log("xhttp direct bypass domains routed via VPN: " + std::to_string(stripped) + " removed");

    hardenXrayDnsForTunRuntime(config);

    // Must stay last: rules placed after it would never be reached.
    rules.push_back(Json{{"type", "field"}, {"outboundTag", selectedTag}, {"network", "tcp,udp"}});
    routing["rules"] = std::move(rules);
    config["routing"] = std::move(routing);
    // What reaches the engine is rebuilt from its table.
    std::vector<std::string> lines;
    result.config = buildFromEngineAllowList(config, EngineFormat::xray, "Invalid XHTTP config: ", lines);
    for (auto& line : lines) log(std::move(line));
    return result;
}

Json withXrayTunInbound(Json config) {
    // infra/conf/tun.go (Xray 26.4.15): name, mtu, gateway (the adapter's addresses), dns,
    // autoSystemRoutingTable (routes sent into the adapter) and autoOutboundsInterface (where
    // outbounds dial, so that they do not loop back into it).
    config["inbounds"] = Json::array({Json{
        {"tag", "tun-in"},
        {"port", 0},
        {"protocol", "tun"},
        {"sniffing", Json{{"enabled", true}, {"destOverride", Json::array({"http", "tls", "quic"})}, {"routeOnly", true}}},
        {"settings", Json{{"name", "Kiv B2B XHTTP"},
                          {"mtu", 1400},
                          {"gateway", Json::array({"172.19.0.1/30", "fdfe:dcba:9876::1/126"})},
                          {"dns", Json::array({"1.1.1.1", "1.0.0.1"})},
                          {"autoSystemRoutingTable", Json::array({"0.0.0.0/0", "::/0"})},
                          {"autoOutboundsInterface", "auto"}}}}});
    return config;
}

}  // namespace kiv
