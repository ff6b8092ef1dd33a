#include "engine_config/bypass_domains.h"

#include <gtest/gtest.h>

namespace kiv {
namespace {

TEST(NormalizeDomainSuffix, AcceptsAndCleansValidNames) {
    const std::pair<std::string, std::string> cases[] = {
        {"  ..ChatGPT.Com \t", "chatgpt.com"},
        {"a.b", "a.b"},
        {"xn--80ak6aa92e.com", "xn--80ak6aa92e.com"},
        {"my-host.example.org", "my-host.example.org"},
        {"\xC2\xA0openai.com\xE3\x80\x80", "openai.com"},  // Unicode blanks around the name
        {std::string(63, 'a') + ".com", std::string(63, 'a') + ".com"},
    };
    for (const auto& [input, expected] : cases) {
        auto got = normalizeDomainSuffix(input);
        ASSERT_TRUE(got.has_value()) << input;
        EXPECT_EQ(*got, expected) << input;
    }
}

TEST(NormalizeDomainSuffix, RejectsInvalidNames) {
    std::string longName;
    while (longName.size() < 254) longName += "abcdefghi.";
    longName += "com";
    for (const std::string& input : {std::string(""), std::string("   "), std::string("..."), std::string("localhost"),
                                     std::string("a..b"), std::string("example.com."), std::string("-a.com"),
                                     std::string("a-.com"), std::string("a_b.com"), std::string("exa mple.com"),
                                     std::string("приклад.рф"), std::string(64, 'a') + ".com", longName,
                                     std::string("*.example.com")})
        EXPECT_FALSE(normalizeDomainSuffix(input).has_value()) << input;
}

TEST(EffectiveAiBypassDomains, NormalisesDropsInvalidAndDeduplicatesInOrder) {
    EXPECT_EQ(effectiveAiBypassDomains({"B.com", "localhost", ".a.com", "b.com", " A.COM ", "c.org"}),
              (std::vector<std::string>{"b.com", "a.com", "c.org"}));
    EXPECT_TRUE(effectiveAiBypassDomains({}).empty());
}

TEST(IsDomainRoutedViaVpn, MatchesOnlyTheRoutedNamesExactly) {
    const std::pair<const char*, bool> cases[] = {
        {"t.me", true},           {" T.ME ", true},           {".telegram.org", true},   {"domain:telegram.org", true},
        {"full:api.telegram.org", true}, {"regexp:t.me", true}, {"telegram", true},         {"TDesktop", true},
        {"keyword:telegram", false}, {"web.t.me", false},     {"telegram.org.evil.com", false}, {"geosite:telegram", false},
        {"", false},              {"example.com", false},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(isDomainRoutedViaVpn(input), expected) << input;
}

TEST(AiDomainList, RemoteListReplacesTheBuiltInOne) {
    AiDomainList builtIn;
    EXPECT_EQ(builtIn.names().size(), kBuiltInAiBypassDomains.size());
    EXPECT_TRUE(builtIn.matchesEntry(".ChatGPT.com"));

    AiDomainList remote({"Example-AI.com", "not a domain"});
    EXPECT_EQ(remote.names(), (std::vector<std::string>{"example-ai.com"}));
    EXPECT_FALSE(remote.matchesEntry("chatgpt.com"));
    EXPECT_TRUE(remote.matchesEntry("example-ai.com"));
}

}  // namespace
}  // namespace kiv
