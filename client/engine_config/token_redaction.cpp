/*
 * Finds the path segment that follows one of a few known prefixes and either reports it or
 * replaces it. hasTokenPath and redactTokenPaths both try the slashes from left to right and leave
 * the decision to tokenAt, so they agree on what a token is. The code works on any text that
 * contains such a path, in char or char16_t.
 */
#include "engine_config/token_redaction.h"

#include <array>
#include <optional>

namespace kiv::cfg {

namespace {

// Longer prefixes first: "/subs/v2/T" keeps "v2" and hides T.
constexpr std::array<std::string_view, 5> kPrefixes = {"subs/v2", "subs", "api/settings", "api/vk-turn-config",
                                                       "api/vk-turn-credentials"};

// Whitespace ends a segment too, so a token inside a log sentence stops at the next blank.
template <class Char>
bool segmentChar(Char c) {
    return c != '/' && c != '?' && c != '#' && c != ' ' && c != '\t' && c != '\n' && c != '\v' && c != '\f' &&
           c != '\r';
}

template <class Char>
bool startsWithAt(std::basic_string_view<Char> text, size_t pos, std::string_view word) {
    // Subtracts instead of adding, so a large pos cannot overflow.
    if (pos > text.size() || text.size() - pos < word.size()) return false;
    for (size_t k = 0; k < word.size(); ++k)
        if (text[pos + k] != static_cast<Char>(static_cast<unsigned char>(word[k]))) return false;
    return true;
}

// A half-open range, never empty when it comes from tokenAt.
struct TokenSpan {
    size_t begin;  // first character of the token
    size_t end;    // one past its last character
};

// The token whose path starts with the "/" at `slashPos`, if any.
template <class Char>
std::optional<TokenSpan> tokenAt(std::basic_string_view<Char> text, size_t slashPos) {
    for (const auto prefix : kPrefixes) {
        // Index of the "/" after the prefix. For "/subs/T" with slashPos 0 and "subs" it is 5, and
        // the token is [6, 7).
        const size_t slash = slashPos + 1 + prefix.size();
        if (slash >= text.size() || text[slash] != Char('/') || !startsWithAt(text, slashPos + 1, prefix)) continue;
        size_t end = slash + 1;
        while (end < text.size() && segmentChar(text[end])) ++end;
        if (end == slash + 1) continue;  // an empty segment is no token
        return TokenSpan{slash + 1, end};
    }
    return std::nullopt;
}

}  // namespace

template <class Char>
bool hasTokenPath(std::basic_string_view<Char> text) {
    for (size_t i = text.find(Char('/')); i != std::basic_string_view<Char>::npos; i = text.find(Char('/'), i + 1))
        if (tokenAt(text, i)) return true;
    return false;
}

template <class Char>
std::basic_string<Char> redactTokenPaths(
    std::basic_string_view<Char> text,
    const std::function<std::basic_string<Char>(std::basic_string_view<Char>)>& replace) {
    std::basic_string<Char> out;
    // End of the input already handled; text between tokens is copied from here.
    size_t copied = 0;
    for (size_t i = text.find(Char('/')); i != std::basic_string_view<Char>::npos; i = text.find(Char('/'), i + 1)) {
        const auto token = tokenAt(text, i);
        if (!token) continue;
        out.append(text.substr(copied, token->begin - copied));
        out += replace(text.substr(token->begin, token->end - token->begin));
        copied = token->end;
        // The loop resumes at token->end, whose "/" may open another path. Replacement text is not
        // searched.
        i = token->end - 1;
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
