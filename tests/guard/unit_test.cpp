// In-process tests of the guard logic over the POSIX stand-in: text rules, the dispatcher,
// the health back-off with an injected clock, the monitor and the network watch.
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

TEST(GuardText, SplitRequest) {
  using V = std::vector<std::string_view>;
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
    std::uint32_t v4;
    std::uint8_t v6[16];
    EXPECT_EQ(parseIpv4(c.in, v4), c.v4) << c.in;
    EXPECT_EQ(parseIpv6(c.in, v6), c.v6) << c.in;
  }
  std::uint32_t v4 = 0;
  ASSERT_TRUE(parseIpv4("203.0.113.7", v4));
  EXPECT_EQ(v4, 0xCB007107u);  // host byte order
  std::uint8_t v6[16];
  ASSERT_TRUE(parseIpv6("2001:db8::7", v6));
  const std::uint8_t want[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
  EXPECT_EQ(0, std::memcmp(v6, want, 16));
}

TEST(GuardText, FilterSetOrder) {
  auto set = persistentFilterSet();
  ASSERT_EQ(set.size(), 36u);
  for (std::size_t i = 0; i < set.size(); ++i) EXPECT_EQ(set[i].number, 100 + i);
  // 124-131 repeat 112-119 on the IPv6 accept layer.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(set[24 + i].layer, 3);
    EXPECT_EQ(set[24 + i].conditions[1].number, set[12 + i].conditions[1].number);
    EXPECT_EQ(set[24 + i].conditions[2].prefixLength, set[12 + i].conditions[2].prefixLength);
  }
}

TEST(GuardText, EnginePathBesideTheGuard) {
  // Case is ignored as the platforms' comparison does it; this one folds ASCII only.
  auto equal = [](std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
             return lower(x) == lower(y);
           });
  };
  const std::string win = "C:\\Program Files\\Kiv\\kiv-guard.exe";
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
    case V::V6Mask:
    case V::Bytes16: {
      s += c.type == V::V6Mask ? "v6mask " : "bytes16 ";
      char buf[8];
      for (int i = 0; i < 16; i += 2) {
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
  auto local = [](int p) { return "IP_LOCAL_PORT = u16 " + std::to_string(p); };
  auto remote = [](int p) { return "IP_REMOTE_PORT = u16 " + std::to_string(p); };
  const std::string linkLocal = "IP_REMOTE_ADDRESS = v6mask fe80:0:0:0:0:0:0:0/10";
  const std::string allNodes = "IP_REMOTE_ADDRESS = v6mask ff02:0:0:0:0:0:0:0/16";
  const FilterKind P = FilterKind::Persistent, B = FilterKind::BootTime;
  struct Row {
    std::uint32_t number;
    int layer;
    FilterKind kind;
    bool permit;
    std::uint64_t weight;
    std::vector<std::string> conditions;
  };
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

// A guard core over a fresh state directory, with its engine stand-in beside a fake guard path.
class CoreWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KIV_GUARD_ROOT", root.c_str(), 1);
    copyExecutable("/bin/sleep", engine);
    platform = createPlatform();
    core = std::make_unique<GuardCore>(*platform);
    core->modulePath = [this](std::string& out) {
      out = folder + "/kiv-guard";
      return Error{0};
    };
    core->clock = [this] { return now; };
  }
  void TearDown() override {
    core.reset();
    platform.reset();
    for (pid_t p : children) killAndReap(p);
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::remove_all(folder, ec);
  }
  json req(const std::string& line) { return json::parse(core->handleMessage(line)); }
  void arm() {
    ASSERT_EQ(req("enable")["error"], 0);
    ASSERT_EQ(req("prepare\t" + engine + "\t203.0.113.7\t443\t9\t" + kToken)["error"], 0);
    pid_t p = spawn({engine, "30"});
    children.push_back(p);
    ASSERT_EQ(req("attach\t" + std::to_string(p) + "\tKiv B2B")["error"], 0);
  }
  void interfaces(std::uint32_t tunnelType, bool ethernetUp = true) {
    writeAtomic(root + "/interfaces.json",
                json::array({{{"alias", "Kiv B2B"}, {"luid", 77}, {"type", tunnelType}, {"up", true}},
                             {{"alias", "Ethernet"}, {"luid", 5}, {"type", 6}, {"up", ethernetUp}},
                             {{"alias", "Loopback"}, {"luid", 1}, {"type", 24}, {"up", true}}})
                    .dump());
  }

  std::string root = makeTempDir("unit");
  std::string folder = makeTempDir("unitbin");
  std::string engine = folder + "/sing-box";
  std::unique_ptr<Platform> platform;
  std::unique_ptr<GuardCore> core;
  std::uint64_t now = 1000000;
  std::vector<pid_t> children;
};

class ScriptedProber : public Prober {
 public:
  std::function<bool()> next;
  int resets = 0;
  bool probe(std::uint64_t, std::uint16_t, const std::string&) override { return next(); }
  void reset() override { ++resets; }
  void cancel() override {}
};

TEST_F(CoreWorld, DispatchSequence) {
  const char* off = R"({"enabled":false,"enforced":false,"blocked":true,"paused":true,"error":0,"nativeError":0})";
  const char* on = R"({"enabled":true,"enforced":true,"blocked":true,"paused":true,"error":0,"nativeError":0})";
  struct Step {
    std::string line, reply;
  } steps[] = {
      {"status", off},
      {"", R"({"error":87})"},
      {"\xff", R"({"error":87})"},
      {"attach\t1\tKiv B2B", R"({"enabled":false,"enforced":false,"blocked":true,"paused":true,"error":87,"nativeError":87})"},
      {"status", R"({"enabled":false,"enforced":false,"blocked":true,"paused":true,"error":0,"nativeError":87})"},
      {"enable", on},
      {"enable", on},
      {"Enable", R"({"enabled":true,"enforced":true,"blocked":true,"paused":true,"error":87,"nativeError":87})"},
      {"pause", on},
      {"disable", off},
      {"disable", off},
  };
  for (const auto& s : steps) EXPECT_EQ(core->handleMessage(s.line), s.reply) << s.line;
}

TEST_F(CoreWorld, HealthBackoffFollowsTheSchedule) {
  arm();
  ScriptedProber prober;
  GuardCore::HealthTiming timing;
  prober.next = [] { return false; };
  std::vector<std::uint32_t> waits;
  for (int i = 0; i < 7; ++i) waits.push_back(core->healthStep(prober, timing));
  EXPECT_EQ(waits, (std::vector<std::uint32_t>{2000, 4000, 8000, 16000, 30000, 30000, 30000}));

  // Success sets the deadline from the probe's start and resets the back-off.
  prober.next = [&] {
    now += 300;  // the probe takes a while; the deadline counts from its start
    return true;
  };
  std::uint64_t start = now;
  EXPECT_EQ(core->healthStep(prober, timing), 2000u);
  {
    std::lock_guard lk(core->mutex());
    EXPECT_EQ(core->state().forwardingDeadline, start + 4800);
  }
  prober.next = [] { return false; };
  EXPECT_EQ(core->healthStep(prober, timing), 2000u);

  // Not armed: handles forgotten, back-off reset, short wait.
  req("pause");
  EXPECT_EQ(core->healthStep(prober, timing), 100u);
  EXPECT_GE(prober.resets, 1);
  EXPECT_EQ(timing.backoff, 2000u);
}

TEST_F(CoreWorld, PauseDuringProbeVoidsItsResult) {
  arm();
  ScriptedProber prober;
  GuardCore::HealthTiming timing;
  prober.next = [] { return false; };
  core->healthStep(prober, timing);  // back-off now 4000
  for (bool outcome : {true, false}) {
    if (!outcome) {  // armed again for the second round
      ASSERT_EQ(req("prepare\t" + engine + "\t203.0.113.7\t443\t9\t" + kToken)["error"], 0);
      ASSERT_EQ(req("attach\t" + std::to_string(children.back()) + "\tKiv B2B")["error"], 0);
    }
    prober.next = [&, outcome] {
      EXPECT_EQ(req("pause")["paused"], true);
      return outcome;
    };
    EXPECT_EQ(core->healthStep(prober, timing), 100u);
    EXPECT_EQ(timing.backoff, 4000u);
    std::lock_guard lk(core->mutex());
    EXPECT_EQ(core->state().forwardingDeadline, 0u);
    EXPECT_TRUE(core->state().paused);
  }
}

TEST_F(CoreWorld, MonitorForwardsOnlyWithinTheDeadline) {
  interfaces(kIfTypeTunnel);
  arm();
  ScriptedProber prober;
  GuardCore::HealthTiming timing;
  prober.next = [] { return true; };
  core->monitorTick();
  EXPECT_FALSE(liveNumbers(root).count(2000));
  core->healthStep(prober, timing);
  core->monitorTick();
  EXPECT_EQ(liveNumbers(root), [] {
    auto s = range(100, 135);
    s.insert(1000);
    for (unsigned n = 2000; n <= 2007; ++n) s.insert(n);
    return s;
  }());
  for (const auto& f : liveFilters(root)) {
    unsigned n = f["number"];
    if (n < 2000) continue;
    EXPECT_EQ(f["layer"], (n - 2000) / 2);
    EXPECT_EQ(f["weight"], 200);
    EXPECT_EQ(f["conditions"][0]["field"], n % 2 ? "local-interface" : "app-id");
    EXPECT_EQ(f["conditions"][0]["value"], n % 2 ? json(77) : json(engine));
  }
  // A second tick leaves the permits alone and writes nothing.
  struct stat before{}, after{};
  ::stat((root + "/filters.json").c_str(), &before);
  core->monitorTick();
  {
    std::lock_guard lk(core->mutex());
    EXPECT_EQ(core->installForwarding(77), 0u);
  }
  ::stat((root + "/filters.json").c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_TRUE(json::parse(core->handleMessage("status"))["blocked"] == false);

  now += 4800;  // deadline passed
  core->monitorTick();
  EXPECT_FALSE(liveNumbers(root).count(2000));
  EXPECT_TRUE(liveNumbers(root).count(1000));  // the server permit stays
}

TEST_F(CoreWorld, MonitorErrorsAreLoggedOncePerCode) {
  struct Case {
    std::uint32_t type;
    bool up;
    Error code;
  } cases[] = {{6, true, 13}, {kIfTypePropVirtual, false, 21}};
  for (const auto& c : cases) {
    writeAtomic(root + "/interfaces.json",
                json::array({{{"alias", "Kiv B2B"}, {"luid", 77}, {"type", c.type}, {"up", c.up}}}).dump());
    fs::remove(root + "/events.log");
    arm();
    ScriptedProber prober;
    GuardCore::HealthTiming timing;
    prober.next = [] { return true; };
    for (int i = 0; i < 3; ++i) {
      core->healthStep(prober, timing);
      core->monitorTick();
    }
    EXPECT_FALSE(liveNumbers(root).count(2000)) << c.code;
    std::string log = readText(root + "/events.log");
    EXPECT_EQ(log, std::to_string(c.code) + "\tKiv B2B protection error " + std::to_string(c.code) + "\n");
    EXPECT_EQ(json::parse(core->handleMessage("status"))["nativeError"], c.code);
  }
}

// A change of another interface (a Wi-Fi roam, a sleep and resume, another adapter's route)
// cannot touch the forwarding permits, which name the tunnel and the engine: forwarding stays
// while the tunnel's own probe, made after the change, still passes. The changes come from the
// stand-in's notifications.
TEST_F(CoreWorld, NetworkChangesKeepForwardingWhileTheTunnelProbePasses) {
  interfaces(kIfTypePropVirtual);
  arm();
  ScriptedProber prober;
  GuardCore::HealthTiming timing;
  prober.next = [] { return true; };
  auto forwarding = [&] { return liveNumbers(root).count(2000) == 1; };
  core->healthStep(prober, timing);
  core->monitorTick();
  ASSERT_TRUE(forwarding());

  std::atomic<int> seen{0};
  ASSERT_EQ(platform->interfaces->watchInterfaces([&](std::uint64_t luid) {
    core->onNetworkChange(luid);
    ++seen;
  }),
            0u);
  core->onNetworkChange(77);  // the tunnel itself
  core->onNetworkChange(1);   // loopback
  EXPECT_TRUE(forwarding());
  int gaps = 0;
  for (int i = 0; i < 100; ++i) {
    interfaces(kIfTypePropVirtual, i % 2 == 1);  // Ethernet goes down and comes back
    ASSERT_TRUE(waitUntil([&] { return seen.load() == i + 1; }, 5000)) << i;
    now += 50;
    core->monitorTick();
    if (!forwarding()) ++gaps;
    // The health thread's probe after the change, then the monitor's next tick.
    core->healthStep(prober, timing);
    now += 50;
    core->monitorTick();
    if (!forwarding()) ++gaps;
  }
  platform->interfaces->unwatchInterfaces();
  std::printf("forwarding gaps per 100 changes: %d\n", gaps);
  EXPECT_EQ(gaps, 0);

  // A probe during which the network changed proves nothing about the new path: forwarding
  // ends at the change's grace unless a later probe passes.
  prober.next = [&] {
    core->onNetworkChange(5);
    return true;
  };
  core->healthStep(prober, timing);
  prober.next = [] { return true; };
  now += 3001;
  core->monitorTick();
  EXPECT_FALSE(forwarding()) << "a probe overlapping the change kept forwarding";
  core->healthStep(prober, timing);
  core->monitorTick();
  EXPECT_TRUE(forwarding());

  // A change after which the probe fails drops forwarding at once.
  core->onNetworkChange(5);
  prober.next = [] { return false; };
  core->healthStep(prober, timing);
  core->monitorTick();
  EXPECT_FALSE(forwarding());
}

TEST_F(CoreWorld, EngineExitDropsForwarding) {
  interfaces(kIfTypeTunnel);
  arm();
  ScriptedProber prober;
  GuardCore::HealthTiming timing;
  prober.next = [] { return true; };
  core->healthStep(prober, timing);
  core->monitorTick();
  ASSERT_TRUE(liveNumbers(root).count(2000));
  killAndReap(children.back());
  core->monitorTick();
  EXPECT_FALSE(liveNumbers(root).count(2000));
}

// The stand-in's filter engine answers for boot-time filters as a running Windows filter
// engine does: a key reaches neither their lookup nor their delete; only an enumeration whose
// flags ask for boot-time objects lists them, and their id deletes them.
TEST_F(CoreWorld, BootTimeFiltersOnlyThroughTheBootTimeEnumeration) {
  FilterEngine& engine = *platform->filters;
  {
    std::lock_guard lk(core->mutex());
    ASSERT_EQ(core->openFilters(), 0u);
    ASSERT_EQ(core->enableFilters(), 0u);
  }
  EngineHandle h = 0;
  ASSERT_EQ(engine.open(false, h), 0u);
  FilterInfo info;
  EXPECT_EQ(engine.getFilter(h, 100, info), 0u);
  EXPECT_EQ(engine.getFilter(h, 104, info), err::kFwpFilterNotFound);
  EXPECT_EQ(engine.deleteFilter(h, 104), err::kFwpFilterNotFound);
  EXPECT_TRUE(liveNumbers(root).count(104)) << "a delete by key left it in force";

  using namespace enum_flags;
  auto numbers = [&](std::uint32_t flags, Error& e) {
    std::vector<FilterEntry> out;
    e = engine.enumFilters(h, flags, out);
    std::set<unsigned> n;
    for (const auto& f : out) n.insert(f.number);
    return n;
  };
  const std::set<unsigned> bootTime{104, 105, 106, 107, 132, 133, 134, 135};
  struct Case {
    std::uint32_t flags;
    Error error;
    std::set<unsigned> numbers;
  } cases[] = {
      {0, 0, {}},                          // the packet layers hold only boot-time filters of ours
      {kBestTerminatingMatch, 0, {}},      // the value once taken for a boot-time flag
      {kSorted, 0, {}},
      {kBootTimeOnly, 0, bootTime},
      {kIncludeBootTime, 0, bootTime},
      {kIncludeBootTime | kSorted, 0, bootTime},
      {kBootTimeOnly | kIncludeBootTime, err::kInvalidParameter, {}},
      {0x20, err::kInvalidParameter, {}},
      {0x80000004u, err::kInvalidParameter, {}},
  };
  for (const auto& c : cases) {
    Error e = 0;
    EXPECT_EQ(numbers(c.flags, e), c.numbers) << std::hex << c.flags;
    EXPECT_EQ(e, c.error) << std::hex << c.flags;
  }

  std::vector<FilterEntry> listed;
  ASSERT_EQ(engine.enumFilters(h, kBootTimeOnly, listed), 0u);
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(engine.deleteFilterById(h, listed.front().id), 0u);
  EXPECT_EQ(engine.deleteFilterById(h, listed.front().id), err::kFwpFilterNotFound);
  EXPECT_FALSE(liveNumbers(root).count(listed.front().number));
  engine.close(h);

  // The core's removal goes through that enumeration: nothing is left.
  std::lock_guard lk(core->mutex());
  EXPECT_EQ(core->removeAllFilters(), 0u);
  EXPECT_TRUE(liveNumbers(root).empty());
}

}  // namespace

// ---- the stand-in's state folder ---------------------------------------------------------------

// A state file is written to a new temporary file that no link can stand in for, then renamed:
// a link planted at the temporary name (or a stale file there) never takes the data.
TEST(GuardStandInState, AtomicWritesNeverFollowALink) {
  const std::string dir = makeTempDir("state");
  const std::string victim = dir + "/victim";
  writeAtomic(victim, "root's own file\n");
  const std::string path = dir + "/service.json";
  const std::string tmp = path + ".tmp." + std::to_string(getpid()) + "." +
                          std::to_string(static_cast<unsigned long>(std::hash<std::thread::id>{}(std::this_thread::get_id())));
  ASSERT_EQ(::symlink(victim.c_str(), tmp.c_str()), 0);
  ASSERT_TRUE(kiv::guard::posix::writeFileAtomic(path, "{\"state\": 1}"));
  EXPECT_EQ(readText(victim), "root's own file\n");
  EXPECT_EQ(readText(path), "{\"state\": 1}");
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The state file itself as a link: replaced, not written through.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
  ASSERT_TRUE(kiv::guard::posix::writeFileAtomic(path, "{\"state\": 2}"));
  EXPECT_EQ(readText(victim), "root's own file\n");
  fs::remove_all(dir);
}

// A state folder that cannot be made, or is a link, is said and nothing runs.
TEST(GuardStandInState, AFolderThatCannotBeMadeIsReported) {
  const std::string dir = makeTempDir("nofolder");
  const char* before = std::getenv("KIV_GUARD_ROOT");
  const std::string saved = before ? before : "";
  const std::string missingParent = dir + "/missing/state";
  const std::string linked = dir + "/linked";
  ASSERT_EQ(::symlink("/etc", linked.c_str()), 0);
  for (const std::string& root : {missingParent, linked}) {
    SCOPED_TRACE(root);
    ::setenv("KIV_GUARD_ROOT", root.c_str(), 1);
    const RunResult r = run({KIV_GUARD_EXE, "status"});
    EXPECT_NE(r.rc, 0);
    EXPECT_NE(r.err.find("state folder " + root), std::string::npos) << r.err;
  }
  if (before) ::setenv("KIV_GUARD_ROOT", saved.c_str(), 1); else ::unsetenv("KIV_GUARD_ROOT");
  EXPECT_FALSE(fs::exists(missingParent));
  fs::remove_all(dir);
}
