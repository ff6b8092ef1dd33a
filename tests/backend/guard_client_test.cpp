// The backend's side of the guard conversation with a scripted guard: what "prepare" carries,
// status replies that cross a kill-switch change, and a backend destroyed while a stop waits;
// and the request itself, made in the client's own process, against the real guard and a hung one.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <unistd.h>

#include <QTimer>
#include <map>

#include "support/backend_world.h"
#include "protection/windows_protection.h"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;

// Answers like the guard: one protection state, changed by "enable"/"disable". A request word can
// be held: its reply is the state when the request arrived, sent only when the hold is released.
struct ScriptedGuard {
  bool enabled = false;
  std::vector<QStringList> requests;
  std::map<QString, CompletionPtr> holds;

  Json state() const {
    return Json{{"enabled", enabled}, {"enforced", enabled}, {"blocked", enabled}, {"paused", enabled},
                {"error", 0},         {"nativeError", 0}};
  }
  std::function<QCoro::Task<Json>(QStringList)> requester() {
    return [this](QStringList words) { return answer(this, std::move(words)); };
  }
  static QCoro::Task<Json> answer(ScriptedGuard* guard, QStringList words) {
    guard->requests.push_back(words);
    const QString word = words.value(0);
    if (word == QLatin1String("enable")) guard->enabled = true;
    if (word == QLatin1String("disable")) guard->enabled = false;
    const Json reply = guard->state();
    if (auto it = guard->holds.find(word); it != guard->holds.end()) {
      const CompletionPtr hold = it->second;
      guard->holds.erase(it);
      co_await waitFor(hold);
    }
    co_return reply;
  }
  QStringList words() const {
    QStringList out;
    for (const auto& r : requests) out << r.value(0);
    return out;
  }
};

class GuardClient : public BackendWorld {
 protected:
  WindowsSingboxBackend& scripted() {
    settings.guardRequester = guard.requester();
    backend = std::make_unique<WindowsSingboxBackend>(settings);
    return *backend;
  }
  ScriptedGuard guard;
};

TEST(GuardEnginePath, WindowsFormUsesBackslashesThroughout) {
  struct Case {
    const char* given;
    const char* windows;
  };
  // The client's folder comes from applicationDirPath() ("/" on every platform); an engine named
  // in KIVVPN_SINGBOX_EXECUTABLE may mix both.
  const Case cases[] = {
      {"C:/Program Files/Kiv B2B/sing-box.exe", "C:\\Program Files\\Kiv B2B\\sing-box.exe"},
      {"C:\\Program Files\\Kiv B2B/sing-box.exe", "C:\\Program Files\\Kiv B2B\\sing-box.exe"},
      {"C:\\Program Files\\Kiv B2B\\xray.exe", "C:\\Program Files\\Kiv B2B\\xray.exe"},
      {"//server/share/Kiv B2B/sing-box.exe", "\\\\server\\share\\Kiv B2B\\sing-box.exe"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(guardEnginePath(QString::fromUtf8(c.given), QLatin1Char('\\')), QString::fromUtf8(c.windows)) << c.given;
    // The form sent on this host is QDir's native one.
    EXPECT_EQ(guardEnginePath(QString::fromUtf8(c.given)), QDir::toNativeSeparators(QString::fromUtf8(c.given)));
  }
}

TEST_F(GuardClient, PrepareCarriesTheEnginePathInNativeForm) {
  auto& b = scripted();
  ASSERT_TRUE(await(b.saveConfig(QString::fromUtf8(singboxConfig(true)))));
  ASSERT_TRUE(await(b.startVPN(true, QStringLiteral("singbox")))) << await(b.getLastError()).toStdString();
  // Then status requests, while the start waits for the guard's probe to open forwarding.
  EXPECT_EQ(guard.words().mid(0, 4), (QStringList{QStringLiteral("enable"), QStringLiteral("status"),
                                                  QStringLiteral("prepare"), QStringLiteral("attach")}));
  const QStringList prepare = guard.requests.at(2);
  ASSERT_EQ(prepare.size(), 6);
  const QString engine = QDir(kBin).filePath(platformExecutableName(QStringLiteral("sing-box")));
  EXPECT_EQ(prepare.at(1), QDir::toNativeSeparators(engine));
  EXPECT_EQ(prepare.at(2), QStringLiteral("203.0.113.7"));
  EXPECT_EQ(prepare.at(3), QStringLiteral("443"));
  EXPECT_EQ(guard.requests.at(3), (QStringList{QStringLiteral("attach"), QString::number(b.singboxProcessId()),
                                               QStringLiteral("Kiv B2B")}));
}

TEST_F(GuardClient, StatusReplyOlderThanAKillSwitchChangeLeavesTheFlag) {
  struct Case {
    bool before;  // the guard's protection when the status request left
    bool after;   // what setKillSwitch made it
  };
  for (const Case c : {Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(c.before);
    backend.reset();
    guard = ScriptedGuard{};
    guard.enabled = c.before;
    auto& b = scripted();
    EXPECT_EQ(await(b.getProtectionState()).phase, c.before ? VpnProtectionPhase::blocked : VpnProtectionPhase::off);
    EXPECT_EQ(b.killSwitchFlag(), c.before);

    // The protection watch asks; the guard answers only after the user's change went through.
    auto hold = makeCompletion();
    guard.holds[QStringLiteral("status")] = hold;
    std::optional<VpnProtectionSnapshot> stale;
    std::exception_ptr error;
    awaitInto(b.getProtectionState(), &stale, &error);
    ASSERT_FALSE(stale);
    ASSERT_TRUE(await(b.setKillSwitch(c.after)));
    EXPECT_EQ(b.killSwitchFlag(), c.after);
    hold->complete();
    ASSERT_TRUE(QTest::qWaitFor([&] { return stale.has_value(); }, 2000));
    EXPECT_EQ(stale->phase, c.before ? VpnProtectionPhase::blocked : VpnProtectionPhase::off);
    EXPECT_EQ(b.killSwitchFlag(), c.after) << "a reply from before the change undid it";

    // Later replies count again, also for a change made outside this client.
    guard.enabled = c.before;
    await(b.getProtectionState());
    EXPECT_EQ(b.killSwitchFlag(), c.before);
  }
}

TEST_F(GuardClient, BackendDestroyedWhileAStopWaitsEndsTheEngineAndRunsNothingMore) {
  hooks({{QStringLiteral("KIV_STANDIN_IGNORE_SIGTERM"), QStringLiteral("1")}});
  settings.stopTimeLimit = 1500ms;
  auto& b = scripted();
  QSignalSpy log(&b, &VpnBackend::logMessage);
  ASSERT_TRUE(await(b.saveConfig(QString::fromUtf8(singboxConfig()))));
  ASSERT_TRUE(await(b.startVPN(false, QStringLiteral("singbox"))));
  const qint64 pid = b.singboxProcessId();
  ASSERT_TRUE(pidAlive(pid));
  // Its first line comes after its signal handling is in place.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !log.isEmpty(); }, 10000));

  // The engine ignores the request to exit, so the stop waits; a start is queued behind it.
  std::optional<bool> stopped, restarted;
  std::exception_ptr stopError, startError;
  awaitInto(b.stopVPN(), &stopped, &stopError);
  awaitInto(b.startVPN(false, QStringLiteral("singbox")), &restarted, &startError);
  QTest::qWait(200);
  ASSERT_FALSE(stopped);
  const auto requestsBefore = guard.requests.size();

  backend.reset();
  EXPECT_FALSE(pidAlive(pid));
  // Neither operation resumed inside the destructor; they end, refused, once the stop's limit passes.
  EXPECT_FALSE(stopped);
  ASSERT_TRUE(QTest::qWaitFor([&] { return stopped.has_value() && restarted.has_value(); }, 5000));
  EXPECT_FALSE(*stopped);
  EXPECT_FALSE(*restarted);
  EXPECT_FALSE(stopError || startError);
  EXPECT_EQ(guard.requests.size(), requestsBefore) << "the queued start reached the guard";
}

// A pipe whose service hangs: it takes connections into its backlog and never answers.
class HungPipe {
 public:
  explicit HungPipe(const QString& path) {
    fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray p = path.toUtf8();
    std::memcpy(addr.sun_path, p.constData(), static_cast<std::size_t>(p.size()) + 1);
    ::unlink(p.constData());
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 16) == 0;
  }
  ~HungPipe() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

TEST_F(GuardClient, RequestsRunInTheClientAndAHungGuardNeverStopsItsEventLoop) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the guard's pipe serves and answers root only";
  // No relay executable where the client runs: the request is made in this process.
  const QString noRelay = root + QStringLiteral("/no-relay");
  QDir().mkpath(noRelay);
  installGuard();
  const Json reply = await(requestWindowsGuard({QStringLiteral("status")}, GuardRelaySettings{noRelay, 12000ms}));
  EXPECT_EQ(reply.value("enabled", true), false);
  EXPECT_EQ(reply.value("error", -1), 0);

  // The service hangs: the request ends with its own limit, and the event loop runs meanwhile.
  stopGuard();
  HungPipe hung(guardRoot + QStringLiteral("/pipe"));
  ASSERT_TRUE(hung.ok());
  int ticks = 0;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
  ticker.start(10);
  QString message;
  try {
    await(requestWindowsGuard({QStringLiteral("status")}, GuardRelaySettings{noRelay, 1500ms}));
  } catch (const KivError& e) {
    message = e.displayText();
  }
  ticker.stop();
  // Whichever ends first at the limit: the client's wait or the pipe's own time-out (1460).
  EXPECT_TRUE(message == QStringLiteral("TimeoutException after 0:00:01.500000: Protection service did not answer") ||
              message == QStringLiteral("Exception: Protection service error 1460"))
      << message.toStdString();
  // 150 ticks when nothing blocks; a blocked loop would see next to none.
  EXPECT_GE(ticks, 30);
}

// Another program holds the protection service's pipe (a process that is not the service's
// account): the request is refused unsent, and the user is told that another program blocks the
// protection service, not only that it is unavailable.
TEST_F(GuardClient, APipeServedByAnotherProgramIsNamedAsBlockingTheService) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the squatter runs as another account";
  const QString noRelay = root + QStringLiteral("/no-relay");
  QDir().mkpath(noRelay);
  QDir().mkpath(guardRoot);
  ::chmod(root.toUtf8().constData(), 0711);  // lets the squatter reach the pipe's folder
  ::chmod(guardRoot.toUtf8().constData(), 0777);
  const QByteArray path = (guardRoot + QStringLiteral("/pipe")).toUtf8();
  pid_t squatter = ::fork();
  if (squatter == 0) {
    // Plain calls only: this is a fork of a process with threads.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(100);
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.constData(), static_cast<std::size_t>(path.size()) + 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) _exit(101);
    for (;;) ::pause();
  }
  ASSERT_GT(squatter, 0);
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{squatter};
  for (int i = 0; i < 500 && !QFile::exists(QString::fromUtf8(path)); ++i) QTest::qWait(10);

  const QString blocked = QStringLiteral("Another program is blocking the Kiv B2B protection service");
  QString message;
  try {
    await(requestWindowsGuard({QStringLiteral("status")}, GuardRelaySettings{noRelay, 3000ms}));
  } catch (const KivError& e) {
    message = e.message();
  }
  EXPECT_TRUE(message.startsWith(blocked)) << message.toStdString();

  settings.applicationDirectory = noRelay;
  backend = std::make_unique<WindowsSingboxBackend>(settings);
  ASSERT_TRUE(await(backend->saveConfig(QString::fromUtf8(singboxConfig()))));
  const VpnProtectionSnapshot state = await(backend->getProtectionState());
  EXPECT_EQ(state.phase, VpnProtectionPhase::unconfirmed);
  EXPECT_TRUE(state.message.startsWith(blocked)) << state.message.toStdString();
  EXPECT_FALSE(await(backend->startVPN(false, QStringLiteral("singbox"))));
  EXPECT_TRUE(await(backend->getLastError()).startsWith(blocked)) << await(backend->getLastError()).toStdString();
}

}  // namespace
}  // namespace kiv::test
