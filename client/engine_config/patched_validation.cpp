// Re-checks a patched sing-box document, and finds its selector.
#include "engine_config/engine_config.h"

#include <unordered_set>

#include "engine_config/config_log_lines.h"
#include "engine_config/engine_config_json.h"

namespace kiv {
namespace {

using namespace cfg;

// Gathers the outbound and DNS server tags that exist in a document, then compares the names used
// by routes, groups and DNS rules with them, throwing ConfigError at the first dangling one. The
// document is only read during this check; the outcome travels back in the result as log lines and
// a selector tag. When the caller's tag is gone, the replacement comes from resolveSelectorTag.
// activeSelectorOutbound serves callers that need the selector entry itself, in a form they can
// edit.
[[noreturn]] void fail(const std::string& message) { throw ConfigError(message); }

}  // namespace

// An exact tag match wins wherever it stands; otherwise the first selector is the fallback, and
// null means there is none. The pointer leads into the caller's array, so adding or removing
// outbounds can invalidate it.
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

// Candidates are selectors with a non-empty tag. route.final wins if it names one, then the tag
// "select", then the first in document order. With selectors "eu" and "select", a final of "eu"
// gives "eu", while a final of "direct" gives "select".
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
    // Absent members and scalars count as 0, so the log line can be built before the shape of
    // route and dns is checked.
    auto size = [](const Json* v) { return v && (v->is_array() || v->is_object()) ? v->size() : 0; };
    log("validating config — outbounds=" + std::to_string(outbounds->size()) + " routes=" + std::to_string(size(routeRules)) +
        " dnsServers=" + std::to_string(size(dnsServers)));

    // Collected in full before any reference is checked, because a group may name an outbound that
    // appears later in the list.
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
    // DNS servers have a tag space of their own: an outbound tag does not satisfy dns.final or a
    // rule's server.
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

    // The tag is kept as long as some outbound carries it. If none does and no tagged selector
    // exists either, the result still holds the caller's tag.
    if (!tags.count(currentSelectorTag))
        if (auto resolved = resolveSelectorTag(document)) {
            // Compared before the next line moves the string out of resolved.
            result.selectorTagChanged = *resolved != currentSelectorTag;
            result.selectorTag = std::move(*resolved);
        }
    log("config valid ✓");
    return result;
}

}  // namespace kiv
