#include "engine_config/bypass_domains.h"

#include <algorithm>

namespace kiv {
namespace {

// Length in bytes of a Unicode white-space character at the start of `s`, or 0.
size_t leadingSpace(std::string_view s) {
    if (s.empty()) return 0;
    const auto c = static_cast<unsigned char>(s[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    auto at = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
    if (c == 0xc2 && (at(1) == 0x85 || at(1) == 0xa0)) return 2;
    if (c == 0xe1 && at(1) == 0x9a && at(2) == 0x80) return 3;  // U+1680
    if (c == 0xe2 && at(1) == 0x80 &&
        ((at(2) >= 0x80 && at(2) <= 0x8a) || at(2) == 0xa8 || at(2) == 0xa9 || at(2) == 0xaf))
        return 3;  // U+2000..200A, 2028, 2029, 202F
    if (c == 0xe2 && at(1) == 0x81 && at(2) == 0x9f) return 3;  // U+205F
    if (c == 0xe3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
    if (c == 0xef && at(1) == 0xbb && at(2) == 0xbf) return 3;  // U+FEFF
    return 0;
}

size_t trailingSpace(std::string_view s) {
    for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
        const auto tail = s.substr(s.size() - n);
        if (leadingSpace(tail) == n) return n;
    }
    return 0;
}

bool isLabel(std::string_view label) {
    if (label.empty() || label.size() > 63) return false;
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!alnum(label.front()) || !alnum(label.back())) return false;
    return std::all_of(label.begin(), label.end(), [&](char c) { return alnum(c) || c == '-'; });
}

std::string asciiLower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

std::string_view trimText(std::string_view text) {
    while (size_t n = leadingSpace(text)) text.remove_prefix(n);
    while (size_t n = trailingSpace(text)) text.remove_suffix(n);
    return text;
}

std::optional<std::string> normalizeDomainSuffix(std::string_view text) {
    std::string name = asciiLower(trimText(text));
    const auto firstNonDot = name.find_first_not_of('.');
    name.erase(0, firstNonDot == std::string::npos ? name.size() : firstNonDot);
    if (name.empty() || name.size() >= 254 || name.back() == '.') return std::nullopt;
    size_t labels = 0;
    std::string_view rest = name;
    while (true) {
        const auto dot = rest.find('.');
        if (!isLabel(rest.substr(0, dot))) return std::nullopt;
        ++labels;
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    if (labels < 2) return std::nullopt;
    return name;
}

std::vector<std::string> effectiveAiBypassDomains(const std::vector<std::string>& bypassDomains) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const auto& entry : bypassDomains) {
        auto name = normalizeDomainSuffix(entry);
        if (name && seen.insert(*name).second) out.push_back(std::move(*name));
    }
    return out;
}

bool isDomainRoutedViaVpn(std::string_view text) {
    std::string value = asciiLower(trimText(text));
    for (std::string_view prefix : {"domain:", "full:", "regexp:"}) {
        if (value.rfind(prefix, 0) == 0) {
            value.erase(0, value.find(':') + 1);
            break;
        }
    }
    const auto firstNonDot = value.find_first_not_of('.');
    value.erase(0, firstNonDot == std::string::npos ? value.size() : firstNonDot);
    return std::find(kVpnRoutedNames.begin(), kVpnRoutedNames.end(), value) != kVpnRoutedNames.end();
}

AiDomainList::AiDomainList(const std::vector<std::string>& remoteAiBypassDomains) {
    for (const auto& entry : remoteAiBypassDomains)
        if (auto name = normalizeDomainSuffix(entry); name && set_.insert(*name).second)
            names_.push_back(std::move(*name));
    if (names_.empty())
        for (auto name : kBuiltInAiBypassDomains) {
            names_.emplace_back(name);
            set_.emplace(name);
        }
}

bool AiDomainList::contains(std::string_view normalisedName) const {
    return set_.find(std::string(normalisedName)) != set_.end();
}

bool AiDomainList::matchesEntry(std::string_view entry) const {
    if (auto name = normalizeDomainSuffix(entry)) return contains(*name);
    return contains(entry);
}

}  // namespace kiv
