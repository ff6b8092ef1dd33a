// Black-box tests of the built kiv-guard (POSIX stand-in): command line, pipe protocol and
// the filter set, each in a fresh KIV_GUARD_ROOT.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "guard_core.h"
#include "pipe_server.h"
#include "guard_test_util.h"

using namespace guardtest;

namespace {

const std::string kEnabledReply =
    R"({"enabled":true,"enforced":true,"blocked":true,"paused":true,"error":0,"nativeError":0})";

json statusOf(GuardWorld& w) { return json::parse(w.request("status")); }

TEST(GuardCli, ConsoleAndUnknownArguments) {
  GuardWorld w;
  struct Case {
    std::vector<std::string> args;
    int rc;
    std::string out, err;
  } cases[] = {
      {{}, 1, "", "1063\n"},
      {{"a", "b"}, 1, "", "1063\n"},
      {{"--bogus"}, 1, "{\"error\":87}\n", ""},
      {{"--request"}, 1, "{\"error\":2}\n", ""},  // no service listening
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{w.guard};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run(argv, "status\n");
    EXPECT_EQ(r.rc, c.rc) << argv.size();
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(GuardCli, InstallEnableTwiceAndFilterTable) {
  KIV_REQUIRE_ROOT();
  GuardWorld w;
  auto r = w.cmd("--install");
  ASSERT_EQ(r.out, "{\"error\":0}\n");
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(w.request("status"),
            R"({"enabled":false,"enforced":false,"blocked":true,"paused":true,"error":0,"nativeError":0})" "\n");
  EXPECT_EQ(w.request("enable"), kEnabledReply + "\n");
  EXPECT_EQ(liveNumbers(w.root), range(100, 135));

  // The second enable finds all eight blocks and writes nothing.
  struct stat before{}, after{};
  ::stat((w.root + "/filter-store.json").c_str(), &before);
  EXPECT_EQ(w.request("enable"), kEnabledReply + "\n");
  ::stat((w.root + "/filter-store.json").c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

  json f = liveFilters(w.root);
  auto byNumber = [&](unsigned n) {
    for (const auto& x : f)
      if (x["number"] == n) return x;
    return json();
  };
  struct Row {
    unsigned n;
    int layer;
    const char* action;
    int weight;
    const char* kind;
  } rows[] = {{100, 0, "block", 1, "persistent"}, {103, 3, "block", 1, "persistent"},
              {104, 4, "block", 1, "boot-time"},  {107, 7, "block", 1, "boot-time"},
              {108, 0, "permit", 100, "persistent"}, {112, 1, "permit", 100, "persistent"},
              {120, 2, "permit", 100, "persistent"}, {131, 3, "permit", 100, "persistent"},
              {132, 4, "permit", 100, "boot-time"},  {135, 7, "permit", 100, "boot-time"}};
  for (const auto& row : rows) {
    json x = byNumber(row.n);
    EXPECT_EQ(x["layer"], row.layer) << row.n;
    EXPECT_EQ(x["action"], row.action) << row.n;
    EXPECT_EQ(x["weight"], row.weight) << row.n;
    EXPECT_EQ(x["kind"], row.kind) << row.n;
  }
  // 119: the last neighbour-discovery permit, type 136 towards ff02::/16.
  EXPECT_EQ(byNumber(119)["conditions"][1]["value"], 136);
  EXPECT_EQ(byNumber(119)["conditions"][2]["value"], "ff02:0000:0000:0000:0000:0000:0000:0000/16");

  // Install while running: configuration updated, start counted as done.
  long pid = w.servicePid();
  EXPECT_EQ(w.cmd("--install").out, "{\"error\":0}\n");
  EXPECT_EQ(w.servicePid(), pid);
}

TEST(GuardCli, RequestWordsAndEncoding) {
  KIV_REQUIRE_ROOT();
  GuardWorld w;
  ASSERT_EQ(w.cmd("--install").rc, 0);
  const std::string statusReply = w.request("status");
  EXPECT_EQ(w.request("status\t"), statusReply);
  struct Case {
    std::string line, reply;
  } cases[] = {
      {"", "{\"error\":87}\n"},
      {"\xff\xfe", "{\"error\":87}\n"},
      {"\xc0\xaf", "{\"error\":87}\n"},      // overlong
      {"\xed\xa0\x80", "{\"error\":87}\n"},  // surrogate
      {std::string(4096, 'a'), "{\"error\":87}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(w.request(c.line), c.reply) << c.line.size();

  json r = json::parse(w.request("STATUS"));
  EXPECT_EQ(r["error"], 87);
  r = statusOf(w);
  EXPECT_EQ(r["error"], 0);
  EXPECT_EQ(r["nativeError"], 87);
  for (const char* bad : {"status\t\t", "\tstatus", "enable\tx", "pause\t"}) {
    // "pause\t" is pause alone: accepted.
    json b = json::parse(w.request(bad));
    EXPECT_EQ(b["error"], std::string(bad) == "pause\t" ? 0 : 87) << bad;
  }
  EXPECT_EQ(w.eventCount("87"), 4);
}

TEST(GuardCli, PrepareArguments) {
  KIV_REQUIRE_ROOT();
  GuardWorld w;
  ASSERT_EQ(w.cmd("--install").rc, 0);
  EXPECT_EQ(json::parse(w.prepare())["error"], 87);  // before enable
  ASSERT_EQ(w.request("enable"), kEnabledReply + "\n");

  json ok = json::parse(w.prepare());
  EXPECT_EQ(ok["error"], 0);
  EXPECT_TRUE(liveNumbers(w.root).count(1000));
  for (const auto& f : liveFilters(w.root)) {
    if (f["number"] != 1000) continue;
    EXPECT_EQ(f["layer"], 0);
    EXPECT_EQ(f["weight"], 200);
    EXPECT_EQ(f["action"], "permit");
    const json& c = f["conditions"];
    ASSERT_EQ(c.size(), 4u);
    EXPECT_EQ(c[0]["field"], "app-id");
    EXPECT_EQ(c[0]["value"], w.engine);
    EXPECT_EQ(c[1]["field"], "remote-address");
    EXPECT_EQ(c[1]["value"], 0xCB007107u);  // 203.0.113.7 in host byte order
    EXPECT_EQ(c[2]["value"], 443);
    EXPECT_EQ(c[3]["field"], "protocol");
    EXPECT_EQ(c[3]["value"], 6);
  }

  // A 31-character token is refused and clears prepared: attach is refused afterwards.
  pid_t engine = w.startEngine(w.engine);
  EXPECT_EQ(json::parse(w.prepare("203.0.113.7", std::string(31, 'a')))["error"], 87);
  EXPECT_EQ(json::parse(w.request("attach\t" + std::to_string(engine) + "\tKiv B2B"))["error"], 87);

  struct Case {
    std::string line;
    unsigned error;
  } cases[] = {
      {"prepare\t/bin/sleep\t203.0.113.7\t443\t9\t" + std::string(kToken), 87},
      {"prepare\t" + w.engine + "\t203.0.113.7\t0\t9\t" + kToken, 87},
      {"prepare\t" + w.engine + "\t203.0.113.7\t65536\t9\t" + kToken, 87},
      {"prepare\t" + w.engine + "\t203.0.113.7\t443\t+9\t" + kToken, 87},
      {"prepare\t" + w.engine + "\t203.0.113.7\t443\t9\t" + std::string(129, 'a'), 87},
      {"prepare\t" + w.engine + "\t203.0.113.7\t443\t9\t" + std::string(32, '=') , 87},
      {"prepare\t" + w.engine + "\t203.0.113.7\t443\t9", 87},
      {"prepare\t" + w.folder + "/XRAY\t203.0.113.7\t443\t9\t" + kToken, 2},  // right name, no such file
  };
  for (const auto& c : cases) EXPECT_EQ(json::parse(w.request(c.line))["error"], c.error) << c.line;

  // A host name is refused and leaves no server permit.
  ASSERT_EQ(json::parse(w.prepare())["error"], 0);
  EXPECT_EQ(json::parse(w.prepare("vpn.example.com"))["error"], 87);
  EXPECT_FALSE(liveNumbers(w.root).count(1000));

  // A bare IPv6 literal sits on the IPv6 connect layer.
  EXPECT_EQ(json::parse(w.prepare("2001:db8::7"))["error"], 0);
  for (const auto& f : liveFilters(w.root))
    if (f["number"] == 1000) EXPECT_EQ(f["layer"], 1);
}

TEST(GuardCli, AttachChecksTheImage) {
  KIV_REQUIRE_ROOT();
  GuardWorld w;
  ASSERT_EQ(w.cmd("--install").rc, 0);
  ASSERT_EQ(w.request("enable"), kEnabledReply + "\n");
  ASSERT_EQ(json::parse(w.prepare())["error"], 0);

  pid_t other = spawn({"/bin/sleep", "30"});
  w.children.push_back(other);
  json r = json::parse(w.request("attach\t" + std::to_string(other) + "\tKiv B2B"));
  EXPECT_EQ(r["error"], 5);
  EXPECT_EQ(r["paused"], true);

  pid_t engine = w.startEngine(w.engine);
  EXPECT_EQ(json::parse(w.request("attach\t" + std::to_string(engine) + "\tKiv B2B VPN"))["error"], 87);
  ASSERT_EQ(json::parse(w.prepare())["error"], 0);
  r = json::parse(w.request("attach\t" + std::to_string(engine) + "\tKiv B2B"));
  EXPECT_EQ(r["error"], 0);
  EXPECT_EQ(r["paused"], false);
  EXPECT_EQ(r["blocked"], true);
  EXPECT_EQ(json::parse(w.request("pause"))["paused"], true);
}

TEST(GuardCli, StopForUpdateKeepsBlocks) {
  KIV_REQUIRE_ROOT();
  GuardWorld w;
  ASSERT_EQ(w.cmd("--install").rc, 0);
  ASSERT_EQ(w.request("enable"), kEnabledReply + "\n");
  long pid = w.servicePid();
  EXPECT_EQ(w.cmd("--stop-for-update").out, "{\"error\":0}\n");
  // The service reports "stopped" as its last act; its process ends a moment later.
  EXPECT_TRUE(waitUntil([&] { return !pidAlive(pid); }, 5000));
  EXPECT_EQ(w.request("status"), "{\"error\":2}\n");
  EXPECT_EQ(liveNumbers(w.root), range(100, 135));
  ASSERT_EQ(w.cmd("--install").rc, 0);
  json s = statusOf(w);
  EXPECT_EQ(s["enabled"], true);
  EXPECT_EQ(s["enforced"], true);
}

TEST(GuardCli, MissingBlockIsReportedAndRebuilt) {
  KIV_REQUIRE_ROOT();
  GuardWorld w;
  ASSERT_EQ(w.cmd("--install").rc, 0);
  ASSERT_EQ(w.request("enable"), kEnabledReply + "\n");
  json store = json::parse(readText(w.root + "/filter-store.json"));
  json kept = json::array();
  for (const auto& f : store["filters"])
    if (f["number"] != 105) kept.push_back(f);
  store["filters"] = kept;
  writeAtomic(w.root + "/filter-store.json", store.dump());

  json s = statusOf(w);
  EXPECT_EQ(s["enforced"], false);
  EXPECT_EQ(s["error"], 13);
  EXPECT_EQ(s["nativeError"], 13);
  EXPECT_GE(w.eventCount("13"), 1);

  // The next service start rebuilds the full set.
  ASSERT_EQ(w.cmd("--stop-for-update").rc, 0);
  ASSERT_EQ(w.cmd("--install").rc, 0);
  s = statusOf(w);
  EXPECT_EQ(s["enforced"], true);
  EXPECT_EQ(s["error"], 0);
  EXPECT_EQ(liveNumbers(w.root), range(100, 135));
}

TEST(GuardCli, SigkillLeavesOnlyTheBlocks) {
  KIV_REQUIRE_ROOT();
  GuardWorld w;
  w.writeInterfaces(json::array({{{"alias", "Kiv B2B"}, {"luid", 77}, {"type", 53}, {"up", true}}}));
  ASSERT_EQ(w.cmd("--install").rc, 0);
  ASSERT_EQ(w.request("enable"), kEnabledReply + "\n");
  ASSERT_EQ(json::parse(w.prepare())["error"], 0);
  EXPECT_TRUE(liveNumbers(w.root).count(1000));
  long pid = w.servicePid();
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  ASSERT_TRUE(waitUntil([&] { return !pidAlive(pid); }, 5000));
  EXPECT_EQ(liveNumbers(w.root), range(100, 135));
  // The stand-in itself also drops the dead entries the next time it opens its engine.
  EXPECT_EQ(w.cmd("--stop-for-update").out, "{\"error\":0}\n");
  ASSERT_EQ(w.cmd("--install").rc, 0);
  std::set<unsigned> all;
  for (const auto& f : json::parse(readText(w.root + "/filters.json"))) all.insert(f["number"].get<unsigned>());
  EXPECT_EQ(all, range(100, 135));
}

TEST(GuardCli, UninstallWithoutServiceRemovesLeftovers) {
  KIV_REQUIRE_ROOT();
  GuardWorld w;
  ASSERT_EQ(w.cmd("--install").rc, 0);
  ASSERT_EQ(w.request("enable"), kEnabledReply + "\n");
  EXPECT_EQ(w.cmd("--uninstall").out, "{\"error\":0}\n");
  EXPECT_TRUE(liveNumbers(w.root).empty());
  EXPECT_FALSE(fs::exists(w.root + "/service.json"));
  EXPECT_EQ(w.request("status"), "{\"error\":2}\n");

  // Leftovers without any service: a stopped guard's filters, then no registration at all.
  ASSERT_EQ(w.cmd("--install").rc, 0);
  ASSERT_EQ(w.request("enable"), kEnabledReply + "\n");
  ASSERT_EQ(w.cmd("--stop-for-update").rc, 0);
  fs::remove(w.root + "/service.json");
  auto r = w.cmd("--uninstall");
  EXPECT_EQ(r.out, "{\"error\":0}\n");
  EXPECT_EQ(r.rc, 0);
  EXPECT_TRUE(liveNumbers(w.root).empty());
}

TEST(GuardCli, RecoverNeedsExactConfirmation) {
  KIV_REQUIRE_ROOT();
  GuardWorld w;
  const std::string prompt = "Turn off Kiv B2B Kill Switch and restore internet access? [y/N] ";
  ASSERT_EQ(w.cmd("--install").rc, 0);
  ASSERT_EQ(w.request("enable"), kEnabledReply + "\n");
  long pid = w.servicePid();
  for (const char* answer : {"yes\n", "n\n", "\n", " y\n"}) {
    auto r = w.cmd("--recover", answer);
    EXPECT_EQ(r.rc, 1) << answer;
    EXPECT_EQ(r.out, prompt) << answer;
  }
  EXPECT_EQ(w.servicePid(), pid);
  EXPECT_EQ(liveNumbers(w.root), range(100, 135));

  auto r = w.cmd("--recover", "Y\n");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, prompt + "{\"error\":0}\n");
  EXPECT_TRUE(liveNumbers(w.root).empty());
  EXPECT_NE(w.servicePid(), pid);
  EXPECT_FALSE(pidAlive(pid));
  EXPECT_EQ(statusOf(w)["enabled"], false);
}

TEST(GuardCli, PipeIsRootOnlyAndSingleOwner) {
  KIV_REQUIRE_ROOT();
  GuardWorld w;
  ASSERT_EQ(w.cmd("--install").rc, 0);
  struct stat st{};
  ASSERT_EQ(::stat((w.root + "/pipe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);

  // A caller without the rights gets 5 from the relay.
  ::chmod(w.root.c_str(), 0755);
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(100);
    std::string reply;
    _exit(static_cast<int>(kiv::guard::requestGuard("status", reply)));
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 5);

  // A second server is refused the name: it records who holds it and waits for it.
  auto platform = kiv::guard::createPlatform();
  kiv::guard::Error e = 0;
  auto stop = platform->system->createStopEvent(e);
  bool called = false;
  std::thread second([&] {
    kiv::guard::runPipeServer(*platform, *stop, [&](std::string_view, kiv::guard::Deadline) {
      called = true;
      return std::string();
    });
  });
  EXPECT_TRUE(waitUntil([&] { return w.eventCount("5") == 1; }, 5000));
  EXPECT_EQ(statusOf(w)["error"], 0);  // the first owner still serves
  stop->set();
  second.join();
  EXPECT_FALSE(called);
  EXPECT_EQ(w.eventCount("5"), 1);
}

// Someone else holds the pipe's name while the service is down: the relay tells it nothing,
// and the service, unable to create its pipe, keeps its filters in force, names the holder in
// an event and takes the name once it is free (stopping would leave the machine offline with
// the boot-time filters until someone runs --recover).
TEST(GuardCli, ForeignPipeOwnerIsRefusedNamedAndWaitedOut) {
  KIV_REQUIRE_ROOT();
  GuardWorld w;
  ::chmod(w.root.c_str(), 0777);  // lets the unprivileged squatter create the name
  const std::string marker = w.root + "/squatter-read-a-request";
  pid_t squatter = ::fork();
  if (squatter == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(100);
    auto platform = kiv::guard::createPlatform();
    kiv::guard::Error e = 0;
    auto stop = platform->system->createStopEvent(e);
    kiv::guard::runPipeServer(*platform, *stop, [&](std::string_view, kiv::guard::Deadline) {
      writeAtomic(marker, "x");
      return std::string(kEnabledReply);
    });
    _exit(0);
  }
  w.children.push_back(squatter);
  ASSERT_TRUE(waitUntil([&] { return fs::exists(w.root + "/pipe"); }, 5000));

  auto r = run({w.guard, "--request"}, "prepare\t" + w.engine + "\t203.0.113.7\t443\t9\t" + kToken + "\n");
  EXPECT_EQ(r.out, "{\"error\":5}\n");
  EXPECT_EQ(r.rc, 1);
  EXPECT_FALSE(fs::exists(marker));

  w.cmd("--install");
  const std::string named = "held by process " + std::to_string(squatter);
  ASSERT_TRUE(waitUntil([&] { return readText(w.root + "/events.log").find(named) != std::string::npos; }, 10000))
      << readText(w.root + "/events.log");
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // past the first retry
  json st = json::parse(readText(w.root + "/service-status.json"));
  EXPECT_EQ(st["state"], 4) << st.dump();
  // One event per holder, not one per retry.
  const std::string log = readText(w.root + "/events.log");
  EXPECT_EQ(log.find(named), log.rfind(named)) << log;

  killAndReap(squatter);
  w.children.pop_back();
  ASSERT_TRUE(waitUntil([&] { return run({w.guard, "--request"}, "status\n").rc == 0; }, 20000));
  EXPECT_EQ(statusOf(w)["error"], 0);
  EXPECT_FALSE(fs::exists(marker));
}

// The service manager's interrogate control is answered (0, the last status stands), as on
// Windows, where 120 would show as an error; the service runs on.
TEST(GuardCli, InterrogateIsAnsweredAndTheServiceRunsOn) {
  KIV_REQUIRE_ROOT();
  GuardWorld w;
  ASSERT_EQ(w.cmd("--install").rc, 0);
  const long pid = w.servicePid();
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGHUP), 0);
  ASSERT_TRUE(waitUntil([&] { return fs::exists(w.root + "/controls.log"); }, 5000));
  EXPECT_EQ(readText(w.root + "/controls.log"), "4\t0\n");
  EXPECT_EQ(w.servicePid(), pid);
  EXPECT_EQ(statusOf(w)["error"], 0);
}

// A running Windows filter engine answers for the boot-time blocks (104-107, 132-135) neither
// by key nor to a delete by key, only to an enumeration that asks for boot-time objects; the
// stand-in does the same. Enable, status and the service's start hold, and disable, uninstall
// and recover leave no filter behind (a boot-time block left would cut the next boot off).
TEST(GuardCli, BootTimeBlocksGoOnlyThroughTheBootTimeEnumeration) {
  KIV_REQUIRE_ROOT();
  GuardWorld w;
  ASSERT_EQ(w.cmd("--install").rc, 0);
  EXPECT_EQ(w.request("enable"), kEnabledReply + "\n");
  EXPECT_EQ(w.request("status"), kEnabledReply + "\n");
  EXPECT_EQ(liveNumbers(w.root), range(100, 135));
  // Enabling again finds the set complete and leaves the store as it is.
  struct stat before{}, after{};
  ::stat((w.root + "/filter-store.json").c_str(), &before);
  EXPECT_EQ(w.request("enable"), kEnabledReply + "\n");
  ::stat((w.root + "/filter-store.json").c_str(), &after);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

  // A service start finds the set in force and starts without rebuilding it.
  ASSERT_EQ(w.cmd("--stop-for-update").rc, 0);
  ASSERT_EQ(w.cmd("--install").out, "{\"error\":0}\n");
  EXPECT_EQ(w.request("status"), kEnabledReply + "\n");
  EXPECT_EQ(w.eventCount("13"), 0);

  // One boot-time block missing is an incomplete set.
  json store = json::parse(readText(w.root + "/filter-store.json"));
  json kept = json::array();
  for (const auto& f : store["filters"])
    if (f["number"] != 105) kept.push_back(f);
  store["filters"] = kept;
  writeAtomic(w.root + "/filter-store.json", store.dump());
  EXPECT_EQ(statusOf(w)["error"], 13);
  EXPECT_EQ(w.request("enable"), kEnabledReply + "\n");
  EXPECT_EQ(liveNumbers(w.root), range(100, 135));

  EXPECT_EQ(w.request("disable"), "{\"enabled\":false,\"enforced\":false,\"blocked\":true,\"paused\":true,"
                                  "\"error\":0,\"nativeError\":0}\n");
  EXPECT_EQ(liveNumbers(w.root), std::set<unsigned>{}) << "disable";

  ASSERT_EQ(w.request("enable"), kEnabledReply + "\n");
  EXPECT_EQ(w.cmd("--recover", "y\n").rc, 0);
  EXPECT_EQ(liveNumbers(w.root), std::set<unsigned>{}) << "recover";

  ASSERT_EQ(w.request("enable"), kEnabledReply + "\n");
  EXPECT_EQ(w.cmd("--uninstall").out, "{\"error\":0}\n");
  EXPECT_EQ(liveNumbers(w.root), std::set<unsigned>{}) << "uninstall";
}

// The engine path is compared as the file it names: a folder reached through a symlink or
// spelled with extra separators is the guard's own folder.
TEST(GuardCli, EnginePathsCompareAsTheFileTheyName) {
  KIV_REQUIRE_ROOT();
  GuardWorld w;
  const std::string link = w.folder + "-link";
  fs::create_directory_symlink(w.folder, link);
  ASSERT_EQ(w.cmd("--install").rc, 0);
  ASSERT_EQ(w.request("enable"), kEnabledReply + "\n");
  const std::string token = kToken;
  for (const std::string& path : {link + "/sing-box", w.folder + "//sing-box", w.folder + "/./sing-box"}) {
    json r = json::parse(w.request("prepare\t" + path + "\t203.0.113.7\t443\t9\t" + token));
    EXPECT_EQ(r["error"], 0) << path;
  }
  // Started through the link, the engine's image is the real file: attach accepts it.
  pid_t engine = w.startEngine(link + "/sing-box");
  json r = json::parse(w.request("attach\t" + std::to_string(engine) + "\tKiv B2B"));
  EXPECT_EQ(r["error"], 0);
  // A symlink to another program, even beside the guard under the engine's name, is not it.
  const std::string decoy = makeTempDir("decoy");
  fs::create_symlink("/bin/sleep", decoy + "/sing-box");
  EXPECT_EQ(json::parse(w.request("prepare\t" + decoy + "/sing-box\t203.0.113.7\t443\t9\t" + token))["error"], 87);
  fs::remove(link);
  fs::remove_all(decoy);
}

// --install refuses a folder that others than the administrators can change: the service runs
// its executable as the system account and trusts the engines beside it.
TEST(GuardCli, InstallRefusesAFolderOthersCanWrite) {
  KIV_REQUIRE_ROOT();
  GuardWorld w;
  struct Case {
    const char* what;
    std::function<void()> make, undo;
  } cases[] = {
      {"world-writable folder", [&] { ::chmod(w.folder.c_str(), 0777); }, [&] { ::chmod(w.folder.c_str(), 0700); }},
      {"group-writable folder", [&] { ::chmod(w.folder.c_str(), 0770); }, [&] { ::chmod(w.folder.c_str(), 0700); }},
      {"folder of another user", [&] { (void)!::chown(w.folder.c_str(), 65534, 0); },
       [&] { (void)!::chown(w.folder.c_str(), 0, 0); }},
  };
  for (const auto& c : cases) {
    c.make();
    auto r = w.cmd("--install");
    c.undo();
    EXPECT_EQ(r.out, "{\"error\":5}\n") << c.what;
    EXPECT_EQ(r.rc, 1) << c.what;
    EXPECT_NE(r.err.find("standard users can change"), std::string::npos) << c.what << ": " << r.err;
    EXPECT_FALSE(fs::exists(w.root + "/service.json")) << c.what;
  }
  // A writable parent without the sticky bit lets others swap the folder itself.
  const std::string parent = makeTempDir("parent");
  const std::string nested = parent + "/bin";
  fs::create_directory(nested);
  copyExecutable(w.guard, nested + "/kiv-guard");
  ::chmod(parent.c_str(), 0777);
  auto r = run({nested + "/kiv-guard", "--install"});
  EXPECT_EQ(r.out, "{\"error\":5}\n");
  EXPECT_NE(r.err.find(parent), std::string::npos) << r.err;
  fs::remove_all(parent);

  // The private folder under the sticky temporary directory is fine.
  EXPECT_EQ(w.cmd("--install").out, "{\"error\":0}\n");
}

}  // namespace
