// A small URI reader for subscription URLs and DNS server addresses (internal).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::cfg {

struct UriParts {
    std::string scheme;          // empty when the text has none
    bool hasAuthority = false;
    std::string authority;       // raw "userinfo@host:port"
    std::string host;            // without IPv6 brackets
    bool absolutePath = false;
    std::vector<std::string> segments;  // raw path segments; "" path gives one empty segment
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    std::string toString() const;
};

// True when the text starts with a scheme ("alpha *(alnum / + / - / .)" then ":").
bool hasScheme(std::string_view text);

// Nothing when the text is not a well-formed URI reference (controls, blanks,
// bad percent escapes, an unclosed IPv6 bracket or a non-numeric port).
std::optional<UriParts> parseUri(std::string_view text);

}  // namespace kiv::cfg
