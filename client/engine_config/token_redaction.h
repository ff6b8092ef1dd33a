// The one rule for user tokens in panel paths, shared by log lines, error texts and telemetry.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kiv::cfg {

// Every non-empty path segment after "/subs/", "/subs/v2/", "/api/settings/",
// "/api/vk-turn-config/", "/api/vk-turn-credentials/" or "/activate/" (the enrollment code) is a
// user token, whatever the case of those words and however many slashes part them; it ends at
// "/", "?", "#" or ASCII white space. The user-info of a URL ("https://T@host") is one too.
// Returns `text` with each token replaced by `replace(token)`.
// Defined for UTF-8 (char) and UTF-16 (char16_t) text.
template <class Char>
std::basic_string<Char> redactTokenPaths(
    std::basic_string_view<Char> text,
    const std::function<std::basic_string<Char>(std::basic_string_view<Char>)>& replace);

// True when `text` holds a token path or user-info (cheap test before building a new text).
template <class Char>
bool hasTokenPath(std::basic_string_view<Char> text);

}  // namespace kiv::cfg
