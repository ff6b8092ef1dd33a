// Protection with the real guard stand-in: the guarded start, the health probe through the
// engine's health inbound, and the stop that must be confirmed as a block first.
#include <signal.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QTimer>
#include <functional>
#include <set>

#include "support/backend_world.h"
#include "build_settings.h"
#include "protection/windows_protection.h"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;

std::set<int> filterNumbers(const QString& guardRoot) {
  std::set<int> out;
  const auto doc = QJsonDocument::fromJson(readFile(guardRoot + QStringLiteral("/filters.json")).toUtf8());
  for (const auto& v : doc.array()) {
    const auto f = v.toObject();
    // Dynamic filters of a process that is gone are no longer in force.
    if (f.value(QStringLiteral("kind")).toString() == QLatin1String("dynamic") &&
        !pidAlive(f.value(QStringLiteral("pid")).toInteger()))
      continue;
    out.insert(f.value(QStringLiteral("number")).toInt());
  }
  return out;
}

bool forwardingOpen(const QString& guardRoot) {
  const auto n = filterNumbers(guardRoot);
  for (int i = 2000; i <= 2007; ++i)
    if (!n.count(i)) return false;
  return true;
}

class Protection : public BackendWorld {
 protected:
  void SetUp() override {
    BackendWorld::SetUp();
    // The probe endpoint the guard reaches through the engine's health inbound.
    const QString ca = QStringLiteral(KIV_DEV_CA_DIR);
    portFile = root + QStringLiteral("/probe-port");
    probe.start(QStringLiteral("python3"), {QStringLiteral(KIV_PROBE_ENDPOINT),
                                            ca + QStringLiteral("/probe.crt"), ca + QStringLiteral("/probe.key"), portFile});
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(portFile); }, 10000));
    qputenv("KIV_GUARD_PROBE_CA", (ca + QStringLiteral("/ca.crt")).toUtf8());
  }
  void TearDown() override {
    BackendWorld::TearDown();
    probe.kill();
    probe.waitForFinished(3000);
    qunsetenv("KIV_PROBE_CONNECT_TO");
    qunsetenv("KIV_GUARD_PROBE_CA");
  }

  WindowsSingboxBackend& protectedEngine() {
    auto& b = make();
    // Only the engine maps the probe host to the local endpoint: the guard asks its health
    // inbound for the real host name, which is all the inbound's rules let through.
    const QString mapping = QStringLiteral(KIV_PROBE_HOST) + QStringLiteral(":443:127.0.0.1:") + readFile(portFile).trimmed();
    qputenv("KIV_PROBE_CONNECT_TO", mapping.toUtf8());
    EXPECT_TRUE(await(b.saveConfig(QString::fromUtf8(singboxConfig()))));
    EXPECT_TRUE(await(b.startVPN(true, QStringLiteral("singbox")))) << await(b.getLastError()).toStdString();
    return b;
  }

  QProcess probe;
  QString portFile;
};

TEST_F(Protection, GuardedStartOpensForwardingAndStopPausesIt) {
  auto& b = protectedEngine();
  EXPECT_TRUE(b.killSwitchFlag());
  // The engine ran on the planned configuration: health inbound for this start, tunnel alias.
  const Json planned = *parseJson(readFile(settings.runtimeDirectory + QStringLiteral("/sing-box.json")));
  EXPECT_EQ(planned["inbounds"][0]["interface_name"], "Kiv B2B");
  EXPECT_EQ(planned["inbounds"].back()["tag"], "kiv-health");
  ASSERT_TRUE(QTest::qWaitFor([&] { return forwardingOpen(guardRoot); }, 10000))
      << "forwarding never opened\nguard events:\n" << readFile(guardRoot + QStringLiteral("/events.log")).toStdString()
      << "\nengine:\n" << await(b.getDebugLog()).toStdString();
  EXPECT_EQ(await(b.getProtectionState()).phase, VpnProtectionPhase::forwarding);

  EXPECT_TRUE(await(b.stopVPN()));
  EXPECT_EQ(b.singboxProcessId(), 0);
  const auto left = filterNumbers(guardRoot);
  for (int i = 2000; i <= 2007; ++i) EXPECT_EQ(left.count(i), 0u) << i;
  EXPECT_EQ(await(b.getProtectionState()).phase, VpnProtectionPhase::blocked);
}

TEST_F(Protection, ARestartOfTheSameConfigurationIsNotCheckedAgainDespiteItsFreshToken) {
  auto& b = protectedEngine();
  const auto token = [&] {
    const Json planned = *parseJson(readFile(settings.runtimeDirectory + QStringLiteral("/sing-box.json")));
    return planned["inbounds"].back()["users"][0]["password"].get<std::string>();
  };
  const std::string first = token();
  ASSERT_TRUE(await(b.stopVPN()));
  // The engine would refuse from now on: the same text, prepared anew, starts without asking it.
  hooks({{QStringLiteral("KIV_STANDIN_CHECK_FAIL"), QStringLiteral("refused from now on")}});
  ASSERT_TRUE(await(b.saveConfig(QString::fromUtf8(singboxConfig()))));
  ASSERT_TRUE(await(b.startVPN(true, QStringLiteral("singbox")))) << await(b.getLastError()).toStdString();
  EXPECT_NE(token(), first);
  ASSERT_TRUE(await(b.stopVPN()));
  // A different text is checked (and refused).
  ASSERT_TRUE(await(b.saveConfig(QString::fromUtf8(singboxConfig(true)))));
  EXPECT_FALSE(await(b.startVPN(true, QStringLiteral("singbox"))));
  EXPECT_TRUE(await(b.getLastError()).contains(QStringLiteral("refused from now on")));
}

TEST_F(Protection, UnconfirmedPauseKeepsTheEngineRunning) {
  auto& b = protectedEngine();
  const qint64 pid = b.singboxProcessId();
  ASSERT_TRUE(pidAlive(pid));
  stopGuard();
  QTest::qWait(100);
  EXPECT_FALSE(await(b.stopVPN()));
  EXPECT_EQ(await(b.getLastError()), QStringLiteral("Could not confirm the internet block. Try again."));
  EXPECT_TRUE(pidAlive(pid));
  EXPECT_EQ(b.singboxProcessId(), pid);
  EXPECT_NE(telemetrySink->find(QStringLiteral("windows_protected_pause_failed")), nullptr);
  // With protection on a live switch is refused.
  installGuard();
  EXPECT_FALSE(await(b.selectOutbound(QStringLiteral("select"), QStringLiteral("direct"))));
}

TEST_F(Protection, EngineOutsideTheGuardFolderIsRefusedAndStopped) {
  // Located through the environment, the engine does not lie next to kiv-guard.
  const QString elsewhere = root + QStringLiteral("/elsewhere");
  QDir().mkpath(elsewhere);
  QFile::copy(kBin + QStringLiteral("/sing-box"), elsewhere + QStringLiteral("/sing-box"));
  qputenv("KIVVPN_SINGBOX_EXECUTABLE", (elsewhere + QStringLiteral("/sing-box")).toUtf8());
  auto& b = make();
  ASSERT_TRUE(await(b.saveConfig(QString::fromUtf8(singboxConfig()))));
  ASSERT_TRUE(await(b.setKillSwitch(true)));
  EXPECT_FALSE(await(b.startVPN(false, QStringLiteral("singbox"))));
  qunsetenv("KIVVPN_SINGBOX_EXECUTABLE");
  EXPECT_TRUE(await(b.getLastError()).startsWith(QStringLiteral("Failed to start Windows VPN backend: Exception: Protection service error ")))
      << await(b.getLastError()).toStdString();
  EXPECT_EQ(b.singboxProcessId(), 0);
}

// The relay to the real guard, with a look at each answered request before the caller gets it.
QCoro::Task<Json> relayThen(QStringList words, std::function<void(QString)> answered) {
  Json reply = co_await requestWindowsGuard(words, GuardRelaySettings{kBin, 12000ms});
  answered(words.value(0));
  co_return reply;
}

// Kill switch turned on while connected, and the configuration saved again (a Connect) while the
// protected restart runs: the save waits for the restart, which starts the engine on the prepared
// configuration (its health inbound), so forwarding opens.
TEST_F(Protection, AConfigurationSavedWhileAProtectedRestartRunsWaitsForIt) {
  bool saveAtPrepare = false;
  std::optional<bool> saved;
  std::exception_ptr saveError;
  settings.guardRequester = [&](QStringList words) {
    return relayThen(std::move(words), [&](QString word) {
      if (word != QLatin1String("prepare") || !saveAtPrepare) return;
      saveAtPrepare = false;
      // Right after the prepared configuration is written, while the start goes on.
      QTimer::singleShot(
          0, [&] { awaitInto<bool>(backend->saveConfig(QString::fromUtf8(singboxConfig())), &saved, &saveError); });
    });
  };
  auto& b = make();
  const QString mapping =
      QStringLiteral(KIV_PROBE_HOST) + QStringLiteral(":443:127.0.0.1:") + readFile(portFile).trimmed();
  qputenv("KIV_PROBE_CONNECT_TO", mapping.toUtf8());
  ASSERT_TRUE(await(b.saveConfig(QString::fromUtf8(singboxConfig()))));
  ASSERT_TRUE(await(b.startVPN(false, QStringLiteral("singbox")))) << await(b.getLastError()).toStdString();

  saveAtPrepare = true;
  ASSERT_TRUE(await(b.setKillSwitch(true))) << await(b.getLastError()).toStdString();
  ASSERT_TRUE(QTest::qWaitFor([&] { return saved.has_value() || saveError; }, 5000));
  EXPECT_TRUE(saved.value_or(false));
  EXPECT_TRUE(await(b.startVPN(true, QStringLiteral("singbox"))));
  EXPECT_TRUE(QTest::qWaitFor([&] { return forwardingOpen(guardRoot); }, 10000))
      << "the engine started on a configuration without its health inbound\nguard events:\n"
      << readFile(guardRoot + QStringLiteral("/events.log")).toStdString();
}

// The guard stops (a debugger, a busy machine) while a request is on its way: the client is told
// the request went unconfirmed, and the guard, once it runs again, does not carry it out late.
class StalledGuard : public Protection {
 protected:
  void TearDown() override {
    if (stalled) ::kill(static_cast<pid_t>(guardServicePid()), SIGCONT);
    Protection::TearDown();
  }
  void stall() {
    ASSERT_EQ(::kill(static_cast<pid_t>(guardServicePid()), SIGSTOP), 0);
    stalled = true;
  }
  void resume() {
    ASSERT_EQ(::kill(static_cast<pid_t>(guardServicePid()), SIGCONT), 0);
    stalled = false;
    // Whatever it still had queued is read now.
    QTest::qWait(800);
  }
  Json guardStatus() {
    return await(requestWindowsGuard({QStringLiteral("status")}, GuardRelaySettings{kBin, 5000ms}));
  }
  bool stalled = false;
};

TEST_F(StalledGuard, ARequestSentWhileTheGuardIsStoppedIsNotCarriedOutAfterItResumes) {
  settings.guardTimeLimit = 1500ms;
  struct Case {
    const char* name;
    bool protectedConnection;  // connected with the kill switch on before the stall
    bool killSwitchBefore;
    std::function<QCoro::Task<bool>(WindowsSingboxBackend&)> operation;
  };
  const Case cases[] = {
      {"disconnect (pause)", true, true, [](WindowsSingboxBackend& b) { return b.stopVPN(); }},
      {"kill switch on (enable)", false, false, [](WindowsSingboxBackend& b) { return b.setKillSwitch(true); }},
      {"kill switch off (disable)", false, true, [](WindowsSingboxBackend& b) { return b.setKillSwitch(false); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (backend) {
      if (backend->singboxProcessId()) await(backend->stopVPN());
      backend->dispose();
      backend.reset();
    }
    // A guard of its own per case, from a fresh state folder.
    stopGuard();
    guardRoot =
        root + QStringLiteral("/guard-") +
        QString::fromUtf8(c.name).section(QLatin1Char(' '), -1).remove(QLatin1Char('(')).remove(QLatin1Char(')'));
    QDir().mkpath(guardRoot);
    qputenv("KIV_GUARD_ROOT", guardRoot.toUtf8());
    installGuard();
    WindowsSingboxBackend* b = nullptr;
    if (c.protectedConnection) {
      b = &protectedEngine();
      ASSERT_TRUE(QTest::qWaitFor([&] { return forwardingOpen(guardRoot); }, 10000));
    } else {
      b = &make();
      if (c.killSwitchBefore) ASSERT_TRUE(await(b->setKillSwitch(true)));
    }
    const Json before = guardStatus();

    stall();
    EXPECT_FALSE(await(c.operation(*b)));
    EXPECT_EQ(b->lastFailure().kind, BackendFailure::Kind::unconfirmed) << b->lastFailure().technical.toStdString();
    resume();

    const Json after = guardStatus();
    EXPECT_EQ(after.value("enabled", !before.value("enabled", false)), before.value("enabled", false)) << after.dump();
    EXPECT_EQ(after.value("paused", !before.value("paused", false)), before.value("paused", false)) << after.dump();
    if (c.protectedConnection) {
      EXPECT_TRUE(pidAlive(b->singboxProcessId()));
      EXPECT_TRUE(forwardingOpen(guardRoot)) << "the stale pause ended forwarding";
    }
    // Asked again, it is carried out.
    EXPECT_TRUE(await(c.operation(*b))) << await(b->getLastError()).toStdString();
  }
}

}  // namespace
}  // namespace kiv::test
