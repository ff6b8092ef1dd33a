// Protection with the real guard stand-in: the guarded start, the health probe through the
// engine's health inbound, and the stop that must be confirmed as a block first.
#include <QJsonArray>
#include <QJsonObject>
#include <set>

#include "backend_world.h"
#include "build_settings.h"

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

}  // namespace
}  // namespace kiv::test
