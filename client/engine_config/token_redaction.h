// The one rule for user tokens in panel paths, shared by log lines, error texts and telemetry.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kiv::cfg {

// Every non-empty path segment after "/subs/", "/subs/v2/", "/api/settings/",
// "/api/vk-turn-config/" or "/api/vk-turn-credentials/" is a user token; it ends at "/", "?",
// "#" or ASCII white space. Returns `text` with each token replaced by `replace(token)`.
// Defined for UTF-8 (char) and UTF-16 (char16_t) text.
template <class Char>
std::basic_string<Char> redactTokenPaths(
    std::basic_string_view<Char> text,
    const std::function<std::basic_string<Char>(std::basic_string_view<Char>)>& replace);

// True when `text` holds a token path (cheap test before building a new text).
template <class Char>
bool hasTokenPath(std::basic_string_view<Char> text);

}  // namespace kiv::cfg
