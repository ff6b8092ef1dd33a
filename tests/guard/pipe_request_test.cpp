// The pipe's request handling, black-box through the built kiv-guard stand-in: clients served at
// once, requests carried out only within the deadline their sender set, and subscriptions to the
// guard's status.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <poll.h>
#include <sys/un.h>

#include "protocol/guard_request.h"
#include "pipe_server.h"

#include "guard_core.h"
#include "guard_test_util.h"

using namespace guardtest;

namespace {

const std::string kEnabledReply =
    R"({"enabled":true,"enforced":true,"blocked":true,"paused":true,"error":0,"nativeError":0})";

json statusOf(GuardWorld& w) { return json::parse(w.request("status")); }

// A raw client of the pipe that sent one message; -1 when it could not connect.
int sendRaw(GuardWorld& w, const std::string& message) {
  int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/pipe", w.root.c_str());
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::send(s, message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size())) {
    ::close(s);
    return -1;
  }
  return s;
}

// The next message within ms, or empty (none, or the connection ended).
std::string nextMessage(int s, int ms) {
  pollfd p{s, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return {};
  char buf[4096];
  const ssize_t n = ::recv(s, buf, sizeof buf, MSG_DONTWAIT);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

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

// A subscriber gets the status at once and again after every change, and only then: a status
// request changes nothing and pushes nothing.
TEST(GuardSubscription, TheStatusComesAtOnceAndAgainAfterEachChange) {
  KIV_REQUIRE_ROOT();
  GuardWorld w;
  ASSERT_EQ(w.cmd("--install").rc, 0);
  const int s = sendRaw(w, kiv::guard::stampDeadline(kiv::guard::kSubscribeCommand, monotonicMs() + 5000));
  ASSERT_GE(s, 0);
  const std::string first = nextMessage(s, 5000);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(json::parse(first).value("enabled", true), false) << first;
  statusOf(w);
  EXPECT_EQ(nextMessage(s, 300), "") << "a push without a change";
  struct Step {
    const char* request;
    bool enabled;
  } steps[] = {{"enable", true}, {"disable", false}, {"enable", true}};
  for (const auto& step : steps) {
    const std::uint64_t sent = monotonicMs();
    ASSERT_EQ(json::parse(w.request(step.request)).value("error", -1), 0);
    const std::string pushed = nextMessage(s, 2000);
    ASSERT_FALSE(pushed.empty()) << "no push after " << step.request;
    std::printf("push after %s: %llu ms from the request's start\n", step.request,
                static_cast<unsigned long long>(monotonicMs() - sent));
    EXPECT_EQ(json::parse(pushed), json::parse(w.request("status"))) << step.request;
    EXPECT_EQ(json::parse(pushed).value("enabled", !step.enabled), step.enabled) << pushed;
  }
  ::close(s);
}

// Subscribers that never read hold neither the guard nor another client: every request is
// answered, a live subscriber sees the last change, and one more than the limit is refused.
TEST(GuardSubscription, SilentSubscribersDelayNoRequestAndAreBounded) {
  KIV_REQUIRE_ROOT();
  GuardWorld w;
  ASSERT_EQ(w.cmd("--install").rc, 0);
  const std::string subscribe = kiv::guard::stampDeadline(kiv::guard::kSubscribeCommand, monotonicMs() + 5000);
  std::vector<int> silent;
  for (std::size_t i = 0; i < kiv::guard::kMaxSubscribers - 1; ++i) {
    const int s = sendRaw(w, subscribe);
    ASSERT_GE(s, 0);
    silent.push_back(s);
  }
  // Each one's first status shows it subscribed; after it they read nothing.
  for (int s : silent) ASSERT_FALSE(nextMessage(s, 5000).empty());
  const int live = sendRaw(w, subscribe);
  ASSERT_GE(live, 0);
  ASSERT_FALSE(nextMessage(live, 5000).empty());
  const int refused = sendRaw(w, subscribe);
  ASSERT_GE(refused, 0);
  EXPECT_EQ(nextMessage(refused, 5000), R"({"error":231})");
  ::close(refused);
  std::string last;
  for (int i = 0; i < 30; ++i) {
    const json reply = json::parse(w.request(i % 2 == 0 ? "enable" : "disable"));
    ASSERT_EQ(reply.value("error", -1), 0) << "request " << i << ": " << reply.dump();
    for (std::string m; !(m = nextMessage(live, 0)).empty();) last = m;
  }
  for (std::string m; !(m = nextMessage(live, 1000)).empty();) last = m;
  EXPECT_EQ(json::parse(last).value("enabled", true), false) << last;
  for (int s : silent) ::close(s);
  ::close(live);
}

// The client's end of a subscription: the guard's stop ends it, and a cancel ends one that waits.
TEST(GuardSubscription, TheWatchEndsWithTheGuardAndOnCancel) {
  KIV_REQUIRE_ROOT();
  GuardWorld w;
  ASSERT_EQ(w.cmd("--install").rc, 0);
  kiv::guard::GuardSubscription watch;
  std::atomic<int> pushes{0};
  std::atomic<kiv::guard::Error> ended{~0u};
  std::thread listener([&] { ended = watch.run([&](std::string_view) { ++pushes; }); });
  ASSERT_TRUE(waitUntil([&] { return pushes > 0; }, 5000));
  ASSERT_EQ(w.cmd("--stop-for-update").rc, 0);
  ASSERT_TRUE(waitUntil([&] { return ended != ~0u; }, 5000));
  listener.join();
  EXPECT_EQ(ended, 109u) << "the guard closed it";
  ASSERT_EQ(w.cmd("--install").rc, 0);
  ended = ~0u;
  listener = std::thread([&] { ended = watch.run([&](std::string_view) { ++pushes; }); });
  ASSERT_TRUE(waitUntil([&] { return pushes > 1; }, 5000));
  watch.cancel();
  ASSERT_TRUE(waitUntil([&] { return ended != ~0u; }, 2000));
  listener.join();
  EXPECT_EQ(ended, 0u);
}

}  // namespace
