/*
 * Splits a URI reference into raw parts and joins them again, with nothing decoded or normalized.
 * parseUri checks the characters of the whole text first, then cuts off scheme, fragment, query
 * and authority in that order, and what is left becomes the path segments. UriParts::toString
 * writes the stored authority back, so a change made to host alone does not show in the result.
 */
#include "engine_config/engine_config_uri.h"

#include <cctype>

namespace kiv::cfg {
namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

size_t schemeLength(std::string_view text) {
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return 0;
    for (size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ':') return i;
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return 0;
    }
    return 0;
}

// Keeps empty pieces, so "a//b" gives "a", "", "b" and joining with "/" restores the path exactly.
std::vector<std::string> split(std::string_view path) {
    std::vector<std::string> out;
    while (true) {
        const auto slash = path.find('/');
        out.emplace_back(path.substr(0, slash));
        if (slash == std::string_view::npos) return out;
        path.remove_prefix(slash + 1);
    }
}

}  // namespace

bool hasScheme(std::string_view text) { return schemeLength(text) > 0; }

std::optional<UriParts> parseUri(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c <= 0x20 || c == 0x7f) return std::nullopt;
        // The length test comes first so that a "%" near the end is refused before the two digits
        // are read.
        if (c == '%' && (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2]))) return std::nullopt;
    }
    UriParts uri;
    std::string_view rest = text;
    if (const auto n = schemeLength(rest)) {
        uri.scheme = std::string(rest.substr(0, n));
        rest.remove_prefix(n + 1);
    }
    // The fragment goes before the query because it may hold a "?" itself: "a#b?c" has the
    // fragment "b?c" and no query.
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        uri.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (const auto q = rest.find('?'); q != std::string_view::npos) {
        uri.query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        const auto end = rest.find('/');
        std::string_view authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
        uri.hasAuthority = true;
        uri.authority = std::string(authority);
        if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
        std::string_view port;
        // In brackets the colons belong to the address: "[::1]:53" gives the host "::1" and the
        // port "53".
        if (!authority.empty() && authority.front() == '[') {
            const auto close = authority.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            uri.host = std::string(authority.substr(1, close - 1));
            std::string_view after = authority.substr(close + 1);
            if (!after.empty() && after.front() != ':') return std::nullopt;
            if (!after.empty()) port = after.substr(1);
        } else {
            const auto colon = authority.rfind(':');
            uri.host = std::string(authority.substr(0, colon));
            if (colon != std::string_view::npos) port = authority.substr(colon + 1);
            if (uri.host.find_first_of("[]") != std::string::npos) return std::nullopt;
        }
        // The port is checked for digits and then dropped; it lives on inside authority. An empty
        // port passes.
        for (char c : port)
            if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    }
    // The leading "/" moves into the flag, so "/subs/T" gives two segments and not an empty one in
    // front.
    uri.absolutePath = !rest.empty() && rest.front() == '/';
    if (uri.absolutePath) rest.remove_prefix(1);
    uri.segments = split(rest);
    return uri;
}

std::string UriParts::toString() const {
    std::string out;
    if (!scheme.empty()) out += scheme + ":";
    if (hasAuthority) out += "//" + authority;
    if (absolutePath) out += '/';
    for (size_t i = 0; i < segments.size(); ++i) {
        if (i) out += '/';
        out += segments[i];
    }
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

}  // namespace kiv::cfg
