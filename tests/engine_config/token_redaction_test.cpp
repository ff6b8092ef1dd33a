#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "engine_config/engine_config.h"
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
        {"/subs//x", "/subs//<x>"},                       // servers read repeated slashes as one
        {"/subs/?x", "/subs/?x"},                         // empty segment: no token
        {"/SUBS/TOKEN /Subs/V2/TOKEN /API/Settings/TOKEN", "/SUBS/<x> /Subs/V2/<x> /API/Settings/<x>"},
        {"/subs///v2//TOKEN/config.json", "/subs///v2//<x>/config.json"},
        {"Retrying via alternate panel port https://p.test:8443/activate/DEMO-1234", "Retrying via alternate panel port https://p.test:8443/activate/<x>"},
        {"https://p.test/ACTIVATE/DEMO-1234?x", "https://p.test/ACTIVATE/<x>?x"},
        {"https://TOKEN@p.test/x https://u:pw@[::1]:8/subs/t", "https://<x>@p.test/x https://<x>@[::1]:8/subs/<x>"},
        {"mail a@b.test and https://p.test/a@b", "mail a@b.test and https://p.test/a@b"},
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

// Generated URLs: every spelling a server would route to a token path (any case, repeated
// slashes), tokens in user-info, in text around them; no token survives the rule, in UTF-8 and
// UTF-16, nor the subscription URL as log lines show it.
TEST(TokenRedaction, NoGeneratedTokenSurvives) {
    std::mt19937 random(20270101);
    auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
    auto spell = [&](std::string word) {
        for (auto& c : word)
            if (pick(2)) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return word;
    };
    auto slashes = [&] { return std::string(1 + (pick(4) == 0 ? pick(3) : 0), '/'); };
    const char* prefixes[] = {"subs", "subs/v2", "api/settings", "api/vk-turn-config", "api/vk-turn-credentials", "activate"};
    const char* alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnpqrstuvwxyz23456789-_.~%";
    const char* tails[] = {"", "/config.json", "?device_id=1", "#f", " failed", "\tnext", "/config.json?x=1#y"};
    for (int round = 0; round < 3000; ++round) {
        std::string token = "Q";  // a letter no prefix or host holds in upper case
        for (size_t n = 9 + pick(20); token.size() < n;) token += alphabet[pick(std::strlen(alphabet))];
        std::string url = pick(2) ? "https://" : "http://";
        const bool userInfo = pick(3) == 0;
        if (userInfo) url += token + (pick(2) ? ":pw" : "") + "@";
        url += pick(2) ? "p.kiv.test" : "[::1]";
        if (pick(2)) url += ":" + std::to_string(1 + pick(65535));
        if (pick(2)) url += "/base";
        std::string prefix = prefixes[pick(std::size(prefixes))];
        std::string spelled;
        for (size_t start = 0; start <= prefix.size();) {
            const auto end = std::min(prefix.find('/', start), prefix.size());
            spelled += slashes() + spell(prefix.substr(start, end - start));
            start = end + 1;
        }
        url += spelled + slashes() + (userInfo ? std::string("x") + token.substr(1) : token) + tails[pick(std::size(tails))];
        const std::string line = "GET " + url + " -> 500";
        const auto out = redactTokenPaths<char>(line, [](std::string_view) { return std::string("<x>"); });
        ASSERT_EQ(out.find(token), std::string::npos) << line << " -> " << out;
        ASSERT_EQ(out.find(token.substr(1)), std::string::npos) << line << " -> " << out;
        const std::u16string wide(line.begin(), line.end());
        const auto wideOut = redactTokenPaths<char16_t>(wide, [](std::u16string_view) { return std::u16string(u"<x>"); });
        ASSERT_EQ(std::string(wideOut.begin(), wideOut.end()), out) << line;
        const auto shown = kiv::redactSubscriptionUrl(url);
        ASSERT_EQ(shown.find(token.substr(1)), std::string::npos) << url << " -> " << shown;
    }
}
