// Helpers shared by the guard tests: temp worlds, child processes, the state directory.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_folders.h"

namespace guardtest {

// The stand-in's pipe, like the service's, serves and answers root only (the service account):
// tests that talk to a running guard need it.
#define KIV_REQUIRE_ROOT()                                                                        \
  do {                                                                                            \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the guard's pipe serves and answers root only"; \
  } while (0)

namespace fs = std::filesystem;
using json = nlohmann::json;

inline std::string makeTempDir(const char* tag) { return kiv::test::makeTempFolder(std::string("guard-") + tag); }

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeAtomic(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp-test";
  {
    std::ofstream out(tmp, std::ios::binary);
    out << text;
  }
  fs::rename(tmp, path);
}

struct RunResult {
  int rc = -1;
  std::string out, err;
};

// Runs argv with the given stdin, collecting stdout and stderr; waits for it by pid.
inline RunResult run(const std::vector<std::string>& argv, const std::string& input = "") {
  int in[2], out[2], err[2];
  if (::pipe(in) || ::pipe(out) || ::pipe(err)) std::abort();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  ::signal(SIGPIPE, SIG_IGN);
  if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  RunResult r;
  auto drain = [](int fd, std::string& s) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    ::close(fd);
  };
  std::thread t([&] { drain(err[0], r.err); });
  drain(out[0], r.out);
  t.join();
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// Starts a long-running child (an engine stand-in) and returns its pid.
// Returns once the child has executed its image (a close-on-exec pipe reports it).
inline pid_t spawn(const std::vector<std::string>& argv) {
  int sync[2];
  if (::pipe2(sync, O_CLOEXEC) != 0) std::abort();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(sync[0]);
    int nul = ::open("/dev/null", O_RDWR);
    ::dup2(nul, 0);
    ::dup2(nul, 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    _exit(127);
  }
  ::close(sync[1]);
  char c;
  while (::read(sync[0], &c, 1) > 0) {
  }
  ::close(sync[0]);
  return pid;
}

inline void killAndReap(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

inline bool pidAlive(long pid) {
  if (pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM)) return false;
  std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The filters in force: filters.json without dynamic entries of processes that no longer run.
inline json liveFilters(const std::string& root) {
  json all = json::parse(readText(root + "/filters.json"), nullptr, false);
  json out = json::array();
  if (!all.is_array()) return out;
  for (const auto& f : all)
    if (f.value("kind", "") != "dynamic" || pidAlive(f.value("pid", 0L))) out.push_back(f);
  return out;
}

inline std::set<unsigned> liveNumbers(const std::string& root) {
  std::set<unsigned> s;
  for (const auto& f : liveFilters(root)) s.insert(f.value("number", 0u));
  return s;
}

inline std::set<unsigned> range(unsigned a, unsigned b) {
  std::set<unsigned> s;
  for (unsigned n = a; n <= b; ++n) s.insert(n);
  return s;
}

inline bool waitUntil(const std::function<bool()>& pred, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

inline std::uint64_t monotonicMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
}

inline void copyExecutable(const std::string& from, const std::string& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all);
}

const char kToken[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123456-_";  // 45 characters

// A guard installed from a private folder, with its own KIV_GUARD_ROOT and engine stand-in.
class GuardWorld {
 public:
  GuardWorld() {
    root = makeTempDir("root");
    folder = makeTempDir("bin");
    guard = folder + "/kiv-guard";
    engine = folder + "/sing-box";
    copyExecutable(KIV_GUARD_EXE, guard);
    copyExecutable("/bin/sleep", engine);
    ::setenv("KIV_GUARD_ROOT", root.c_str(), 1);
  }
  ~GuardWorld() {
    for (pid_t p : children) killAndReap(p);
    long pid = servicePid();
    if (pid > 0 && pidAlive(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
    // The detached service's sanitizer reports land in its log, not in the test's output.
    std::string log = readText(root + "/service.log");
    if (log.find("Sanitizer") != std::string::npos || log.find("runtime error:") != std::string::npos)
      ADD_FAILURE() << "service log:\n" << log;
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::remove_all(folder, ec);
  }

  RunResult cmd(const std::string& arg, const std::string& input = "") { return run({guard, arg}, input); }
  std::string request(const std::string& line) { return run({guard, "--request"}, line + "\n").out; }

  long servicePid() {
    json j = json::parse(readText(root + "/service-status.json"), nullptr, false);
    return j.is_object() ? j.value("pid", 0L) : 0;
  }

  pid_t startEngine(const std::string& exe) {
    pid_t p = spawn({exe, "30"});
    children.push_back(p);
    return p;
  }

  void writeInterfaces(const json& rows) { writeAtomic(root + "/interfaces.json", rows.dump()); }

  std::string prepare(const std::string& address = "203.0.113.7", const std::string& token = kToken,
                      int healthPort = 9) {
    return request("prepare\t" + engine + "\t" + address + "\t443\t" + std::to_string(healthPort) + "\t" + token);
  }

  int eventCount(const std::string& code) {
    std::istringstream in(readText(root + "/events.log"));
    std::string line;
    int n = 0;
    while (std::getline(in, line))
      if (line.rfind(code + "\t", 0) == 0) ++n;
    return n;
  }

  std::string root, folder, guard, engine;
  std::vector<pid_t> children;
};

}  // namespace guardtest
