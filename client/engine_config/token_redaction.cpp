#include "engine_config/token_redaction.h"

#include <array>
#include <optional>
#include <vector>

namespace kiv::cfg {

namespace {

// Longer prefixes first: "/subs/v2/T" keeps "v2" and hides T.
constexpr std::array<std::string_view, 6> kPrefixes = {"subs/v2", "subs", "api/settings", "api/vk-turn-config",
                                                       "api/vk-turn-credentials", "activate"};

// Whitespace ends a segment too, so a token inside a log sentence stops at the next blank.
template <class Char>
bool segmentChar(Char c) {
    return c != '/' && c != '?' && c != '#' && c != ' ' && c != '\t' && c != '\n' && c != '\v' && c != '\f' &&
           c != '\r';
}

template <class Char>
Char foldAscii(Char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<Char>(c + ('a' - 'A')) : c;
}

// A half-open range, never empty when it comes from tokenAt.
struct TokenSpan {
    size_t begin;  // first character of the token
    size_t end;    // one past its last character
};

// Servers route paths without regard to the case of these words and read a run of slashes as
// one, so "/SUBS//T" is the same token path as "/subs/T". Returns where `prefix` ends after the
// "/" at `slashPos`, or npos.
template <class Char>
size_t prefixEnd(std::basic_string_view<Char> text, size_t slashPos, std::string_view prefix) {
    size_t at = slashPos;
    while (at < text.size() && text[at] == Char('/')) ++at;
    for (char expected : prefix) {
        if (expected == '/') {
            if (at >= text.size() || text[at] != Char('/')) return std::basic_string_view<Char>::npos;
            while (at < text.size() && text[at] == Char('/')) ++at;
            continue;
        }
        if (at >= text.size() || foldAscii(text[at]) != static_cast<Char>(expected)) return std::basic_string_view<Char>::npos;
        ++at;
    }
    return at;
}

// The token whose path starts with the "/" at `slashPos`, if any.
template <class Char>
std::optional<TokenSpan> tokenAt(std::basic_string_view<Char> text, size_t slashPos) {
    for (const auto prefix : kPrefixes) {
        size_t at = prefixEnd(text, slashPos, prefix);
        if (at == std::basic_string_view<Char>::npos || at >= text.size() || text[at] != Char('/')) continue;
        while (at < text.size() && text[at] == Char('/')) ++at;
        size_t end = at;
        while (end < text.size() && segmentChar(text[end])) ++end;
        if (end == at) continue;  // an empty segment is no token
        return TokenSpan{at, end};
    }
    return std::nullopt;
}

// The user-info of a URL whose "://" ends at `authority` (a token sent as a user name or password).
template <class Char>
std::optional<TokenSpan> userInfoAt(std::basic_string_view<Char> text, size_t authority) {
    size_t end = authority, at = std::basic_string_view<Char>::npos;
    while (end < text.size() && segmentChar(text[end]) && text[end] != Char('\\')) {
        if (text[end] == Char('@')) at = end;
        ++end;
    }
    if (at == std::basic_string_view<Char>::npos || at == authority) return std::nullopt;
    return TokenSpan{authority, at};
}

// Every secret span in order: user-info of URLs and token path segments.
template <class Char>
std::vector<TokenSpan> secretSpans(std::basic_string_view<Char> text) {
    std::vector<TokenSpan> spans;
    for (size_t i = text.find(Char('/')); i != std::basic_string_view<Char>::npos; i = text.find(Char('/'), i + 1)) {
        if (i > 0 && text[i - 1] == Char(':') && i + 1 < text.size() && text[i + 1] == Char('/')) {
            if (auto info = userInfoAt(text, i + 2)) {
                spans.push_back(*info);
                i = info->end;
                continue;
            }
        }
        const auto token = tokenAt(text, i);
        if (!token) continue;
        spans.push_back(*token);
        i = token->end - 1;
    }
    return spans;
}

}  // namespace

template <class Char>
bool hasTokenPath(std::basic_string_view<Char> text) {
    return !secretSpans(text).empty();
}

template <class Char>
std::basic_string<Char> redactTokenPaths(
    std::basic_string_view<Char> text,
    const std::function<std::basic_string<Char>(std::basic_string_view<Char>)>& replace) {
    std::basic_string<Char> out;
    size_t copied = 0;
    for (const auto& span : secretSpans(text)) {
        out.append(text.substr(copied, span.begin - copied));
        out += replace(text.substr(span.begin, span.end - span.begin));
        copied = span.end;
    }
    out.append(text.substr(copied));
    return out;
}

// The template bodies live in this source, so other sources can link just the character types
// instantiated here.
template bool hasTokenPath<char>(std::string_view);
template bool hasTokenPath<char16_t>(std::u16string_view);
template std::string redactTokenPaths<char>(std::string_view,
                                            const std::function<std::string(std::string_view)>&);
template std::u16string redactTokenPaths<char16_t>(std::u16string_view,
                                                   const std::function<std::u16string(std::u16string_view)>&);

}  // namespace kiv::cfg
