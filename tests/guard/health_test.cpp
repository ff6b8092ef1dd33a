// Health probe and monitor of the running stand-in service against a local probe endpoint
// and health proxy (probe_server.py) with a test CA.
#include <atomic>
#include <gtest/gtest.h>

#include "guard_test_util.h"

using namespace guardtest;

namespace {

std::string sh(const std::string& cmd) {
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return {};
}

class GuardHealth : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki = makeTempDir("pki");
    const std::string host = KIV_TEST_PROBE_HOST;
    sh("cd " + pki +
       " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=KivTestProbeCA -keyout ca.key -out ca.crt "
       ">/dev/null 2>&1"
       " && openssl req -newkey rsa:2048 -nodes -subj /CN=" + host + " -keyout leaf.key -out leaf.csr >/dev/null 2>&1"
       " && printf 'subjectAltName=DNS:" + host + "\\n' > ext"
       " && openssl x509 -req -in leaf.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile ext "
       "-out leaf.crt >/dev/null 2>&1");
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(pki, ec);
  }

  void SetUp() override {
    KIV_REQUIRE_ROOT();
    probeDir = w.root + "/probe";
    fs::create_directory(probeDir);
    writeAtomic(probeDir + "/token", kToken);
    server = spawn({"/usr/bin/env", "python3", std::string(KIV_GUARD_TEST_DIR) + "/probe_server.py", probeDir,
                    pki + "/leaf.crt", pki + "/leaf.key"});
    ASSERT_TRUE(waitUntil([&] { return fs::exists(probeDir + "/ports"); }, 10000));
    std::istringstream(readText(probeDir + "/ports")) >> proxyPort >> tlsPort;
    std::string connectTo = std::string(KIV_TEST_PROBE_HOST) + ":443:127.0.0.1:" + std::to_string(tlsPort);
    ::setenv("KIV_PROBE_CONNECT_TO", connectTo.c_str(), 1);
    ::setenv("KIV_GUARD_PROBE_CA", (pki + "/ca.crt").c_str(), 1);
    w.writeInterfaces(json::array({{{"alias", "Kiv B2B"}, {"luid", 77}, {"type", 53}, {"up", true}},
                                   {{"alias", "Ethernet"}, {"luid", 5}, {"type", 6}, {"up", true}}}));
    ASSERT_EQ(w.cmd("--install").rc, 0);
    ASSERT_EQ(json::parse(w.request("enable"))["error"], 0);
  }
  void TearDown() override { killAndReap(server); }

  void attach(const std::string& alias = "Kiv B2B") {
    ASSERT_EQ(json::parse(w.prepare("203.0.113.7", kToken, proxyPort))["error"], 0);
    engine = w.startEngine(w.engine);
    ASSERT_EQ(json::parse(w.request("attach\t" + std::to_string(engine) + "\t" + alias))["error"], 0);
  }
  bool forwarding() { return liveNumbers(w.root).count(2000) == 1; }
  std::vector<std::pair<std::uint64_t, int>> answers() {
    std::vector<std::pair<std::uint64_t, int>> out;
    std::istringstream in(readText(probeDir + "/log"));
    std::uint64_t t;
    int status;
    while (in >> t >> status) out.emplace_back(t, status);
    return out;
  }
  // Polls until forwarding is on; returns the time from the first 204 to the observation.
  long forwardingLatency() {
    if (!waitUntil([&] { return forwarding(); }, 8000)) return -1;
    std::uint64_t seen = monotonicMs();
    auto a = answers();
    return a.empty() ? -1 : static_cast<long>(seen - a.front().first);
  }

  static inline std::string pki;
  GuardWorld w;
  std::string probeDir;
  pid_t server = -1, engine = -1;
  int proxyPort = 0, tlsPort = 0;
};

TEST_F(GuardHealth, ForwardingFollowsTheProbeAndTheEngine) {
  attach();
  long latency = forwardingLatency();
  ASSERT_GE(latency, 0) << "forwarding never opened";
  std::printf("forwarding opened %ld ms after the first 204\n", latency);
  EXPECT_LT(latency, 1500);
  json s = json::parse(w.request("status"));
  EXPECT_EQ(s["blocked"], false);
  std::set<unsigned> want = range(100, 135);
  want.insert(1000);
  for (unsigned n = 2000; n <= 2007; ++n) want.insert(n);
  EXPECT_EQ(liveNumbers(w.root), want);

  std::uint64_t killed = monotonicMs();
  killAndReap(engine);
  ASSERT_TRUE(waitUntil([&] { return !forwarding(); }, 3000));
  std::printf("forwarding dropped %llu ms after the engine died\n",
              static_cast<unsigned long long>(monotonicMs() - killed));
  EXPECT_TRUE(liveNumbers(w.root).count(1000));  // the server permit stays
}

// A change of another interface asks for a probe at once; forwarding stays while it passes and
// ends at once when it fails.
TEST_F(GuardHealth, NonTunnelInterfaceChangeIsCheckedByAProbeAtOnce) {
  attach();
  ASSERT_GE(forwardingLatency(), 0);
  // A change of the tunnel itself is ignored.
  w.writeInterfaces(json::array({{{"alias", "Kiv B2B"}, {"luid", 77}, {"type", 131}, {"up", true}},
                                 {{"alias", "Ethernet"}, {"luid", 5}, {"type", 6}, {"up", true}}}));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_TRUE(forwarding());
  const std::size_t before = answers().size();
  std::uint64_t changed = monotonicMs();
  w.writeInterfaces(json::array({{{"alias", "Kiv B2B"}, {"luid", 77}, {"type", 131}, {"up", true}},
                                 {{"alias", "Ethernet"}, {"luid", 5}, {"type", 6}, {"up", false}}}));
  ASSERT_TRUE(waitUntil([&] { return answers().size() > before; }, 1500));
  std::printf("probe made %llu ms after the Ethernet change\n", static_cast<unsigned long long>(monotonicMs() - changed));
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(forwarding()) << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The path under the tunnel broke with the change: the probe fails and forwarding ends.
  writeAtomic(probeDir + "/status", "500");
  changed = monotonicMs();
  w.writeInterfaces(json::array({{{"alias", "Kiv B2B"}, {"luid", 77}, {"type", 131}, {"up", true}},
                                 {{"alias", "Ethernet"}, {"luid", 5}, {"type", 6}, {"up", true}}}));
  ASSERT_TRUE(waitUntil([&] { return !forwarding(); }, 2000));
  std::printf("forwarding dropped %llu ms after the change that broke the path\n",
              static_cast<unsigned long long>(monotonicMs() - changed));
  // The next successful probe restores it without any request.
  writeAtomic(probeDir + "/status", "204");
  EXPECT_TRUE(waitUntil([&] { return forwarding(); }, 8000));
}

// A stop while a probe hangs: the service reports its stop as pending with a wait hint and
// growing checkpoints, cancels the probe and ends well within the hint.
TEST_F(GuardHealth, StopDuringAHangingProbeIsPendingWithAHintAndQuick) {
  attach();
  ASSERT_GE(forwardingLatency(), 0);
  writeAtomic(probeDir + "/delay", "20");
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // the next probe is under way
  std::atomic<bool> done{false};
  std::uint64_t started = monotonicMs(), took = 0;
  std::thread stopper([&] {
    EXPECT_EQ(w.cmd("--stop-for-update").rc, 0);
    took = monotonicMs() - started;
    done = true;
  });
  std::uint32_t hint = 0, checkpoints = 0, lastCheckpoint = 0;
  while (!done) {
    json st = json::parse(readText(w.root + "/service-status.json"), nullptr, false);
    if (st.is_object() && st.value("state", 0) == 3) {
      hint = std::max(hint, st.value("waitHint", 0u));
      const std::uint32_t cp = st.value("checkPoint", 0u);
      if (cp > lastCheckpoint) ++checkpoints;
      lastCheckpoint = std::max(lastCheckpoint, cp);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  stopper.join();
  writeAtomic(probeDir + "/delay", "0");
  std::printf("stopped %llu ms after the stop control, wait hint %u ms\n", static_cast<unsigned long long>(took), hint);
  EXPECT_GT(hint, 0u);
  EXPECT_GE(checkpoints, 1u);
  EXPECT_LT(took, static_cast<std::uint64_t>(hint));
  EXPECT_FALSE(forwarding());
}

TEST_F(GuardHealth, AnswerOtherThan204IsAFailure) {
  writeAtomic(probeDir + "/status", "200");
  attach();
  ASSERT_TRUE(waitUntil([&] { return !answers().empty(); }, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(forwarding());
  EXPECT_EQ(json::parse(w.request("status"))["nativeError"], 0);  // probe failures are silent
  EXPECT_EQ(w.eventCount("200"), 0);
}

TEST_F(GuardHealth, EthernetTypedTunnelGives13Once) {
  w.writeInterfaces(json::array({{{"alias", "Kiv B2B"}, {"luid", 77}, {"type", 6}, {"up", true}}}));
  attach();
  // Two successful probes, each followed by monitor ticks.
  ASSERT_TRUE(waitUntil([&] { return answers().size() >= 2; }, 6000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(forwarding());
  EXPECT_EQ(w.eventCount("13"), 1);
  EXPECT_EQ(json::parse(w.request("status"))["nativeError"], 13);
}

}  // namespace
