// Turns a subscription into the exact configuration an engine runs.
//
// Pure functions over ordered JSON (member order kept) and the user's settings,
// so the connection state calls them thinly and tools and tests use the same
// code. Failures throw ConfigError carrying the user-facing message.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine_config/subscription_validation.h"
#include "engine_config/bypass_domains.h"
#include "engine_config/engine_config_error.h"
#include "engine_config/engine_members.h"

namespace kiv {

struct EngineSettings {
    bool ruBypass = true;
    bool aiBypass = true;
    bool adBlock = true;
    bool debugLogging = false;
    bool killSwitch = false;
    std::vector<std::string> bypassDomains;
    std::vector<std::string> remoteAiBypassDomains;  // from the subscription; empty means the built-in list
    std::string selectedServerId = "nl-amsterdam";
    std::string selectorTag = "select";
    // Bundled data the engine cannot use (missing or malformed): sing-box rule-set tags
    // ("geoip-ru", "geosite-category-ru", "geosite-ads") and xray geo references
    // ("geoip:ru", "geosite:category-ads-all", ...). The features that need them are turned off.
    std::set<std::string> unavailableData;
};

// The rule sets the client ships beside the engine, by tag, with the file each is read from.
struct BundledRuleSet {
    const char* tag;
    const char* file;
    const char* notice;  // shown when the file is missing or malformed
};
inline constexpr BundledRuleSet kBundledRuleSets[] = {
    {"geoip-ru", "geoip-ru.srs", "Russian IP bypass unavailable: rule set missing"},
    {"geosite-category-ru", "geosite-category-ru.srs", "Russian domain bypass unavailable: rule set missing"},
    {"geosite-ads", "geosite-ads.srs", "Ad blocking unavailable: rule set missing"},
};

// What the xray routing names in its geo files, and the notice when a file lacks it.
struct BundledGeoCode {
    const char* reference;  // as xray routing writes it
    const char* file;
    const char* code;       // as the file stores it
    const char* notice;
};
inline constexpr BundledGeoCode kBundledGeoCodes[] = {
    {"geoip:private", "geoip.dat", "PRIVATE", "Local network bypass unavailable: geo data missing"},
    {"geoip:ru", "geoip.dat", "RU", "Russian IP bypass unavailable: geo data missing"},
    {"geosite:category-ru", "geosite.dat", "CATEGORY-RU", "Russian domain bypass unavailable: geo data missing"},
    {"geosite:category-ads-all", "geosite.dat", "CATEGORY-ADS-ALL", "Ad blocking unavailable: geo data missing"},
};

// Receives each log line as it is produced (before a failure, too).
using ConfigLog = std::function<void(const std::string&)>;

// ---- sing-box patcher ----

struct ApplySettingsResult {
    std::string selectorTag;       // the selector tag in force after the patch
    std::string selectedServerId;  // the selector's default after the patch
    bool serverReplaced = false;   // the chosen server was gone: persist selectedServerId, show serverMessage
    std::string serverMessage;     // "Selected server no longer available, using <name>"
    std::vector<std::string> notices;  // features turned off for want of their data
    std::vector<std::string> log;
};

// Rewrites a version 1 subscription in place with the user's settings. Only the TUN inbound
// stays (the engine runs elevated; any other listener would serve the LAN). On failure the
// document is partly rewritten and must be discarded.
ApplySettingsResult applySettings(nlohmann::ordered_json& document, const EngineSettings& settings,
                                  const ConfigLog& log = {});

// Refuses "socks", "http" and "mixed" inbounds: the client never opens a local proxy port.
void assertNoProxyInbounds(const nlohmann::ordered_json& inbounds);

struct PatchedValidationResult {
    std::string selectorTag;  // the current selector tag, re-resolved when it no longer exists
    bool selectorTagChanged = false;
    std::vector<std::string> log;
};

// Re-checks every cross-reference of a patched document; never changes it.
PatchedValidationResult validatePatchedConfig(const nlohmann::ordered_json& document,
                                              const std::string& currentSelectorTag, const ConfigLog& log = {});

// Selector of a document: route.final when it names a selector, else "select", else the first one.
std::optional<std::string> resolveSelectorTag(const nlohmann::ordered_json& document);

// The selector tagged `selectorTag`, else the first selector, else null.
nlohmann::ordered_json* activeSelectorOutbound(nlohmann::ordered_json& outbounds, const std::string& selectorTag);

// Display name of a server id: known names, else the id without its country prefix, words capitalised.
std::string formatServerName(const std::string& id);

// Rule and server helpers of the patcher (singbox_patch_rules.cpp).
bool isAiBypassRule(const nlohmann::ordered_json& rule, std::string_view key, std::string_view value,
                    const AiDomainList& aiDomains);
bool hasDomainMatcher(const nlohmann::ordered_json& rule);
int removeVpnRoutedDomains(nlohmann::ordered_json& rule);
int stripVpnRoutedDirectDomains(nlohmann::ordered_json::array_t& rules, std::initializer_list<std::string_view> allowedKeys,
                                std::string_view key, std::string_view value);
void ensureDnsHijackRule(nlohmann::ordered_json::array_t& rules);
void ensureLocalDnsTlsRejectRule(nlohmann::ordered_json::array_t& rules);
bool isLocalDnsTlsRejectRule(const nlohmann::ordered_json& rule);
void ensureGeoipRuRule(nlohmann::ordered_json::array_t& rules, nlohmann::ordered_json::array_t& ruleSets);
// Current forms (singbox_forms.cpp): both supported sing-box lines accept them without any
// deprecated feature.
void migrateTunInbound(nlohmann::ordered_json& inbound, std::vector<std::string>& log);
void migrateSpecialOutbounds(nlohmann::ordered_json::array_t& outbounds, nlohmann::ordered_json::array_t& rules,
                             std::vector<std::string>& log);
void ensureSniffFirst(nlohmann::ordered_json::array_t& rules);
void migrateLegacyDnsServers(nlohmann::ordered_json::array_t& servers, nlohmann::ordered_json::array_t& dnsRules,
                             std::vector<std::string>& log);
void routeTunnelledDnsThroughTunnel(nlohmann::ordered_json::array_t& servers, const std::string& tunnelTag,
                                    std::vector<std::string>& log);
void useBundledRuleSets(nlohmann::ordered_json::array_t& ruleSets, std::vector<std::string>& log);
void ensureDirectOutboundStrategy(nlohmann::ordered_json::array_t& outbounds, std::vector<std::string>& log);
void ensureRealityClientFlow(nlohmann::ordered_json::array_t& outbounds, std::vector<std::string>& log);
void normalizeProxyDnsServers(nlohmann::ordered_json::array_t& servers, std::vector<std::string>& log);
std::string describeDnsServer(const nlohmann::ordered_json& server);
bool isCanonicalProxyDnsServer(const nlohmann::ordered_json& server);
std::vector<std::string> dnsServerTags(const nlohmann::ordered_json::array_t& servers);

// ---- xray runtime configuration (XHTTP method) ----

// The version 2 subscription URL derived from the stored version 1 URL.
std::string xhttpSubscriptionUrl(const std::string& url);

// The URL for log lines: the user token shortened to "abcd...wxyz".
std::string redactSubscriptionUrl(const std::string& url);

// The xray outbound tag of a server of a version 2 document.
std::string xhttpOutboundTag(const nlohmann::ordered_json& document, const std::string& serverId);

struct XhttpBuildResult {
    nlohmann::ordered_json config;  // a new document; the subscription is never changed
    std::vector<std::string> notices;  // features turned off for want of their data
    std::vector<std::string> log;
};

// The log section is always ours, and the panel's inbounds, API and metrics listeners are dropped.
XhttpBuildResult buildXhttpRuntimeConfig(const nlohmann::ordered_json& document, const std::string& selectedTag,
                                         const EngineSettings& settings, const ConfigLog& log = {});

// Makes sure the xray DNS list has a resolver reachable by address before the tunnel is up.
void hardenXrayDnsForTunRuntime(nlohmann::ordered_json& xrayConfig);
// The runtime configuration with the client's TUN inbound as its only inbound.
nlohmann::ordered_json withXrayTunInbound(nlohmann::ordered_json config);

bool isXrayCatchAllRule(const nlohmann::ordered_json& rule);
bool isXrayRuBypassRule(const nlohmann::ordered_json& rule);
bool isXrayAiBypassRule(const nlohmann::ordered_json& rule, const AiDomainList& aiDomains);
bool isIpLiteralHost(std::string_view host);
bool isHostnameDoHServer(std::string_view address);

}  // namespace kiv
