/*
 * Turns a document with an engines.xray section into the xray configuration to run, and derives,
 * shortens and inspects the URLs, tags and rules this needs. buildXhttpRuntimeConfig edits a copy:
 * it replaces the log and drops listeners, checks the outbound tags, filters the routing rules,
 * adds the bypass rule, adjusts DNS and ends with a catch-all to the selected tag. Filtering has
 * to come before adding, or the new rules would be removed by the same tests. Input that cannot be
 * used ends in a ConfigError.
 */
#include "engine_config/engine_config.h"
#include "engine_config/engine_config_json.h"
#include "engine_config/engine_config_uri.h"
#include "engine_config/token_redaction.h"

#include <algorithm>

namespace kiv {
namespace {

using namespace cfg;

// Addressed by IP, so reaching this server needs no DNS lookup first.
constexpr const char* kIpReachableDoh = "https://1.1.1.1/dns-query";

[[noreturn]] void fail(const std::string& message) { throw ConfigError(message); }

std::string lower(std::string s) {
    // Changes ASCII letters only and so does not depend on the locale.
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
    // An address that does not parse gives an empty host, which isIpLiteralHost turns down.
    return uri ? uri->host : std::string();
}

// First 4 + "..." + last 4 characters (UTF-8 aware), for texts longer than 8.
std::string shortenToken(const std::string& token) {
    std::vector<size_t> starts;
    // UTF-8 continuation bytes (10xxxxxx) are skipped, so starts holds one offset per character
    // and the cuts below never split one. "abcdefghijkl" becomes "abcd...ijkl".
    for (size_t i = 0; i < token.size(); ++i)
        if ((static_cast<unsigned char>(token[i]) & 0xc0) != 0x80) starts.push_back(i);
    if (starts.size() <= 8) return token;
    return token.substr(0, starts[4]) + "..." + token.substr(starts[starts.size() - 4]);
}

bool isAiEntry(const Json& entry, const AiDomainList& aiDomains) {
    if (!entry.is_string() || text(entry).rfind("domain:", 0) != 0) return false;
    // 7 is the length of "domain:". The rest is normalized before the lookup, and an entry that
    // yields no name does not match.
    auto name = normalizeDomainSuffix(std::string_view(text(entry)).substr(7));
    return name && aiDomains.contains(*name);
}

// xray runs elevated: a log path from the panel would let it append to any file, and an inbound,
// API or metrics listener would serve the LAN. The log is ours (standard output, no access log:
// those lines carry every destination); the backend adds the TUN and health inbounds itself.
template <typename Log>
void forceXrayRuntimeBoundaries(Json& config, const EngineSettings& settings, Log& log) {
    config["log"] = Json{{"loglevel", settings.debugLogging ? "debug" : "warning"}, {"access", "none"}, {"dnsLog", false}};
    for (const char* key : {"inbounds", "api", "metrics"})
        if (config.erase(key) > 0) log(std::string(key) + " removed from the xray configuration");
}

}  // namespace

// Maps ".../subs/T/config.json" to ".../subs/v2/T/config.json" and keeps whatever stands before
// "subs" as well as the query and fragment. Throws ConfigError for other shapes.
std::string xhttpSubscriptionUrl(const std::string& url) {
    const std::string cannot = "Invalid subscription URL: cannot derive XHTTP config URL";
    auto uri = parseUri(url);
    if (!uri) fail(cannot);
    auto& segs = uri->segments;
    const size_t i = subsIndex(segs);
    if (i == std::string::npos) fail(cannot);
    // Tested before the older shape, since otherwise "v2" would be taken for the token. A URL
    // already in the v2 shape comes back unchanged.
    if (i + 1 < segs.size() && segs[i + 1] == "v2") {
        if (i + 3 < segs.size() && segs[i + 3] == "config.json") return url;
        fail(cannot);
    }
    if (i + 2 >= segs.size() || segs[i + 2] != "config.json") fail(cannot);
    // A copy, because the resize below destroys the segment.
    const std::string token = segs[i + 1];
    if (token.empty() || token == "config.json") fail("Invalid subscription URL: empty user token");
    segs.resize(i + 1);
    segs.insert(segs.end(), {"v2", token, "config.json"});
    uri->absolutePath = true;
    return uri->toString();
}

std::string redactSubscriptionUrl(const std::string& url) {
    if (url.empty()) return "(empty)";
    auto uri = parseUri(url);
    // The text itself is not echoed when it cannot be parsed, as it may still contain a token.
    if (!uri) return "(invalid)";
    // The shared token-path rule over the path alone; tokens hold no "/", so segments stay put.
    std::string path;
    // A "/" goes before each segment, also for a relative path, because the token search starts at
    // slashes.
    for (const auto& seg : uri->segments) path += "/" + seg;
    const std::string redacted =
        redactTokenPaths<char>(path, [](std::string_view token) { return shortenToken(std::string(token)); });
    std::vector<std::string> segs;
    // Starts at 1 to pass the leading "/". The "<=" keeps a trailing empty segment: "/a/" gives
    // "a" and "", which the count check below relies on.
    for (size_t start = 1; start <= redacted.size();) {
        const size_t end = std::min(redacted.find('/', start), redacted.size());
        segs.push_back(redacted.substr(start, end - start));
        start = end + 1;
    }
    if (segs.size() == uri->segments.size()) uri->segments = std::move(segs);
    return uri->toString();
}

// Takes the first server whose id equals serverId. A tag that is absent, not text or blank gives
// the derived form, as does an unknown id: "de1" becomes "xhttp-de1-out".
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
    // A colon is taken as a sign of IPv6. This also accepts a bare IPv4 address with a port, which
    // addressHost passes on whole.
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
    // The last group has no dot after it, so four groups mean three dots plus pending digits.
    // "1.2.3." fails here with digits at 0.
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

bool isXrayCatchAllRule(const Json& rule) {
    if (!memberEquals(rule, "network", "tcp,udp") || !isNonEmptyText(member(rule, "outboundTag"))) return false;
    // The mere presence of one of these keys makes the rule narrower than a catch-all, whatever
    // its value.
    for (const char* key : {"port", "domain", "ip", "protocol", "inboundTag"})
        if (member(rule, key)) return false;
    return true;
}

// Matches any direct rule with one of these conditions, so AI bypass rules with a domain list
// match too.
bool isXrayRuBypassRule(const Json& rule) {
    return memberEquals(rule, "outboundTag", "direct") &&
           (member(rule, "domain") || member(rule, "ip") || member(rule, "protocol"));
}

bool isXrayAiBypassRule(const Json& rule, const AiDomainList& aiDomains) {
    if (!memberEquals(rule, "outboundTag", "direct")) return false;
    const Json* domains = member(rule, "domain");
    if (!isNonEmptyList(domains)) return false;
    // One AI entry is enough to mark the whole rule, even when its list holds other domains.
    return std::any_of(domains->begin(), domains->end(), [&](const Json& e) { return isAiEntry(e, aiDomains); });
}

// Rewrites the servers in place so that at least one can be reached by IP. Without a servers list
// nothing changes.
void hardenXrayDnsForTunRuntime(Json& xrayConfig) {
    Json* dns = member(xrayConfig, "dns");
    Json* servers = dns && dns->is_object() ? member(*dns, "servers") : nullptr;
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
            // A copy, because the address may be overwritten below while the host test at the end
            // still needs the old one.
            const std::string original = text(*address);
            if (isHostnameDoHServer(original)) {
                // Just these two members change; others, such as the server's domains, stay.
                server["address"] = kIpReachableDoh;
                server["queryStrategy"] = "UseIPv4";
                ipReachable = true;
            } else if (isIpLiteralHost(addressHost(original))) {
                ipReachable = true;
            }
            // Yandex DNS answers only for its own domains: no fallback to it for the rest.
            const auto host = addressHost(original);
            if ((host == "77.88.8.8" || host == "77.88.8.1") && member(server, "domains")) server["skipFallback"] = true;
        }
    }
    // Reached with an empty list too, or when the list has only entries such as plain host names.
    if (!ipReachable) servers->push_back(Json{{"address", kIpReachableDoh}, {"queryStrategy", "UseIPv4"}});
}

XhttpBuildResult buildXhttpRuntimeConfig(const Json& document, const std::string& selectedTag,
                                         const EngineSettings& settings, const ConfigLog& sink) {
    XhttpBuildResult result;
    auto log = [&](std::string line) {
        // The sink gets the line first, since the next statement moves it away.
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

    Json config = *xray;
    forceXrayRuntimeBoundaries(config, settings, log);
    // Looked up after the log and listener edits: ordered_json keeps members in a vector, so
    // adding or erasing one can invalidate earlier pointers.
    const Json* outbounds = member(config, "outbounds");
    if (!isNonEmptyList(outbounds)) fail("Invalid XHTTP config: engines.xray.outbounds is empty");

    std::set<std::string> available;
    for (const auto& outbound : *outbounds)
        if (const Json* tag = member(outbound, "tag"); tag && tag->is_string()) available.insert(text(*tag));
    // All advertised tags must exist, not just the selected one, so a gap elsewhere in the catalog
    // also stops the build.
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
    // Moved out of config and put back at the end. Until then config holds an emptied routing
    // member.
    Json routing = routingMember && routingMember->is_object() ? std::move(*routingMember) : Json::object();
    Array rules;
    for (auto& rule : takeList(routing, "rules"))
        if (rule.is_object() && !isXrayCatchAllRule(rule)) rules.push_back(std::move(rule));

    if (!settings.ruBypass)
        removeIf(rules, [&](const Json& r) { return isXrayRuBypassRule(r) && !isXrayAiBypassRule(r, aiDomains); });
    // Runs whatever the settings say: direct AI rules from the document go, and the user's own
    // list decides below.
    removeIf(rules, [&](const Json& r) { return isXrayAiBypassRule(r, aiDomains); });

    // These pointers lead into config and are used until the bypass domains are added, so no
    // member may be added to config in between.
    Json* dns = member(config, "dns");
    Json* servers = dns ? member(*dns, "servers") : nullptr;
    if (servers && servers->is_array())
        for (auto& server : *servers)
            if (Json* domains = member(server, "domains"); domains && domains->is_array())
                removeIf(domains->get_ref<Array&>(), [&](const Json& e) { return isAiEntry(e, aiDomains); });

    const auto bypass = effectiveAiBypassDomains(settings.bypassDomains);
    if (settings.aiBypass && !bypass.empty()) {
        Json domainRule = Json::array();
        for (const auto& d : bypass) domainRule.push_back("domain:" + d);
        // Goes to the front so that it wins over the remaining rules.
        rules.insert(rules.begin(), Json{{"type", "field"}, {"outboundTag", "direct"}, {"domain", domainRule}});
        if (servers && servers->is_array())
            for (auto& server : *servers)
                if (Json* domains = member(server, "domains"); domains && domains->is_array())
                    for (const auto& d : bypass) domains->push_back("domain:" + d);
    }

    // Called once the bypass rule is in, so that rule passes through it as well.
    const int stripped = stripVpnRoutedDirectDomains(rules, {"type", "outboundTag"}, "outboundTag", "direct");
    if (stripped > 0) log("xhttp direct bypass domains routed via VPN: " + std::to_string(stripped) + " removed");

    hardenXrayDnsForTunRuntime(config);

    // Must stay last, since it takes all TCP and UDP traffic and would hide any rule after it.
    rules.push_back(Json{{"type", "field"}, {"outboundTag", selectedTag}, {"network", "tcp,udp"}});
    routing["rules"] = std::move(rules);
    config["routing"] = std::move(routing);
    result.config = std::move(config);
    return result;
}

}  // namespace kiv
