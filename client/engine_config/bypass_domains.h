// Domain lists and domain-name helpers shared by the sing-box patcher, the xray
// runtime build and the settings screens.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace kiv {

// Services that must be reached directly, not through the tunnel, when AI bypass
// is on. Also the default of the user's bypass list.
inline constexpr std::array<std::string_view, 7> kBuiltInAiBypassDomains = {
    "chatgpt.com",       "openai.com",    "claude.ai",             "anthropic.com",
    "gemini.google.com", "perplexity.ai", "copilot.microsoft.com",
};

// Telegram destinations: always through the tunnel, even when a subscription
// lists them as direct. Matched exactly after prefix and leading-dot removal.
inline constexpr std::array<std::string_view, 7> kVpnRoutedNames = {
    "t.me",     "telegram.org", "telegram.me", "desktop.telegram.org",
    "api.telegram.org", "telegram", "tdesktop",
};

// Unicode-aware trim of white space (as a UTF-8 text), then nothing else.
std::string_view trimText(std::string_view text);

// Trim, lower-case and strip leading dots; empty when the result is not a valid
// domain suffix (two or more LDH labels, under 254 characters).
std::optional<std::string> normalizeDomainSuffix(std::string_view text);

// The user's bypass list, normalised, invalid entries dropped, first occurrence kept.
std::vector<std::string> effectiveAiBypassDomains(const std::vector<std::string>& bypassDomains);

// True for the VPN-routed names, also in the forms "domain:x", "full:x", "regexp:x", ".x".
bool isDomainRoutedViaVpn(std::string_view text);

// The list that recognises existing AI bypass rules: the service's list when it
// is non-empty, else the built-in one.
class AiDomainList {
public:
    explicit AiDomainList(const std::vector<std::string>& remoteAiBypassDomains = {});
    bool contains(std::string_view normalisedName) const;
    // A rule entry counts when its normalised form (or the raw entry when it does
    // not normalise) is on the list.
    bool matchesEntry(std::string_view entry) const;
    const std::vector<std::string>& names() const { return names_; }

private:
    std::vector<std::string> names_;
    std::unordered_set<std::string> set_;
};

}  // namespace kiv
