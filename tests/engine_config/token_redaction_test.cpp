#include <gtest/gtest.h>

#include <algorithm>

#include "engine_config/token_redaction.h"

using kiv::cfg::hasTokenPath;
using kiv::cfg::redactTokenPaths;

// The one token-path rule, in UTF-8 and UTF-16, with the replacement of the panel and telemetry.
TEST(TokenRedaction, PathRule) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"https://p.test/subs/TOKEN123/config.json", "https://p.test/subs/<x>/config.json"},
        {"https://p.test/subs/v2/TOKEN123/config.json", "https://p.test/subs/v2/<x>/config.json"},
        {"/subs/v2/", "/subs/<x>/"},                      // "v2" alone is the token
        {"/subs//x", "/subs//x"},                         // empty segment: no token
        {"GET /api/settings/abc?x=1 and /api/vk-turn-config/def#f", "GET /api/settings/<x>?x=1 and /api/vk-turn-config/<x>#f"},
        {"/api/vk-turn-credentials/t\tend", "/api/vk-turn-credentials/<x>\tend"},
        {"/api/other/abc /subscription/abc", "/api/other/abc /subscription/abc"},
        {"/subs/Ä€tok /subs/b", "/subs/<x> /subs/<x>"},
        {"/subs", "/subs"},
        {"", ""},
    };
    for (const auto& c : cases) {
        const std::string in = c.in;
        EXPECT_EQ(redactTokenPaths<char>(in, [](std::string_view) { return std::string("<x>"); }), c.out) << c.in;
        EXPECT_EQ(hasTokenPath<char>(in), in != c.out) << c.in;
        // The same rule over UTF-16 text (ASCII cases only: the conversion here is byte-wise).
        if (std::all_of(in.begin(), in.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; })) {
            const std::u16string wide(in.begin(), in.end());
            const std::string expected = c.out;
            EXPECT_EQ(redactTokenPaths<char16_t>(wide, [](std::u16string_view) { return std::u16string(u"<x>"); }),
                      std::u16string(expected.begin(), expected.end()))
                << c.in;
        }
    }
    // The replacement sees the token itself.
    EXPECT_EQ(redactTokenPaths<char>("/subs/abcdef/x", [](std::string_view t) { return "[" + std::string(t) + "]"; }),
              "/subs/[abcdef]/x");
}
