// In-process tests of the guard's text rules (requests, UTF-8, addresses, engine paths) and of
// the persistent and boot-time filter set, as tables.
#include <atomic>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "guard_core.h"
#include "guard_test_util.h"
#include "platform/posix/posix_common.h"

using namespace guardtest;
using namespace kiv::guard;

namespace {

// Checks the guard's text functions and its fixed filter set against tables of inputs and expected
// results, without starting a service. The text tests pass each row to the function under test and
// label a failure with the input or the row's name, so one bad row does not hide the next. The
// filter set is checked twice: first its numbering and the symmetry of its two IPv6 layers, then
// every field, with describe() turning conditions into text that is compared with hand-written
// rows. The tests share no state and can run in any order.
TEST(GuardText, SplitRequest) {
  using V = std::vector<std::string_view>;
  // A single tab at the end closes the last word and starts no new one, while leading and inner
  // tabs keep their empty words. So "a\t\t" gives "a" and one empty word, not two, and the empty
  // request gives no words at all.
  struct Case {
    std::string in;
    V words;
  } cases[] = {
      {"", {}},           {"status", {"status"}},        {"status\t", {"status"}},
      {"\t", {""}},       {"a\t\tb", {"a", "", "b"}},    {"\ta", {"", "a"}},
      {"a\t\t", {"a", ""}}, {"a\tb\tc", {"a", "b", "c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitRequest(c.in), c.words) << c.in;
}

// The refused rows cover a lead byte without its continuation, overlong forms, a surrogate, a code
// point above U+10FFFF, a stray continuation byte and a sequence cut off after valid text.
TEST(GuardText, Utf8Validation) {
  struct Case {
    std::string in;
    bool ok;
  } cases[] = {
      {"plain", true},          {"\xc3\xa4", true},        {"\xe2\x82\xac", true},  {"\xf0\x9f\x98\x80", true},
      {"\xc3", false},          {"\xc0\x80", false},       {"\xe0\x80\xaf", false}, {"\xed\xbf\xbf", false},
      {"\xf4\x90\x80\x80", false}, {"\x80", false},        {"\xff", false},         {"a\xf0\x9f\x98", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidUtf8(c.in), c.ok) << c.in;
}

// Both parsers see every input, so a row also shows that a literal of one family is refused by the
// other. An embedded IPv4 tail counts as IPv6 only, and "::" may stand for a single group, as in
// "1:2:3:4:5:6:7::".
TEST(GuardText, AddressLiterals) {
  struct Case {
    std::string in;
    bool v4, v6;
  } cases[] = {
      {"203.0.113.7", true, false}, {"0.0.0.0", true, false},  {"256.1.1.1", false, false},
      {"1.2.3", false, false},      {"01.2.3.4", false, false}, {"1.2.3.4.", false, false},
      {"::", false, true},          {"::1", false, true},       {"2001:db8::7", false, true},
      {"fe80::1:2:3:4:5", false, true}, {"1:2:3:4:5:6:7:8", false, true}, {"1:2:3:4:5:6:7:8:9", false, false},
      {"::ffff:1.2.3.4", false, true},  {"1::2::3", false, false}, {"[::1]", false, false},
      {"fe80::1%4", false, false},  {"vpn.example.com", false, false}, {"1:2:3:4:5:6:7::", false, true},
      {":1::", false, false},       {"12345::", false, false},  {"", false, false},
  };
  for (const auto& c : cases) {
    // The loop checks only the return values and never reads these outputs, which start without a
    // value. The bytes stored are checked after it.
    std::uint32_t v4;
    std::uint8_t v6[16];
    EXPECT_EQ(parseIpv4(c.in, v4), c.v4) << c.in;
    EXPECT_EQ(parseIpv6(c.in, v6), c.v6) << c.in;
  }
  std::uint32_t v4 = 0;
  ASSERT_TRUE(parseIpv4("203.0.113.7", v4));
  // The first octet lands in the highest byte: 203 is 0xCB, 0 is 0x00, 113 is 0x71 and 7 is 0x07.
  EXPECT_EQ(v4, 0xCB007107u);  // host byte order
  std::uint8_t v6[16];
  ASSERT_TRUE(parseIpv6("2001:db8::7", v6));
  // The bytes stay in network order: the groups 2001 and db8 fill bytes 0 to 3, "::" fills bytes 4
  // to 13, and the last group puts 7 in byte 15.
  const std::uint8_t want[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
  EXPECT_EQ(0, std::memcmp(v6, want, 16));
}

TEST(GuardText, FilterSetOrder) {
  auto set = persistentFilterSet();
  // This has to be an ASSERT: the loop over the repeated filters reads up to set[31], which a
  // shorter set would not have.
  ASSERT_EQ(set.size(), 36u);
  // A filter's number is its position plus 100, so inserting or moving an entry fails here. The
  // index arithmetic below rests on this.
  for (std::size_t i = 0; i < set.size(); ++i) EXPECT_EQ(set[i].number, 100 + i);
  // 124-131 repeat 112-119 on the IPv6 accept layer.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(set[24 + i].layer, 3);
    // With i = 2 this compares filters 126 and 114, which both hold ICMPv6 type 134. Condition 1
    // is the type and condition 2 the remote prefix, whose length alternates between 10 and 16.
    EXPECT_EQ(set[24 + i].conditions[1].number, set[12 + i].conditions[1].number);
    EXPECT_EQ(set[24 + i].conditions[2].prefixLength, set[12 + i].conditions[2].prefixLength);
  }
}

TEST(GuardText, EnginePathBesideTheGuard) {
  // Case is ignored as the platforms' comparison does it; this one folds ASCII only.
  auto equal = [](std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    // The sizes must be compared first: std::equal takes its length from a alone and would read
    // past the end of a shorter b.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
             return lower(x) == lower(y);
           });
  };
  const std::string win = "C:\\Program Files\\Kiv\\kiv-guard.exe";
  // The rules are passed in, so Windows and POSIX rows run in the same build. An accepted path
  // keeps the requester's letter case and changes only its separators. The folder is compared as
  // text, so "x/../sing-box.exe" is refused although it would resolve to the right place.
  struct Case {
    const char* name;
    PathRules rules;
    std::string module, requested, stored;  // stored empty: refused
  } cases[] = {
      {"backslashes", kWindowsPathRules, win, "C:\\Program Files\\Kiv\\sing-box.exe", "C:\\Program Files\\Kiv\\sing-box.exe"},
      {"forward slashes", kWindowsPathRules, win, "C:/Program Files/Kiv/sing-box.exe", "C:\\Program Files\\Kiv\\sing-box.exe"},
      {"mixed, xray", kWindowsPathRules, win, "C:\\Program Files/Kiv\\xray.exe", "C:\\Program Files\\Kiv\\xray.exe"},
      {"other case", kWindowsPathRules, win, "c:/PROGRAM FILES/kiv/SING-BOX.EXE", "c:\\PROGRAM FILES\\kiv\\SING-BOX.EXE"},
      {"module spelled with slashes", kWindowsPathRules, "C:/Kiv/kiv-guard.exe", "C:\\Kiv\\xray.exe", "C:\\Kiv\\xray.exe"},
      {"no suffix", kWindowsPathRules, win, "C:/Program Files/Kiv/sing-box", ""},
      {"another folder", kWindowsPathRules, win, "C:/Program Files/Other/sing-box.exe", ""},
      {"sub folder", kWindowsPathRules, win, "C:/Program Files/Kiv/bin/sing-box.exe", ""},
      {"dot-dot is not resolved", kWindowsPathRules, win, "C:/Program Files/Kiv/x/../sing-box.exe", ""},
      {"doubled separator", kWindowsPathRules, win, "C:/Program Files/Kiv//sing-box.exe", ""},
      {"trailing separator", kWindowsPathRules, win, "C:/Program Files/Kiv/sing-box.exe/", ""},
      {"the guard itself", kWindowsPathRules, win, "C:/Program Files/Kiv/kiv-guard.exe", ""},
      {"empty", kWindowsPathRules, win, "", ""},
      {"module without a folder", kWindowsPathRules, "kiv-guard.exe", "sing-box.exe", ""},
      {"posix", kPosixPathRules, "/opt/kiv/kiv-guard", "/opt/kiv/sing-box", "/opt/kiv/sing-box"},
      {"posix xray", kPosixPathRules, "/opt/kiv/kiv-guard", "/opt/kiv/xray", "/opt/kiv/xray"},
      {"posix keeps backslashes", kPosixPathRules, "/opt/kiv/kiv-guard", "/opt/kiv\\sing-box", ""},
      {"posix has no suffix", kPosixPathRules, "/opt/kiv/kiv-guard", "/opt/kiv/sing-box.exe", ""},
      {"posix, Windows-style module", kPosixPathRules, "C:\\Kiv\\kiv-guard", "C:\\Kiv\\sing-box", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trustedEnginePath(c.requested, c.module, c.rules, equal), c.stored) << c.name;
}

// Every filter of the persistent and boot-time set, written out from the filter set's
// description: a wrong layer, weight, port, protocol or prefix fails here.
std::string describe(const FilterCondition& c) {
  // Indexed by the numeric value of c.field, so the order must match the enumerators. A field
  // added there needs a name here, or the lookup runs past the seven entries.
  static const char* fields[] = {"FLAGS", "IP_PROTOCOL", "IP_LOCAL_PORT", "IP_REMOTE_PORT", "IP_REMOTE_ADDRESS",
                                 "ALE_APP_ID", "IP_LOCAL_INTERFACE"};
  std::string s = fields[static_cast<int>(c.field)];
  s += c.flagsAllSet ? " all-set " : " = ";
  using V = FilterCondition::Value;
  switch (c.type) {
    case V::U8: return s + "u8 " + std::to_string(c.number);
    case V::U16: return s + "u16 " + std::to_string(c.number);
    case V::U32: return s + "u32 " + std::to_string(c.number);
    case V::U64: return s + "u64 " + std::to_string(c.number);
    // Both types print their 16 bytes the same way; only the masked one gets a prefix length at
    // the end.
    case V::V6Mask:
    case V::Bytes16: {
      s += c.type == V::V6Mask ? "v6mask " : "bytes16 ";
      char buf[8];
      for (int i = 0; i < 16; i += 2) {
        // Two bytes form one group, high byte first: 0xfe and 0x80 print as "fe80". Zero groups
        // are written out, never shortened to "::", so the expected strings must spell them out
        // too. A colon, four digits and the terminator need 6 of the 8 bytes.
        std::snprintf(buf, sizeof buf, "%s%x", i ? ":" : "", (c.bytes16[i] << 8) | c.bytes16[i + 1]);
        s += buf;
      }
      return c.type == V::V6Mask ? s + "/" + std::to_string(c.prefixLength) : s;
    }
    case V::Blob: return s + "blob " + std::string(c.blob.begin(), c.blob.end());
  }
  return s;
}

TEST(GuardFilters, PersistentAndBootTimeSet) {
  const std::string loopback = "FLAGS all-set u32 1";
  const std::string udp = "IP_PROTOCOL = u8 17", icmp6 = "IP_PROTOCOL = u8 58";
  // The ICMPv6 rows use this helper as well: for them the local port field carries the message
  // type, so local(133) means type 133, not a port.
  auto local = [](int p) { return "IP_LOCAL_PORT = u16 " + std::to_string(p); };
  auto remote = [](int p) { return "IP_REMOTE_PORT = u16 " + std::to_string(p); };
  const std::string linkLocal = "IP_REMOTE_ADDRESS = v6mask fe80:0:0:0:0:0:0:0/10";
  const std::string allNodes = "IP_REMOTE_ADDRESS = v6mask ff02:0:0:0:0:0:0:0/16";
  const FilterKind P = FilterKind::Persistent, B = FilterKind::BootTime;
  // Conditions are kept as text and compared in order, so each string must match the output of
  // describe() to the space, and a filter that lists the remote port before the local one fails.
  struct Row {
    std::uint32_t number;
    int layer;
    FilterKind kind;
    bool permit;
    std::uint64_t weight;
    std::vector<std::string> conditions;
  };
  // Each of the eight layers has one block of weight 1 without conditions, and its permits weigh
  // 100, so they outrank that block. Layers 0 to 3 are persistent and 4 to 7 boot-time, for blocks
  // and permits alike.
  const std::vector<Row> want = {
      // Blocks: connect and accept layers persistent, IP packet layers at boot time.
      {100, 0, P, false, 1, {}},
      {101, 1, P, false, 1, {}},
      {102, 2, P, false, 1, {}},
      {103, 3, P, false, 1, {}},
      {104, 4, B, false, 1, {}},
      {105, 5, B, false, 1, {}},
      {106, 6, B, false, 1, {}},
      {107, 7, B, false, 1, {}},
      // IPv4 connect: loopback, DHCP client 68 -> server 67.
      {108, 0, P, true, 100, {loopback}},
      {109, 0, P, true, 100, {udp, local(68), remote(67)}},
      // IPv6 connect: loopback, DHCPv6 client 546 -> server 547, neighbour discovery 133-136.
      {110, 1, P, true, 100, {loopback}},
      {111, 1, P, true, 100, {udp, local(546), remote(547)}},
      {112, 1, P, true, 100, {icmp6, local(133), linkLocal}},
      {113, 1, P, true, 100, {icmp6, local(133), allNodes}},
      {114, 1, P, true, 100, {icmp6, local(134), linkLocal}},
      {115, 1, P, true, 100, {icmp6, local(134), allNodes}},
      {116, 1, P, true, 100, {icmp6, local(135), linkLocal}},
      {117, 1, P, true, 100, {icmp6, local(135), allNodes}},
      {118, 1, P, true, 100, {icmp6, local(136), linkLocal}},
      {119, 1, P, true, 100, {icmp6, local(136), allNodes}},
      // IPv4 accept.
      {120, 2, P, true, 100, {loopback}},
      {121, 2, P, true, 100, {udp, local(68), remote(67)}},
      // IPv6 accept.
      {122, 3, P, true, 100, {loopback}},
      {123, 3, P, true, 100, {udp, local(546), remote(547)}},
      {124, 3, P, true, 100, {icmp6, local(133), linkLocal}},
      {125, 3, P, true, 100, {icmp6, local(133), allNodes}},
      {126, 3, P, true, 100, {icmp6, local(134), linkLocal}},
      {127, 3, P, true, 100, {icmp6, local(134), allNodes}},
      {128, 3, P, true, 100, {icmp6, local(135), linkLocal}},
      {129, 3, P, true, 100, {icmp6, local(135), allNodes}},
      {130, 3, P, true, 100, {icmp6, local(136), linkLocal}},
      {131, 3, P, true, 100, {icmp6, local(136), allNodes}},
      // IP packet layers at boot time: loopback only.
      {132, 4, B, true, 100, {loopback}},
      {133, 5, B, true, 100, {loopback}},
      {134, 6, B, true, 100, {loopback}},
      {135, 7, B, true, 100, {loopback}},
  };
  const auto got = persistentFilterSet();
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const Row& w = want[i];
    const FilterSpec& g = got[i];
    // The checks below carry no message of their own; this trace names the filter in each failure
    // and ends with the iteration.
    SCOPED_TRACE("filter " + std::to_string(w.number));
    EXPECT_EQ(g.number, w.number);
    EXPECT_EQ(g.layer, w.layer);
    EXPECT_EQ(g.kind, w.kind);
    EXPECT_EQ(g.permit, w.permit);
    EXPECT_EQ(g.weight, w.weight);
    std::vector<std::string> conditions;
    for (const auto& c : g.conditions) conditions.push_back(describe(c));
    EXPECT_EQ(conditions, w.conditions);
  }
}

}  // namespace
