// The sing-box patcher: a version 1 subscription rewritten with the user's settings.
#include "engine_config/engine_config.h"

#include "engine_config/config_log_lines.h"
#include "engine_config/engine_config_json.h"
#include "engine_config/engine_members.h"

namespace kiv {
namespace {

using namespace cfg;

[[noreturn]] void fail(const std::string& message) { throw ConfigError(message); }

// "rule_set" equal to one of `tags`, or a list containing one of them.
bool referencesRuleSet(const Json& rule, std::initializer_list<std::string_view> tags) {
    // sing-box accepts a single value or a list here, so both forms are looked at. One hit in a
    // list is enough: ["geoip-ru", "other"] counts as a reference to geoip-ru, and a caller that
    // removes by this test drops the whole rule.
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

Json domainList(const std::vector<std::string>& domains) {
    Json list = Json::array();
    for (const auto& d : domains) list.push_back(d);
    return list;
}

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

}  // namespace kiv
