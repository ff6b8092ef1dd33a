// In-process tests of the guard core over the POSIX stand-in: the dispatcher, the health back-off
// with an injected clock, the monitor, the network watch and the boot-time filters.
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
