// Figures for the guard: the relay's round trip against a running stand-in next to the cost
// of starting /bin/true, and the cost of a monitor tick while forwarding is on.
// Run: <build>/tests/guard/guard_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "guard_core.h"

namespace fs = std::filesystem;
using namespace kiv::guard;

namespace {

std::string tempDir() {
  char tmpl[] = "/tmp/kivg-bench-XXXXXX";
  return ::mkdtemp(tmpl);
}

int runWithInput(const std::vector<std::string>& argv, const std::string& input) {
  int in[2];
  if (::pipe(in) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::close(in[0]);
    ::close(in[1]);
    int nul = ::open("/dev/null", O_WRONLY);
    ::dup2(nul, 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    _exit(127);
  }
  ::close(in[0]);
  (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double medianMs(const std::vector<std::string>& argv, const std::string& input, int n) {
  std::vector<double> t;
  for (int i = 0; i < n; ++i) {
    auto a = std::chrono::steady_clock::now();
    runWithInput(argv, input);
    t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

struct World {
  std::string root = tempDir(), folder = tempDir();
  World() {
    ::setenv("KIV_GUARD_ROOT", root.c_str(), 1);
    fs::copy_file(KIV_GUARD_EXE, folder + "/kiv-guard");
    fs::copy_file("/bin/sleep", folder + "/sing-box");
  }
  ~World() {
    std::ifstream in(root + "/service-status.json");
    std::string s((std::istreambuf_iterator<char>(in)), {});
    auto p = s.find("\"pid\":");
    if (p != std::string::npos) ::kill(std::stol(s.substr(p + 6)), SIGKILL);
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::remove_all(folder, ec);
  }
};

void BM_RelayStatusVsTrue(benchmark::State& state) {
  World w;
  runWithInput({w.folder + "/kiv-guard", "--install"}, "");
  double relay = 0, truth = 0;
  for (auto _ : state) {
    // Interleaved, so that load from elsewhere hits both alike.
    std::vector<double> r, t;
    for (int i = 0; i < 41; ++i) {
      r.push_back(medianMs({w.folder + "/kiv-guard", "--request"}, "status\n", 1));
      t.push_back(medianMs({"/bin/true"}, "", 1));
    }
    std::sort(r.begin(), r.end());
    std::sort(t.begin(), t.end());
    relay = r[r.size() / 2];
    truth = t[t.size() / 2];
  }
  state.counters["relay_median_ms"] = relay;
  state.counters["true_median_ms"] = truth;
  state.counters["ratio"] = relay / truth;
  std::printf("median kiv-guard --request status: %.2f ms, median /bin/true: %.2f ms, ratio %.2f (goal <= 3)\n",
              relay, truth, relay / truth);
}
BENCHMARK(BM_RelayStatusVsTrue)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_MonitorTickWhileForwarding(benchmark::State& state) {
  World w;
  {
    std::ofstream(w.root + "/interfaces.json")
        << R"([{"alias":"Kiv B2B","luid":77,"type":53,"up":true},{"alias":"Ethernet","luid":5,"type":6,"up":true}])";
  }
  auto platform = createPlatform();
  GuardCore core(*platform);
  core.modulePath = [&](std::string& out) {
    out = w.folder + "/kiv-guard";
    return Error{0};
  };
  std::uint64_t now = 1000;
  core.clock = [&] { return now; };
  core.handleMessage("enable");
  core.handleMessage("prepare\t" + w.folder + "/sing-box\t203.0.113.7\t443\t9\tabcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123456");
  pid_t engine = ::fork();
  if (engine == 0) {
    ::execl((w.folder + "/sing-box").c_str(), "sing-box", "30", nullptr);
    _exit(127);
  }
  ::usleep(50000);
  core.handleMessage("attach\t" + std::to_string(engine) + "\tKiv B2B");
  {
    std::lock_guard lk(core.mutex());
    core.state().forwardingDeadline = ~0ull;
  }
  core.monitorTick();
  struct stat before{}, after{};
  ::stat((w.root + "/filters.json").c_str(), &before);
  for (auto _ : state) core.monitorTick();
  ::stat((w.root + "/filters.json").c_str(), &after);
  bool untouched = before.st_ino == after.st_ino && before.st_mtim.tv_nsec == after.st_mtim.tv_nsec;
  bool forwarding;
  {
    std::lock_guard lk(core.mutex());
    forwarding = core.state().forwarding;
  }
  state.counters["filter_store_untouched"] = untouched ? 1 : 0;
  state.counters["forwarding"] = forwarding ? 1 : 0;
  ::kill(engine, SIGKILL);
  ::waitpid(engine, nullptr, 0);
}
BENCHMARK(BM_MonitorTickWhileForwarding)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
