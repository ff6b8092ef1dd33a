// The current sing-box forms: what both supported lines (1.12 and 1.13) accept without any
// deprecated feature. Subscriptions written for older engines are migrated where the meaning is
// certain (the way the engine's own upgrade reads them) and refused where it is not.
#include "engine_config/engine_config.h"

#include <array>

#include "engine_config/engine_config_json.h"

namespace kiv {
namespace {

using namespace cfg;

// Rewrites the sections of a sing-box document in place, each function taking the inbound or the
// arrays it needs and most of them logging what they changed. Retired outbounds and rcode servers
// are turned into rule actions, so those functions take the rules along with the list they shrink.
// Legacy DNS servers must be migrated before routeTunnelledDnsThroughTunnel runs, since that step
// recognises servers by the type the migration gives them. A refusal throws ConfigError midway and
// leaves the entries already rewritten as they are, so the document should then be discarded.
[[noreturn]] void fail(const std::string& message) { throw ConfigError(message); }

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
    return out;
}

struct HostPort {
    std::string host;
    // 0 means that no port was given; the caller then leaves the engine's default in force.
    int port = 0;
};

// "host", "host:port", "[v6]:port" or a bare IPv6 literal; nothing when it does not read.
std::optional<HostPort> splitHostPort(const std::string& text) {
    // Must come first: front() on an empty string is undefined.
    if (text.empty()) return std::nullopt;
    HostPort out;
    std::string portText;
    // Brackets separate an IPv6 literal from its port: "[::1]:853" gives host "::1" and port 853.
    // Anything other than a colon after the closing bracket is refused.
    if (text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string::npos) return std::nullopt;
        out.host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') return std::nullopt;
            portText = text.substr(close + 2);
        }
    } else if (std::count(text.begin(), text.end(), ':') == 1) {
        const auto colon = text.find(':');
        out.host = text.substr(0, colon);
        portText = text.substr(colon + 1);
    } else {
        out.host = text;
    }
    if (out.host.empty()) return std::nullopt;
    if (!portText.empty()) {
        // Five digits at most keeps std::stoi from overflowing, and the digit check keeps it from
        // throwing on text or accepting a sign. "99999" passes here and is stopped by the range
        // check below.
        if (portText.size() > 5 || !std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        out.port = std::stoi(portText);
        if (out.port > 65535) return std::nullopt;
    }
    return out;
}

// The answer code of a legacy "rcode://" server (option/dns.go: DNSServerOptions.Upgrade).
std::optional<std::string> rcodeName(const std::string& host) {
    // Matched exactly, including case. An unknown name yields nothing, which the DNS migration
    // turns into a refusal.
    static const std::pair<const char*, const char*> names[] = {
        {"success", "NOERROR"},         {"format_error", "FORMERR"}, {"server_failure", "SERVFAIL"},
        {"name_error", "NXDOMAIN"},     {"not_implemented", "NOTIMP"}, {"refused", "REFUSED"}};
    for (const auto& [legacy, name] : names)
        if (host == legacy) return std::string(name);
    return std::nullopt;
}

// Covers the types that contact a server over the network by address; local, dhcp and fakeip
// servers are not among them.
bool isRemoteDnsType(const Json& server) {
    for (const char* type : {"udp", "tcp", "tls", "quic", "https", "h3"})
        if (memberEquals(server, "type", type)) return true;
    return false;
}

// Rewrites a rule's route action to a predefined answer (option/dns.go: rewriteRcodeAction).
void answerWithRcode(Json& rule, const std::string& rcode) {
    rule.erase("server");
    rule["action"] = "predefined";
    rule["rcode"] = rcode;
}

void rewriteRulesNamingServer(Array& rules, const std::string& tag, const std::string& rcode) {
    for (auto& rule : rules) {
        if (!rule.is_object()) continue;
        const Json* action = member(rule, "action");
        // A rule without an action is a route rule, so both spellings are rewritten. Rules with
        // another action keep their server member.
        const bool routes = !action || textEquals(action, "route");
        if (routes && memberEquals(rule, "server", tag)) answerWithRcode(rule, rcode);
    }
}

}  // namespace

void migrateTunInbound(Json& inbound, std::vector<std::string>& log) {
    // Legacy inbound fields (sniffing and resolving moved to route rule actions): sing-box 1.13
    // ignores them, so the sniff happens in the route instead.
    for (const char* key : {"sniff", "sniff_override_destination", "sniff_timeout", "domain_strategy",
                            "udp_disable_domain_unmapping"})
        inbound.erase(key);
    // Per-family TUN addresses became one list each (removed in 1.12).
    static const std::pair<const char*, std::array<const char*, 2>> merged[] = {
        {"address", {"inet4_address", "inet6_address"}},
        {"route_address", {"inet4_route_address", "inet6_route_address"}},
        {"route_exclude_address", {"inet4_route_exclude_address", "inet6_route_exclude_address"}}};
    // Values are gathered in the order IPv4, IPv6, then what the current list already held. An
    // inet4_address of "A", an inet6_address of ["B"] and an address of ["C"] become an address of
    // ["A", "B", "C"].
    for (const auto& [target, sources] : merged) {
        Json values = Json::array();
        bool legacy = false;
        for (const char* source : sources) {
            const Json* value = member(inbound, source);
            if (!value) continue;
            legacy = true;
            if (value->is_string()) values.push_back(*value);
            if (value->is_array())
                for (const auto& v : *value) values.push_back(v);
            // Erased only after its values are copied, since value points into the inbound.
            inbound.erase(source);
        }
        // Without a legacy member the current list stays untouched, so a second run changes
        // nothing.
        if (!legacy) continue;
        if (const Json* current = member(inbound, target); current && current->is_array())
            for (const auto& v : *current) values.push_back(v);
        inbound[target] = std::move(values);
        log.push_back(std::string("inbound[tun]: legacy addresses moved to ") + target);
    }
}

void migrateSpecialOutbounds(Array& outbounds, Array& rules, std::vector<std::string>& log) {
    // Special outbounds (option/outbound.go, removed in 1.13) became rule actions.
    std::vector<std::pair<std::string, std::string>> actions;  // tag -> action
    // Every block and dns outbound goes, but only the tagged ones are remembered: rules and groups
    // can refer to an outbound only by its tag.
    removeIf(outbounds, [&](const Json& o) {
        const bool block = memberEquals(o, "type", "block");
        if (!block && !memberEquals(o, "type", "dns")) return false;
        if (const Json* tag = member(o, "tag"); isNonEmptyText(tag))
            actions.emplace_back(text(*tag), block ? "reject" : "hijack-dns");
        return true;
    });
    if (actions.empty()) return;
    for (auto& rule : rules) {
        if (!rule.is_object()) continue;
        for (const auto& [tag, action] : actions) {
            if (!memberEquals(rule, "outbound", tag)) continue;
            // The outbound member has to go along with the change of action, because the outbound
            // it names no longer exists. Its removal also keeps a later entry of actions from
            // matching this rule again.
            rule.erase("outbound");
            rule["action"] = action;
        }
    }
    // Groups may have listed the removed outbounds too, and a leftover name would be a reference
    // to nothing: ["proxy", "block"] becomes ["proxy"] when "block" was removed.
    for (auto& outbound : outbounds) {
        Json* members = member(outbound, "outbounds");
        if (!members || !members->is_array()) continue;
        removeIf(members->get_ref<Array&>(), [&](const Json& m) {
            return m.is_string() && std::any_of(actions.begin(), actions.end(), [&](const auto& a) { return a.first == text(m); });
        });
    }
    for (const auto& [tag, action] : actions) log.push_back("outbound[" + tag + "] became the rule action " + action);
}

void ensureSniffFirst(Array& rules) {
    // Only a bare sniff rule is dropped; one with conditions or options has more than one member
    // and stays in place. Removing before inserting leaves a single bare rule however often this
    // runs.
    removeIf(rules, [](const Json& rule) { return rule.is_object() && rule.size() == 1 && memberEquals(rule, "action", "sniff"); });
    // Rules are evaluated in order, so sniffing has to precede those that match on the protocol or
    // domain it finds.
    rules.insert(rules.begin(), Json{{"action", "sniff"}});
}

void migrateLegacyDnsServers(Array& servers, Array& dnsRules, std::vector<std::string>& log) {
    // Answer servers are only noted during the loop and handled after it, because removing an
    // entry from servers while iterating over it would invalidate the iteration.
    std::vector<std::pair<std::string, std::string>> rcodes;
    for (auto& server : servers) {
        if (!server.is_object()) continue;
        const Json* type = member(server, "type");
        const std::string tag = isNonEmptyText(member(server, "tag")) ? text(server["tag"]) : std::string();
        const std::string named = "DNS server \"" + tag + "\"";
        // Some panels write the answer server as a type of its own; no engine has that type.
        if (textEquals(type, "rcode")) {
            const Json* code = member(server, "rcode");
            const auto rcode = code && code->is_string() ? rcodeName(text(*code)) : std::nullopt;
            if (!rcode) fail("Invalid subscription config: " + named + " has an unknown rcode: " + display(code));
            rcodes.emplace_back(tag, *rcode);
            continue;
        }
        // A server with a real type is already in the current form. A missing, empty or "legacy"
        // type means that the address has to be taken apart.
        if (type && !textEquals(type, "") && !textEquals(type, "legacy")) continue;
        const Json* addressValue = member(server, "address");
        if (!isNonEmptyText(addressValue)) fail("Invalid subscription config: " + named + " has neither type nor address");
        const std::string address = text(*addressValue);
        // A null or empty value has no effect and is tolerated; a real one is refused rather than
        // silently lost.
        for (const char* key : {"strategy", "client_subnet"})
            if (const Json* v = member(server, key); v && !v->is_null() && !textEquals(v, ""))
                fail("Invalid subscription config: " + named + " uses the legacy member \"" + key +
                     "\", which has no current form");

        std::string scheme, rest = address;
        if (const auto sep = address.find("://"); sep != std::string::npos) {
            scheme = address.substr(0, sep);
            rest = address.substr(sep + 3);
        } else if (address == "local" || address == "fakeip") {
            scheme = address;
            rest.clear();
        } else {
            scheme = "udp";
        }
        const auto slash = rest.find('/');
        const std::string hostPart = rest.substr(0, slash);
        const std::string path = slash == std::string::npos ? std::string() : rest.substr(slash);

        if (scheme == "rcode") {
            const auto rcode = rcodeName(hostPart);
            if (!rcode) fail("Invalid subscription config: " + named + " has an unknown rcode: " + hostPart);
            rcodes.emplace_back(tag, *rcode);
            continue;
        }
        if (scheme == "fakeip")
            fail("Invalid subscription config: " + named + " is a legacy fakeip server; use the current fakeip form");

        // Built apart from server, whose old members are still read below; the entry is replaced
        // only at the end.
        Json next{{"type", scheme}, {"tag", tag}};
        if (scheme == "udp" || scheme == "tcp" || scheme == "tls" || scheme == "quic" || scheme == "https" || scheme == "h3") {
            const auto hp = splitHostPort(hostPart);
            if (!hp) fail("Invalid subscription config: " + named + " has an invalid server address");
            next["server"] = hp->host;
            const int defaultPort = scheme == "tls" || scheme == "quic" ? 853 : (scheme == "https" || scheme == "h3") ? 443 : 53;
            if (hp->port != 0 && hp->port != defaultPort) next["server_port"] = hp->port;
            if ((scheme == "https" || scheme == "h3") && !path.empty() && path != "/dns-query") next["path"] = path;
        } else if (scheme == "dhcp") {
            if (!hostPart.empty() && hostPart != "auto") next["interface"] = hostPart;
        } else if (scheme != "local") {
            fail("Invalid subscription config: " + named + " has an unsupported DNS server scheme: " + scheme);
        }
        if (const Json* detour = member(server, "detour"); isNonEmptyText(detour)) next["detour"] = *detour;
        // The resolver and its strategy were separate members and are now one object, so the
        // strategy is carried over only when a resolver is named.
        if (const Json* resolver = member(server, "address_resolver"); isNonEmptyText(resolver)) {
            Json domainResolver{{"server", *resolver}};
            if (const Json* strategy = member(server, "address_strategy"); isNonEmptyText(strategy))
                domainResolver["strategy"] = *strategy;
            next["domain_resolver"] = std::move(domainResolver);
        }
        if (const Json* delay = member(server, "address_fallback_delay"); delay && !delay->is_null())
            next["fallback_delay"] = *delay;
        if (tag.empty()) next.erase("tag");
        log.push_back(named + " upgraded from " + address + " to the " + scheme + " form");
        server = std::move(next);
    }
    // Rules that route to the server are rewritten to give the answer themselves, and then the
    // server is removed, so they are not left naming a missing tag.
    for (const auto& entry : rcodes) {
        const std::string& tag = entry.first;
        rewriteRulesNamingServer(dnsRules, tag, entry.second);
        removeIf(servers, [&](const Json& s) { return memberEquals(s, "tag", tag); });
        log.push_back("DNS server \"" + tag + "\" became the predefined answer " + entry.second);
    }
}

// Gives remote servers without a detour the tunnel's tag. An explicit detour is respected,
// "direct-dns" stays outside the tunnel, and an empty tunnelTag turns the step off.
void routeTunnelledDnsThroughTunnel(Array& servers, const std::string& tunnelTag, std::vector<std::string>& log) {
    if (tunnelTag.empty()) return;
    for (auto& server : servers) {
        if (!server.is_object() || !isRemoteDnsType(server) || memberEquals(server, "tag", "direct-dns")) continue;
        if (isNonEmptyText(member(server, "detour"))) continue;
        server["detour"] = tunnelTag;
        log.push_back("DNS server \"" + display(member(server, "tag")) + "\" resolves through " + tunnelTag);
    }
}

void useBundledRuleSets(Array& ruleSets, std::vector<std::string>& log) {
    for (auto& ruleSet : ruleSets) {
        for (const auto& bundled : kBundledRuleSets) {
            if (!memberEquals(ruleSet, "tag", bundled.tag) || memberEquals(ruleSet, "type", "local")) continue;
            // The whole entry is replaced, so members such as a download URL disappear, while the
            // tag stays the same and rules naming it still resolve. An entry that is already local
            // is left as it is.
            ruleSet = Json{{"type", "local"}, {"tag", bundled.tag}, {"format", "binary"}, {"path", bundled.file}};
            log.push_back(std::string("rule_set[") + bundled.tag + "] read from the bundled " + bundled.file);
        }
    }
}

}  // namespace kiv
