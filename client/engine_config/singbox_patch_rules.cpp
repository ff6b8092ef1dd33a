// Rule and server helpers of the sing-box patcher: each one edit of the rules, the outbounds or
// the DNS servers, with the line it logs.
#include "engine_config/engine_config.h"

#include <cctype>

#include "engine_config/engine_config_json.h"
#include "engine_config/engine_members.h"

namespace kiv {
namespace {

using namespace cfg;

constexpr std::string_view kDomainMatcherKeys[] = {"domain", "domain_suffix", "domain_keyword"};

[[noreturn]] void fail(const std::string& message) { throw ConfigError(message); }

bool hasMember(const Json& object, std::string_view key) { return member(object, key) != nullptr; }

Json dnsHijackRule() {
    return Json{{"type", "logical"},
                {"mode", "or"},
                {"rules", Json::array({Json{{"protocol", "dns"}}, Json{{"port", 53}}})},
                {"action", "hijack-dns"}};
}

Json localDnsTlsRejectRule() {
    return Json{{"type", "logical"},
                {"mode", "and"},
                {"rules", Json::array({Json{{"ip_cidr", Json::array({"172.19.0.1/32", "172.19.0.2/32"})}},
                                       Json{{"port", 853}}})},
                {"action", "reject"}};
}

void clearAddressMembers(Json& server) {
    for (const char* key : {"strategy", "address", "address_resolver", "address_strategy"}) server.erase(key);
}

}  // namespace

bool isAiBypassRule(const Json& rule, std::string_view key, std::string_view value, const AiDomainList& aiDomains) {
    if (!memberEquals(rule, key, value)) return false;
    const Json* suffixes = member(rule, "domain_suffix");
    if (!isNonEmptyList(suffixes)) return false;
    return std::any_of(suffixes->begin(), suffixes->end(),
                       [&](const Json& entry) { return entry.is_string() && aiDomains.matchesEntry(text(entry)); });
}

bool hasDomainMatcher(const Json& rule) {
    return std::any_of(std::begin(kDomainMatcherKeys), std::end(kDomainMatcherKeys),
                       [&](std::string_view key) { return isNonEmptyList(member(rule, key)); });
}

int removeVpnRoutedDomains(Json& rule) {
    int removed = 0;
    for (auto key : kDomainMatcherKeys) {
        Json* list = member(rule, key);
        if (!list || !list->is_array()) continue;
        const auto n = removeIf(list->get_ref<Array&>(), [](const Json& entry) {
            return entry.is_string() && isDomainRoutedViaVpn(text(entry));
        });
        removed += static_cast<int>(n);
        if (n > 0 && list->empty()) rule.erase(std::string(key));
    }
    return removed;
}

int stripVpnRoutedDirectDomains(Array& rules, std::initializer_list<std::string_view> allowedKeys, std::string_view key,
                                std::string_view value) {
    int removed = 0;
    size_t kept = 0;
    for (size_t i = 0; i < rules.size(); ++i) {
        Json& rule = rules[i];
        bool drop = false;
        if (memberEquals(rule, key, value) && hasDomainMatcher(rule)) {
            const int n = removeVpnRoutedDomains(rule);
            removed += n;
            // Emptied of names, the rule goes only when nothing else would still match.
            if (n > 0 && !hasDomainMatcher(rule)) {
                drop = true;
                for (auto it = rule.begin(); it != rule.end(); ++it)
                    if (std::find(allowedKeys.begin(), allowedKeys.end(), it.key()) == allowedKeys.end()) drop = false;
            }
        }
        if (!drop) {
            if (kept != i) rules[kept] = std::move(rule);
            ++kept;
        }
    }
    rules.resize(kept);
    return removed;
}

void ensureDnsHijackRule(Array& rules) {
    removeIf(rules, [](const Json& rule) {
        return memberEquals(rule, "protocol", "dns") || memberEquals(rule, "action", "hijack-dns");
    });
    rules.insert(rules.begin(), dnsHijackRule());
}

bool isLocalDnsTlsRejectRule(const Json& rule) {
    if (!memberEquals(rule, "action", "reject")) return false;
    const Json* inner = member(rule, "rules");
    if (!inner || !inner->is_array()) return false;
    bool cidr = false, port = false;
    for (const auto& r : *inner) {
        if (const Json* ip = member(r, "ip_cidr"); ip && ip->is_array())
            for (const auto& v : *ip) cidr = cidr || (v.is_string() && (text(v) == "172.19.0.1/32" || text(v) == "172.19.0.2/32"));
        if (const Json* p = member(r, "port"); p && p->is_number() && *p == 853) port = true;
    }
    return cidr && port;
}

void ensureLocalDnsTlsRejectRule(Array& rules) {
    removeIf(rules, [](const Json& rule) { return isLocalDnsTlsRejectRule(rule); });
    rules.insert(rules.begin() + std::min<size_t>(1, rules.size()), localDnsTlsRejectRule());
}

void ensureGeoipRuRule(Array& rules, Array& ruleSets) {
    const bool hasSet = std::any_of(ruleSets.begin(), ruleSets.end(),
                                    [](const Json& s) { return memberEquals(s, "tag", "geoip-ru"); });
    if (!hasSet)
        ruleSets.push_back(Json{{"type", "local"}, {"tag", "geoip-ru"}, {"format", "binary"}, {"path", "geoip-ru.srs"}});
    const bool hasRule = std::any_of(rules.begin(), rules.end(),
                                     [](const Json& r) { return memberEquals(r, "rule_set", "geoip-ru"); });
    if (!hasRule) rules.push_back(Json{{"rule_set", "geoip-ru"}, {"outbound", "direct"}});
}

void ensureRealityClientFlow(Array& outbounds, std::vector<std::string>& log) {
    for (auto& outbound : outbounds) {
        if (!memberEquals(outbound, "type", "vless")) continue;
        const Json* tls = member(outbound, "tls");
        const Json* reality = tls ? member(*tls, "reality") : nullptr;
        const Json* enabled = reality ? member(*reality, "enabled") : nullptr;
        if (!reality || !reality->is_object() || !enabled || *enabled != true) continue;
        if (const Json* transport = member(outbound, "transport"); transport && transport->is_object()) {
            const Json* type = member(*transport, "type");
            const bool plain = !type || type->is_null() || textEquals(type, "") || textEquals(type, "raw");
            if (!plain) continue;
        }
        const Json* tag = member(outbound, "tag");
        const bool named = isNonEmptyText(tag);
        const Json* flow = member(outbound, "flow");
        if (textEquals(flow, "xtls-rprx-vision")) continue;
        if (textEquals(flow, "")) {
            if (named) log.push_back("vless[" + text(*tag) + "] flow left empty by subscription — Vision disabled");
            continue;
        }
        if (named) log.push_back("vless[" + text(*tag) + "] flow set to xtls-rprx-vision");
        outbound["flow"] = "xtls-rprx-vision";
    }
}

void ensureDirectOutboundStrategy(Array& outbounds, std::vector<std::string>& log) {
    // The dial field "domain_strategy" is gone in 1.13: the strategy rides on the resolver.
    const Json wanted{{"server", "direct-dns"}, {"strategy", "prefer_ipv4"}};
    for (auto& outbound : outbounds) {
        if (!memberEquals(outbound, "type", "direct")) continue;
        const bool legacy = outbound.erase("domain_strategy") > 0;
        const Json* resolver = member(outbound, "domain_resolver");
        if (!legacy && resolver && *resolver == wanted) continue;
        outbound["domain_resolver"] = wanted;
        if (const Json* tag = member(outbound, "tag"); isNonEmptyText(tag))
            log.push_back("direct[" + text(*tag) + "] domain_strategy set to prefer_ipv4");
    }
}

std::string describeDnsServer(const Json& server) {
    if (const Json* address = member(server, "address"); isNonEmptyText(address)) return text(*address);
    const Json* type = member(server, "type");
    const Json* host = member(server, "server");
    if (type && type->is_string() && isNonEmptyText(host)) return text(*type) + "://" + text(*host);
    return "unknown";
}

bool isCanonicalProxyDnsServer(const Json& server) {
    return memberEquals(server, "type", "udp") && memberEquals(server, "server", "1.1.1.1") &&
           !hasMember(server, "server_port") && !hasMember(server, "tls") && !hasMember(server, "path");
}

void normalizeProxyDnsServers(Array& servers, std::vector<std::string>& log) {
    for (auto& server : servers) {
        if (memberEquals(server, "tag", "proxy-dns")) {
            if (isCanonicalProxyDnsServer(server)) {
                clearAddressMembers(server);
                continue;
            }
            const std::string description = describeDnsServer(server);
            const Json* detour = member(server, "detour");
            std::optional<std::string> keptDetour;
            if (isNonEmptyText(detour)) keptDetour = text(*detour);
            server = Json{{"tag", "proxy-dns"}, {"type", "udp"}, {"server", "1.1.1.1"}};
            if (keptDetour) server["detour"] = *keptDetour;
            log.push_back("proxy-dns upgraded from " + description + " to udp://1.1.1.1");
        } else if (memberEquals(server, "tag", "direct-dns")) {
            if (memberEquals(server, "type", "udp") && memberEquals(server, "server", "77.88.8.8")) {
                clearAddressMembers(server);
                continue;
            }
            const std::string description = describeDnsServer(server);
            server = Json{{"tag", "direct-dns"}, {"type", "udp"}, {"server", "77.88.8.8"}};
            log.push_back("direct-dns upgraded from " + description + " to udp://77.88.8.8");
        }
    }
}

std::vector<std::string> dnsServerTags(const Array& servers) {
    std::vector<std::string> tags;
    for (const auto& server : servers)
        if (const Json* tag = member(server, "tag"); isNonEmptyText(tag)) tags.push_back(text(*tag));
    return tags;
}

void assertNoProxyInbounds(const Json& inbounds) {
    if (!inbounds.is_array()) return;
    for (const auto& inbound : inbounds) {
        const Json* type = member(inbound, "type");
        if (textEquals(type, "socks") || textEquals(type, "http") || textEquals(type, "mixed"))
            fail("Invalid subscription config: unsupported local proxy inbound \"" + text(*type) + "\"");
    }
}

std::string formatServerName(const std::string& id) {
    if (id == "nl-amsterdam") return "Amsterdam";
    if (id == "il-telaviv") return "Tel Aviv";
    if (id == "us-newyork") return "New York";
    if (id == "us-newyork-xhttp") return "New York (XHTTP)";
    if (id.find('-') == std::string::npos) return id;
    // Drop the country prefix, capitalise the remaining words.
    std::string out;
    size_t start = id.find('-') + 1;
    while (true) {
        const auto next = id.find('-', start);
        std::string part = id.substr(start, next == std::string::npos ? std::string::npos : next - start);
        if (!part.empty()) part[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(part[0])));
        if (start > id.find('-') + 1) out += ' ';
        out += part;
        if (next == std::string::npos) break;
        start = next + 1;
    }
    return out;
}

}  // namespace kiv
