// The pipe's request handling, black-box through the built kiv-guard stand-in: clients served at
// once, and requests carried out only within the deadline their sender set.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "guard_core.h"
#include "guard_test_util.h"

using namespace guardtest;

namespace {

const std::string kEnabledReply =
    R"({"enabled":true,"enforced":true,"blocked":true,"paused":true,"error":0,"nativeError":0})";

json statusOf(GuardWorld& w) { return json::parse(w.request("status")); }

// A client that connects and then says nothing (or is slow to): the others are served meanwhile.
TEST(GuardCli, ASilentClientDelaysNoOtherRequest) {
  KIV_REQUIRE_ROOT();
  GuardWorld w;
  ASSERT_EQ(w.cmd("--install").rc, 0);
  std::vector<int> silent;
  for (int i = 0; i < 2; ++i) {
    int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/pipe", w.root.c_str());
    ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    silent.push_back(s);
  }
  // Served one at a time, this waited 5 s on each silent client: past the relay's own limit.
  json r = statusOf(w);
  EXPECT_EQ(r.value("error", -1), 0) << r.dump();
  EXPECT_EQ(r.value("enabled", true), false) << r.dump();
  for (int s : silent) ::close(s);
}

// A request that waited for its turn longer than its relay waits for the reply is dropped: the
// relay has told its caller it failed, so carrying it out later would act for nobody.
TEST(GuardCli, ARequestWhoseRelayGaveUpIsNotCarriedOutLater) {
  KIV_REQUIRE_ROOT();
  GuardWorld w;
  ASSERT_EQ(w.cmd("--install").rc, 0);
  ASSERT_EQ(w.request("enable"), kEnabledReply + "\n");
  RunResult disable, enable;
  std::thread first, second;
  {
    // The filter store's lock held from outside: "disable" stops inside its transaction, with
    // the guard's state held, and "enable" waits behind it.
    int lock = ::open((w.root + "/store.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    first = std::thread([&] { disable = run({w.guard, "--request"}, "disable\n"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    second = std::thread([&] { enable = run({w.guard, "--request"}, "enable\n"); });
    first.join();
    second.join();
    ::close(lock);
  }
  EXPECT_EQ(disable.out, "{\"error\":1460}\n");
  EXPECT_EQ(enable.out, "{\"error\":1460}\n");
  // The disable was under way when its relay gave up and ends; the enable never runs.
  ASSERT_TRUE(waitUntil([&] { return liveNumbers(w.root).empty(); }, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  json r = statusOf(w);
  EXPECT_EQ(r.value("enabled", true), false) << r.dump();
  EXPECT_TRUE(liveNumbers(w.root).empty());
  EXPECT_GE(w.eventCount("1460"), 1);
}

// Raw messages on the pipe, as senders of every age write them: one with a deadline is carried
// out only before it, one without (an older sender) as before, and a stamp that is not one is no
// command.
TEST(GuardCli, ARequestCarriesItsDeadlineAndIsAnsweredAsExpiredAfterIt) {
  KIV_REQUIRE_ROOT();
  GuardWorld w;
  ASSERT_EQ(w.cmd("--install").rc, 0);
  auto send = [&](const std::string& message) {
    int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/pipe", w.root.c_str());
    EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::send(s, message.data(), message.size(), MSG_NOSIGNAL), static_cast<ssize_t>(message.size()));
    char buf[4096];
    const ssize_t n = ::recv(s, buf, sizeof buf, 0);
    ::close(s);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  };
  const auto ahead = [](std::uint64_t ms) { return "deadline=" + std::to_string(monotonicMs() + ms) + "\t"; };
  struct Case {
    std::string message;
    const char* expect;  // "expired", "87" or "done"
    bool enabledAfter;
  } cases[] = {
      {"deadline=1\tenable", "expired", false},
      {"deadline=" + std::to_string(monotonicMs() - 50) + "\tenable", "expired", false},
      {"deadline=x\tenable", "87", false},
      {"deadline=\tenable", "87", false},
      {ahead(5000) + "enable", "done", true},
      {ahead(5000) + "disable", "done", false},
      {"enable", "done", true},                                  // an older sender
      {"deadline=9999999999999999999\tdisable", "done", false},  // far ahead: cut, still carried out
  };
  for (const auto& c : cases) {
    const json reply = json::parse(send(c.message));
    if (std::string(c.expect) == "expired") {
      EXPECT_EQ(reply, json::parse(kiv::guard::kExpiredReply)) << c.message;
    } else {
      EXPECT_EQ(reply.value("error", -1), std::string(c.expect) == "87" ? 87 : 0) << c.message << " " << reply.dump();
    }
    EXPECT_EQ(statusOf(w).value("enabled", !c.enabledAfter), c.enabledAfter) << c.message;
  }
}

}  // namespace
