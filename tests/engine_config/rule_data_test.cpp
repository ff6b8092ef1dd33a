/*
 * Builds binary rule sets and geodata lists in memory and checks which of them checkSingboxRuleSet
 * and geoFileCodes accept. The helpers return pieces that nest: items go into a rule, a count
 * followed by rules forms a body, and ruleSet compresses the body behind its header. The tables
 * set well-formed inputs beside damaged ones, such as false counts, cut streams or unknown types.
 * A separate test streams a body too large to build in one string, and builds that define
 * KIV_ENGINE_DATA_DIR also check the generated files.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine_config/rule_data.h"

using kiv::checkSingboxRuleSet;
using kiv::geoFileCodes;
using kiv::RuleDataProblem;

namespace {

// Encodes a varint: seven bits per byte, lowest first, with the high bit set while more follow.
// 300 gives 0xAC 0x02. Zero still gives one byte, since the last byte is added after the loop.
std::string uv(std::uint64_t n) {
    std::string out;
    while (n >= 0x80) {
        out += static_cast<char>((n & 0x7F) | 0x80);
        n >>= 7;
    }
    out += static_cast<char>(n);
    return out;
}

std::string deflated(const std::string& body) {
    // compressBound gives the worst-case size to allocate. compress2 then lowers size to what it
    // wrote, and without the resize below the unused zeros would trail the stream.
    uLongf size = compressBound(body.size());
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(body.data()), body.size(), 9);
    out.resize(size);
    return out;
}

// Only the body is compressed. The three letters and the version byte stay plain in front of it,
// so damage to the header can be tested apart from damage to the stream.
std::string ruleSet(const std::string& body, char version = 3) { return std::string("SRS") + version + deflated(body); }

// Takes ints because values such as 0xFF would be a narrowing error in a list of signed chars.
// Zero bytes are kept, where a string built from a plain literal would end at the first one.
std::string bytes(std::initializer_list<int> list) {
    std::string out;
    for (int b : list) out += static_cast<char>(b);
    return out;
}

// A default rule: items, then 0xFF and the invert byte.
std::string defaultRule(const std::string& items) { return std::string(1, '\0') + items + bytes({0xFF, 0}); }
// Layout is the item type, the number of strings, then each string behind its length: strings(3,
// {"ads"}) gives 3, 1, 3 and the letters "ads".
std::string strings(int type, const std::vector<std::string>& values) {
    std::string out(1, static_cast<char>(type));
    out += uv(values.size());
    for (const auto& v : values) out += uv(v.size()) + v;
    return out;
}
// After the type and a version byte comes an eight-byte big-endian count, of which only the last
// byte is filled, so ranges must stay below 256. Each range is a first and a last address, equal
// here, both prefixed with their length of 4.
std::string ipSet(int ranges) {
    std::string out = bytes({6, 1, 0, 0, 0, 0, 0, 0, 0, ranges});
    for (int i = 0; i < ranges; ++i) out += uv(4) + bytes({10, 0, 0, i}) + uv(4) + bytes({10, 0, 0, i});
    return out;
}
// A succinct set with one key "a": leaves {1<<1}, bitmap 0b101 (root: one child, then child: none).
std::string matcher() {
    return bytes({2, 0}) + uv(1) + bytes({0, 0, 0, 0, 0, 0, 0, 2}) + uv(1) + bytes({0, 0, 0, 0, 0, 0, 0, 6}) + uv(1) + "a";
}

// A missing file reads as an empty string. BuiltFiles still fails on it, as an empty rule set is
// malformed and an empty geodata file has no codes.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TEST(RuleData, SingboxRuleSets) {
    const std::string kw = defaultRule(strings(3, {"ads"}));
    const std::string good = ruleSet(uv(1) + kw);
    std::string badChecksum = good;
    // The zlib stream ends with its checksum, so this flips bits there and leaves the compressed
    // rules intact.
    badChecksum.back() ^= 0x55;
    // The 200,000 characters keep the compressed stream long enough for the cuts below; substr(70)
    // would throw on a shorter one. The "corrupt deflate" row keeps the first 6 bytes, four of
    // header and two of zlib header, so that the damage falls on the compressed data.
    const std::string big = ruleSet(uv(1) + defaultRule(strings(4, std::vector<std::string>(50, std::string(4000, 'x')))));
    struct Case {
        const char* name;
        std::string bytes;
        RuleDataProblem want;
    } cases[] = {
        {"keyword rule", good, RuleDataProblem::none},
        {"all item kinds of 1.12", ruleSet(uv(2) + defaultRule(matcher() + ipSet(2) + strings(1, {"tcp"}) +
                                                          bytes({9}) + uv(2) + bytes({0, 80, 1, 187}) +
                                                          bytes({18}) + uv(1) + bytes({1}) + bytes({19, 20})) +
                                          bytes({1, 1}) + uv(2) + kw + kw + bytes({1})),
         RuleDataProblem::none},
        {"version 1", ruleSet(uv(1) + kw, 1), RuleDataProblem::none},
        {"zero rules", ruleSet(uv(0)), RuleDataProblem::none},
        // sing-box stops after the last rule: a broken checksum or trailing bytes go unnoticed.
        {"checksum after the rules", badChecksum, RuleDataProblem::none},
        {"trailing bytes", good + "junk", RuleDataProblem::none},
        {"empty", "", RuleDataProblem::malformed},
        {"magic only", "SRS", RuleDataProblem::malformed},
        {"placeholder text", "SRS kiv stand-in rule set: placeholder\n", RuleDataProblem::malformed},
        {"wrong magic", "XYZ" + good.substr(3), RuleDataProblem::malformed},
        {"version 0", ruleSet(uv(1) + kw, 0), RuleDataProblem::malformed},
        {"version 4 (1.13 only)", ruleSet(uv(1) + kw, 4), RuleDataProblem::malformed},
        {"not zlib", std::string("SRS\3") + "plain text", RuleDataProblem::malformed},
        {"preset dictionary", std::string("SRS\3") + bytes({0x78, 0xbb, 0, 0, 0, 1}), RuleDataProblem::malformed},
        {"truncated stream", big.substr(0, big.size() / 2), RuleDataProblem::malformed},
        {"corrupt deflate", big.substr(0, 6) + std::string(64, '\xff') + big.substr(70), RuleDataProblem::malformed},
        {"empty body", ruleSet(""), RuleDataProblem::malformed},
        {"rule missing", ruleSet(uv(2) + kw), RuleDataProblem::malformed},
        {"huge rule count", ruleSet(uv(1ull << 40)), RuleDataProblem::malformed},
        {"varint overflow", ruleSet(std::string(10, '\xff') + "\1"), RuleDataProblem::malformed},
        {"unknown rule type", ruleSet(uv(1) + bytes({2})), RuleDataProblem::malformed},
        {"unknown item", ruleSet(uv(1) + bytes({0, 0x30, 0xFF, 0})), RuleDataProblem::malformed},
        {"1.13 item", ruleSet(uv(1) + bytes({0, 22}) + uv(0) + bytes({0xFF, 0})), RuleDataProblem::malformed},
        {"no invert byte", ruleSet(uv(1) + bytes({0, 0xFF})), RuleDataProblem::malformed},
        {"lying string count", ruleSet(uv(1) + bytes({0, 3}) + uv(1ull << 62)), RuleDataProblem::malformed},
        {"string cut short", ruleSet(uv(1) + bytes({0, 3}) + uv(1) + uv(10) + "abc"), RuleDataProblem::malformed},
        {"lying word count", ruleSet(uv(1) + bytes({0, 2, 0}) + uv(1ull << 61)), RuleDataProblem::malformed},
        {"ip set version", ruleSet(uv(1) + bytes({0, 6, 2})), RuleDataProblem::malformed},
        {"ip address length", ruleSet(uv(1) + bytes({0, 6, 1, 0, 0, 0, 0, 0, 0, 0, 1}) + uv(3) + "abc" + uv(3) + "abc" +
                                      bytes({0xFF, 0})),
         RuleDataProblem::malformed},
        {"logical mode", ruleSet(uv(1) + bytes({1, 5})), RuleDataProblem::malformed},
        {"deep nesting", [] {
             std::string s = uv(1);
             // Each pass opens a logical rule that announces one child, so 40 levels fit in 121
             // bytes: a tiny input that asks for deep recursion.
             for (int i = 0; i < 40; ++i) s += bytes({1, 0}) + uv(1);
             return ruleSet(s);
         }(),
         RuleDataProblem::malformed},
    };
    for (const auto& c : cases) EXPECT_EQ(checkSingboxRuleSet(c.bytes), c.want) << c.name;
}

TEST(RuleData, DecompressionBombIsBounded) {
    // One keyword of 200 MiB: a rule set that parses, but decompresses past the body bound.
    const std::uint64_t kLen = 200ull << 20;
    // Zero initialisation leaves the allocator fields null, which makes zlib use its default ones.
    z_stream zs{};
    ASSERT_EQ(deflateInit(&zs, 9), Z_OK);
    std::string stream, out(1 << 20, '\0');
    const auto feed = [&](const std::string& in, int flush) {
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        zs.avail_in = static_cast<uInt>(in.size());
        // A full output buffer means deflate may hold more, so it is called again until some room
        // is left. Only the part written, the buffer size less avail_out, is appended.
        do {
            zs.next_out = reinterpret_cast<Bytef*>(out.data());
            zs.avail_out = static_cast<uInt>(out.size());
            deflate(&zs, flush);
            stream.append(out.data(), out.size() - zs.avail_out);
        } while (zs.avail_out == 0);
    };
    // The announced length is true: exactly kLen bytes follow, so the refusal cannot come from a
    // false count.
    feed(uv(1) + bytes({0, 3}) + uv(1) + uv(kLen), Z_NO_FLUSH);
    const std::string zeros(1 << 20, '\0');
    // Feeds the same 1 MiB block 200 times, so the full keyword never exists in memory here and
    // only its small compressed form is kept.
    for (std::uint64_t i = 0; i < (kLen >> 20); ++i) feed(zeros, Z_NO_FLUSH);
    feed(bytes({0xFF, 0}), Z_FINISH);
    deflateEnd(&zs);
    EXPECT_EQ(checkSingboxRuleSet("SRS\3" + stream), RuleDataProblem::malformed);
}

TEST(RuleData, GeoFileCodes) {
    // The byte 0x0a is the protobuf tag of field 1 with a length. It opens both an entry in the
    // list and the code inside an entry, so the two lambdas write the same form at different
    // levels: code("RU") is 0x0a, 2, "RU".
    const auto entry = [](const std::string& body) { return "\x0a" + uv(body.size()) + body; };
    const auto code = [](const std::string& c) { return "\x0a" + uv(c.size()) + c; };
    // The inner length 8 covers six bytes of address field and two of prefix field. In the next
    // line, 5 covers two and three.
    const std::string cidr = bytes({0x12, 8, 0x0a, 4, 10, 0, 0, 0, 0x10, 8});
    const std::string domain = bytes({0x12, 5, 0x08, 2, 0x12, 1, 'a'});
    using Codes = std::optional<std::set<std::string>>;
    // A list without entries is valid and gives an empty set, while nullopt means the bytes were
    // rejected. The "truncated" row keeps 8 of the 16 bytes of its entry.
    struct Case {
        const char* name;
        std::string bytes;
        Codes want;
    } cases[] = {
        {"two codes", entry(code("RU") + cidr) + entry(code("PRIVATE") + cidr), Codes({"PRIVATE", "RU"})},
        {"geosite entry", entry(code("CATEGORY-ADS-ALL") + domain), Codes({"CATEGORY-ADS-ALL"})},
        {"stored case kept", entry(code("ru")), Codes({"ru"})},
        {"empty list", "", Codes(std::set<std::string>{})},
        {"placeholder text", "kiv stand-in geodata: placeholder for geoip.dat\n", std::nullopt},
        {"truncated", entry(code("RU") + cidr).substr(0, 8), std::nullopt},
        {"zero body length", bytes({0x0a, 0}), std::nullopt},
        {"length overflow", "\x0a" + std::string(10, '\xff'), std::nullopt},
        {"code not first", entry(bytes({0x18, 1}) + code("RU")), std::nullopt},
        {"code past the body", entry(bytes({0x0a, 9}) + "RU"), std::nullopt},
        {"bad nested message", entry(code("RU") + bytes({0x12, 2, 0x0a, 9})), std::nullopt},
        {"group wire type", entry(code("RU") + bytes({0x1b})), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(geoFileCodes(c.bytes), c.want) << c.name;
}

#ifdef KIV_ENGINE_DATA_DIR
// The files the build generates from client/assets/rules pass the client's checks.
TEST(RuleData, BuiltFiles) {
    const std::string dir = KIV_ENGINE_DATA_DIR;
    for (const char* name : {"geoip-ru.srs", "geosite-category-ru.srs", "geosite-ads.srs"})
        EXPECT_EQ(checkSingboxRuleSet(readFile(dir + "/" + name)), RuleDataProblem::none) << name;
    // The extra parentheses are needed because the preprocessor would take the comma between the
    // braces as one between macro arguments. The sets are compared whole, so an additional code in
    // a file fails as well as a missing one.
    EXPECT_EQ(geoFileCodes(readFile(dir + "/geoip.dat")), (std::set<std::string>{"PRIVATE", "RU"}));
    EXPECT_EQ(geoFileCodes(readFile(dir + "/geosite.dat")), (std::set<std::string>{"CATEGORY-ADS-ALL", "CATEGORY-RU"}));
}
#endif
