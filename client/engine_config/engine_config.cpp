#include "engine_config/engine_config.h"

#include <cctype>
#include <unordered_set>

#include "engine_config/engine_config_json.h"
#include "engine_config/engine_members.h"

namespace kiv {
namespace {

using namespace cfg;

constexpr std::string_view kDomainMatcherKeys[] = {"domain", "domain_suffix", "domain_keyword"};

// Collects log lines and forwards them at once to the caller's sink.
class LogLines {
public:
    LogLines(std::vector<std::string>& lines, const ConfigLog& sink) : lines_(lines), sink_(sink) {}
    void operator()(std::string line) {
        if (sink_) sink_(line);
        lines_.push_back(std::move(line));
    }
    // Passes on lines a helper wrote into `scratch`.
    void drain(std::vector<std::string>& scratch) {
        for (auto& line : scratch) (*this)(std::move(line));
        scratch.clear();
    }

private:
    std::vector<std::string>& lines_;
    const ConfigLog& sink_;
};

[[noreturn]] void fail(const std::string& message) { throw ConfigError(message); }

// "rule_set" equal to one of `tags`, or a list containing one of them.
bool referencesRuleSet(const Json& rule, std::initializer_list<std::string_view> tags) {
    const Json* ruleSet = member(rule, "rule_set");
    if (!ruleSet) return false;
    auto matches = [&](const Json& v) {
        return v.is_string() && std::find(tags.begin(), tags.end(), text(v)) != tags.end();
    };
    if (ruleSet->is_string()) return matches(*ruleSet);
    if (ruleSet->is_array()) return std::any_of(ruleSet->begin(), ruleSet->end(), matches);
    return false;
}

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

Json domainList(const std::vector<std::string>& domains) {
    Json list = Json::array();
    for (const auto& d : domains) list.push_back(d);
    return list;
}

void clearAddressMembers(Json& server) {
    for (const char* key : {"strategy", "address", "address_resolver", "address_strategy"}) server.erase(key);
}

}  // namespace

// ---- helpers ----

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

Json* activeSelectorOutbound(Json& outbounds, const std::string& selectorTag) {
    if (!outbounds.is_array()) return nullptr;
    Json* first = nullptr;
    for (auto& outbound : outbounds) {
        if (!memberEquals(outbound, "type", "selector")) continue;
        if (memberEquals(outbound, "tag", selectorTag)) return &outbound;
        if (!first) first = &outbound;
    }
    return first;
}

std::optional<std::string> resolveSelectorTag(const Json& document) {
    const Json* outbounds = member(document, "outbounds");
    if (!outbounds || !outbounds->is_array()) return std::nullopt;
    std::vector<std::string> tags;
    for (const auto& outbound : *outbounds)
        if (const Json* tag = member(outbound, "tag"); memberEquals(outbound, "type", "selector") && isNonEmptyText(tag))
            tags.push_back(text(*tag));
    if (tags.empty()) return std::nullopt;
    auto has = [&](const std::string& t) { return std::find(tags.begin(), tags.end(), t) != tags.end(); };
    if (const Json* route = member(document, "route"); route && route->is_object())
        if (const Json* final = member(*route, "final"); final && final->is_string() && has(text(*final)))
            return text(*final);
    if (has("select")) return std::string("select");
    return tags.front();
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

// ---- the patcher ----

namespace {
ApplySettingsResult patchSubscription(Json& document, const EngineSettings& settings, const ConfigLog& sink) {
    ApplySettingsResult result;
    result.selectorTag = settings.selectorTag;
    result.selectedServerId = settings.selectedServerId;
    LogLines log(result.log, sink);
    std::vector<std::string> scratch;
    const AiDomainList aiDomains(settings.remoteAiBypassDomains);

    if (!document.is_object()) fail("Invalid subscription config: missing inbounds");

    // Engine log and cache: the subscription's own values never reach the engine.
    log(std::string("applying settings — logLevel=") + (settings.debugLogging ? "debug" : "warn"));
    Json logObject{{"level", settings.debugLogging ? "debug" : "warn"}, {"timestamp", true}};
    if (settings.debugLogging) logObject["output"] = "engine.log";
    document["log"] = std::move(logObject);
    document["experimental"] = Json{{"cache_file", Json{{"enabled", true}, {"path", "cache.db"}}}};
    // The engine decodes strictly: the panel's own members (catalog, methods, settings) stay with
    // the client.
    keepOnlyEngineTopLevel(document, EngineFormat::singbox, "Invalid subscription config: ", scratch);
    log.drain(scratch);

    // Inbounds.
    Json* inbounds = member(document, "inbounds");
    if (!isNonEmptyList(inbounds)) fail("Invalid subscription config: missing inbounds");
    assertNoProxyInbounds(*inbounds);
    // The engine runs elevated: any other listener (shadowsocks, vless, direct on 0.0.0.0) would
    // open the machine to the LAN, so only the TUN inbound stays. The health inbound the client
    // needs is added by the backend after this patch.
    const auto dropped = removeIf(inbounds->get_ref<Array&>(), [](const Json& i) { return !memberEquals(i, "type", "tun"); });
    if (dropped > 0) log("inbounds: " + std::to_string(dropped) + " non-TUN removed");
    if (inbounds->empty()) fail("Invalid subscription config: missing inbounds");
    // Top-level services (DERP, resolved, SSM API) listen on ports of their own.
    if (document.erase("services") > 0) log("services removed");
    for (auto& inbound : *inbounds) {
        if (!memberEquals(inbound, "type", "tun")) continue;
        migrateTunInbound(inbound, scratch);
        log.drain(scratch);
        // Without the guard's filters, the strict route is what keeps DNS off the other interfaces
        // (Windows asks every interface at once); with them, the guard's filters do.
        inbound["strict_route"] = !settings.killSwitch;
        inbound["stack"] = "gvisor";
        inbound["auto_route"] = true;
        inbound["mtu"] = 1400;
        log(std::string("inbound[tun]: killSwitch=") + boolText(settings.killSwitch) + " stack=gvisor mtu=1400");
    }

    // Outbounds.
    Json* outbounds = member(document, "outbounds");
    if (!isNonEmptyList(outbounds)) fail("Invalid subscription config: missing outbounds");
    auto& outboundList = outbounds->get_ref<Array&>();
    ensureRealityClientFlow(outboundList, scratch);
    log.drain(scratch);
    ensureDirectOutboundStrategy(outboundList, scratch);
    log.drain(scratch);

    // Route.
    Json* routeMember = member(document, "route");
    Json route = routeMember && routeMember->is_object() ? std::move(*routeMember) : Json{{"rules", Json::array()}};
    Array rules = takeList(route, "rules");
    Array ruleSets = takeList(route, "rule_set");
    migrateSpecialOutbounds(outboundList, rules, scratch);
    log.drain(scratch);
    useBundledRuleSets(ruleSets, scratch);
    log.drain(scratch);
    // Bundled rule sets the engine could not read: the features they serve are off, said once.
    for (const auto& bundled : kBundledRuleSets) {
        if (!settings.unavailableData.count(bundled.tag)) continue;
        const bool wanted = std::string_view(bundled.tag) == "geosite-ads" ? settings.adBlock : settings.ruBypass;
        const bool used = removeIf(ruleSets, [&](const Json& s) { return memberEquals(s, "tag", bundled.tag); }) > 0 ||
                          (wanted && std::string_view(bundled.tag) == "geoip-ru");
        removeIf(rules, [&](const Json& r) { return referencesRuleSet(r, {bundled.tag}); });
        if (Json* dns = member(document, "dns"))
            if (Json* dnsRules = member(*dns, "rules"); dnsRules && dnsRules->is_array())
                removeIf(dnsRules->get_ref<Array&>(), [&](const Json& r) { return referencesRuleSet(r, {bundled.tag}); });
        if (used && wanted) {
            result.notices.emplace_back(bundled.notice);
            log(std::string(bundled.notice));
        }
    }

    // DNS hijack at 0, local DNS-over-TLS reject at 1.
    ensureDnsHijackRule(rules);
    ensureLocalDnsTlsRejectRule(rules);

    // Russian split routing.
    auto count = static_cast<long>(rules.size());
    if (settings.ruBypass) {
        if (!settings.unavailableData.count("geoip-ru")) ensureGeoipRuRule(rules, ruleSets);
    } else {
        removeIf(rules, [&](const Json& rule) {
            if (referencesRuleSet(rule, {"geoip-ru", "geosite-category-ru"})) return true;
            return memberEquals(rule, "outbound", "direct") &&
                   (hasMember(rule, "domain_suffix") || hasMember(rule, "domain_keyword")) &&
                   !isAiBypassRule(rule, "outbound", "direct", aiDomains);
        });
        removeIf(ruleSets, [](const Json& s) {
            return memberEquals(s, "tag", "geoip-ru") || memberEquals(s, "tag", "geosite-category-ru");
        });
    }

    // Old AI bypass rules go; the user's list comes back when the setting is on.
    removeIf(rules, [&](const Json& r) { return isAiBypassRule(r, "outbound", "direct", aiDomains); });
    Json* dns = member(document, "dns");
    Json* dnsRules = dns ? member(*dns, "rules") : nullptr;
    if (dnsRules && dnsRules->is_array())
        removeIf(dnsRules->get_ref<Array&>(),
                 [&](const Json& r) { return isAiBypassRule(r, "server", "direct-dns", aiDomains); });
    const auto bypass = effectiveAiBypassDomains(settings.bypassDomains);
    if (settings.aiBypass && !bypass.empty()) {
        rules.insert(rules.begin() + 1, Json{{"domain_suffix", domainList(bypass)}, {"outbound", "direct"}});
        if (dnsRules && dnsRules->is_array())
        {
            auto& list = dnsRules->get_ref<Array&>();
            list.insert(list.begin(), Json{{"domain_suffix", domainList(bypass)}, {"server", "direct-dns"}});
        }
    }

    // Telegram always through the tunnel.
    const int routeStripped = stripVpnRoutedDirectDomains(rules, {"outbound"}, "outbound", "direct");
    log("ruBypass=" + std::string(boolText(settings.ruBypass)) + " — route rules: " +
        std::to_string(count - static_cast<long>(rules.size())) + " removed");
    if (routeStripped > 0)
        log("route direct bypass domains routed via VPN: " + std::to_string(routeStripped) + " removed");

    // Ad blocking.
    count = static_cast<long>(rules.size());
    if (!settings.adBlock) {
        removeIf(rules, [](const Json& r) { return referencesRuleSet(r, {"geosite-ads"}); });
        removeIf(ruleSets, [](const Json& s) { return memberEquals(s, "tag", "geosite-ads"); });
    }
    log("adBlock=" + std::string(boolText(settings.adBlock)) + " — route rules: " +
        std::to_string(count - static_cast<long>(rules.size())) + " removed");

    // The sniff comes first: a rule that names a domain sees one only after it.
    ensureSniffFirst(rules);

    // The edited rules and rule sets go back into the route; an empty rule-set list is dropped.
    route["rules"] = std::move(rules);
    if (!ruleSets.empty())
        route["rule_set"] = std::move(ruleSets);
    else
        route.erase("rule_set");
    document["route"] = std::move(route);

    // DNS.
    dns = member(document, "dns");
    if (!dns || !dns->is_object()) fail("Invalid subscription config: missing dns");
    Array dnsRuleList = takeList(*dns, "rules");
    Array servers = takeList(*dns, "servers");

    // The catch-all direct-DNS rule goes, and without the Russian split its direct-DNS domain rules too.
    removeIf(dnsRuleList, [](const Json& r) {
        return memberEquals(r, "outbound", "any") && memberEquals(r, "server", "direct-dns");
    });
    if (!settings.ruBypass)
        removeIf(dnsRuleList, [](const Json& r) {
            return memberEquals(r, "rule_set", "geosite-category-ru") ||
                   (memberEquals(r, "server", "direct-dns") &&
                    (hasMember(r, "domain_suffix") || hasMember(r, "domain_keyword")));
        });

    // Domains that must go through the tunnel lose their direct-DNS rules.
    const int dnsStripped = stripVpnRoutedDirectDomains(dnsRuleList, {"server"}, "server", "direct-dns");
    if (dnsStripped > 0) log("direct-dns bypass domains routed via VPN: " + std::to_string(dnsStripped) + " removed");

    // Without ad blocking, its DNS rules and the blocking DNS server go.
    if (!settings.adBlock) {
        removeIf(dnsRuleList, [](const Json& r) { return referencesRuleSet(r, {"geosite-ads"}); });
        removeIf(servers, [](const Json& s) { return memberEquals(s, "tag", "block-dns"); });
    }

    // Resolving names for outbounds is the default domain resolver's job now.
    const auto outboundItems = removeIf(dnsRuleList, [](const Json& r) { return hasMember(r, "outbound"); });
    if (outboundItems > 0) log("dns rules matching outbounds removed: " + std::to_string(outboundItems));

    // The proxy and direct DNS servers get their fixed addresses; the final server is proxy-dns when present.
    normalizeProxyDnsServers(servers, scratch);
    log.drain(scratch);
    migrateLegacyDnsServers(servers, dnsRuleList, scratch);
    log.drain(scratch);
    // The bootstrap: the server's own name (and every name the routing sends direct) is resolved
    // outside the tunnel, by the direct resolver.
    if (dnsServerTags(servers).empty()) fail("Invalid subscription config: no DNS servers available");
    if (std::none_of(servers.begin(), servers.end(), [](const Json& s) { return memberEquals(s, "tag", "direct-dns"); }))
        servers.push_back(Json{{"type", "udp"}, {"tag", "direct-dns"}, {"server", "77.88.8.8"}});
    document["route"]["default_domain_resolver"] = "direct-dns";
    {
        // Names that go through the tunnel are resolved through it too.
        Json* active = activeSelectorOutbound(document["outbounds"], settings.selectorTag);
        std::string tunnel = active && isNonEmptyText(member(*active, "tag")) ? text((*active)["tag"]) : std::string();
        if (tunnel.empty())
            if (const Json* final = member(document["route"], "final"); isNonEmptyText(final)) tunnel = text(*final);
        routeTunnelledDnsThroughTunnel(servers, tunnel, scratch);
        log.drain(scratch);
    }
    const auto tags = dnsServerTags(servers);
    (*dns)["rules"] = std::move(dnsRuleList);
    (*dns)["servers"] = std::move(servers);
    if (std::find(tags.begin(), tags.end(), "proxy-dns") != tags.end())
        (*dns)["final"] = "proxy-dns";
    else if (!tags.empty())
        (*dns)["final"] = tags.front();
    else
        fail("Invalid subscription config: no DNS servers available");

    // Selector default. Members were added to the document since the outbounds were read, so
    // look the outbounds up again rather than trusting the old address.
    Json* selector = activeSelectorOutbound(document["outbounds"], settings.selectorTag);
    if (!selector) return result;
    const Json* selectorTag = member(*selector, "tag");
    if (isNonEmptyText(selectorTag)) result.selectorTag = text(*selectorTag);
    Json* members = member(*selector, "outbounds");
    if (!members || !members->is_array()) return result;
    const bool present = std::any_of(members->begin(), members->end(),
                                     [&](const Json& m) { return m.is_string() && text(m) == settings.selectedServerId; });
    if (present) {
        (*selector)["default"] = settings.selectedServerId;
        return result;
    }
    std::vector<std::string> concrete;
    for (const auto& m : *members)
        if (m.is_string() && text(m) != "auto") concrete.push_back(text(m));
    if (concrete.empty()) fail("Invalid subscription config: selector " + display(selectorTag) + " has no concrete outbounds");
    const bool hasDefault = std::find(concrete.begin(), concrete.end(), "nl-amsterdam") != concrete.end();
    result.selectedServerId = hasDefault ? std::string("nl-amsterdam") : concrete.front();
    (*selector)["default"] = result.selectedServerId;
    result.serverReplaced = true;
    result.serverMessage = "Selected server no longer available, using " + formatServerName(result.selectedServerId);
    return result;
}

}  // namespace

ApplySettingsResult applySettings(Json& document, const EngineSettings& settings, const ConfigLog& sink) {
    ApplySettingsResult result = patchSubscription(document, settings, sink);
    // What reaches the engine is rebuilt from its table, whatever the patch kept or added.
    std::vector<std::string> lines;
    document = buildFromEngineAllowList(document, EngineFormat::singbox, "Invalid subscription config: ", lines);
    LogLines log(result.log, sink);
    log.drain(lines);
    return result;
}

// ---- validation of the patched document ----

PatchedValidationResult validatePatchedConfig(const Json& document, const std::string& currentSelectorTag,
                                              const ConfigLog& sink) {
    PatchedValidationResult result;
    result.selectorTag = currentSelectorTag;
    LogLines log(result.log, sink);

    const Json* outbounds = member(document, "outbounds");
    if (!isNonEmptyList(outbounds)) fail("Invalid patched config: missing outbounds");
    const Json* route = member(document, "route");
    const Json* dns = member(document, "dns");
    const Json* routeRules = route ? member(*route, "rules") : nullptr;
    const Json* dnsServers = dns ? member(*dns, "servers") : nullptr;
    auto size = [](const Json* v) { return v && (v->is_array() || v->is_object()) ? v->size() : 0; };
    log("validating config — outbounds=" + std::to_string(outbounds->size()) + " routes=" + std::to_string(size(routeRules)) +
        " dnsServers=" + std::to_string(size(dnsServers)));

    std::unordered_set<std::string> tags;
    for (const auto& outbound : *outbounds)
        if (const Json* tag = member(outbound, "tag"); isNonEmptyText(tag)) tags.insert(text(*tag));

    if (route) {
        if (const Json* final = member(*route, "final"); isNonEmptyText(final) && !tags.count(text(*final)))
            fail("Invalid patched config: route.final \"" + text(*final) + "\" not found");
        if (routeRules && routeRules->is_array())
            for (const auto& rule : *routeRules)
                if (const Json* out = member(rule, "outbound"); isNonEmptyText(out) && !tags.count(text(*out)))
                    fail("Invalid patched config: route rule outbound \"" + text(*out) + "\" not found");
        for (const auto& outbound : *outbounds) {
            if (!memberEquals(outbound, "type", "selector") && !memberEquals(outbound, "type", "urltest")) continue;
            const Json* members = member(outbound, "outbounds");
            if (!members || !members->is_array()) continue;
            for (const auto& m : *members)
                if (m.is_string() && !text(m).empty() && !tags.count(text(m)))
                    fail("Invalid patched config: " + display(member(outbound, "tag")) + " references unknown outbound \"" +
                         text(m) + "\"");
        }
    }

    if (!dns || !dns->is_object()) fail("Invalid patched config: missing dns");
    std::unordered_set<std::string> dnsTags;
    if (dnsServers && dnsServers->is_array())
        for (const auto& server : *dnsServers)
            if (const Json* tag = member(server, "tag"); isNonEmptyText(tag)) dnsTags.insert(text(*tag));
    if (const Json* final = member(*dns, "final"); isNonEmptyText(final) && !dnsTags.count(text(*final)))
        fail("Invalid patched config: dns.final \"" + text(*final) + "\" not found");
    if (const Json* dnsRules = member(*dns, "rules"); dnsRules && dnsRules->is_array())
        for (const auto& rule : *dnsRules)
            if (const Json* server = member(rule, "server"); isNonEmptyText(server) && !dnsTags.count(text(*server)))
                fail("Invalid patched config: dns rule references unknown server \"" + text(*server) + "\"");

    if (!tags.count(currentSelectorTag))
        if (auto resolved = resolveSelectorTag(document)) {
            result.selectorTagChanged = *resolved != currentSelectorTag;
            result.selectorTag = std::move(*resolved);
        }
    log("config valid ✓");
    return result;
}

}  // namespace kiv
