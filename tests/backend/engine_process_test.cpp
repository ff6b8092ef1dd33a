// The backend against the real engine stand-ins and the real guard stand-in (protection off).
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <functional>
#include <sched.h>
#include <unistd.h>

#include "support/backend_world.h"
#include "engines/executable_lookup.h"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;

// Running, for a process that is not this test's child: one that has ended may stay a zombie until
// whoever adopted it reaps it.
bool pidRunning(qint64 pid) {
  if (!pidAlive(pid)) return false;
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return false;
  const QByteArray text = stat.readAll();
  const qsizetype close = text.lastIndexOf(')');
  return close < 0 || text.mid(close + 2, 1) != "Z";
}

class EngineProcess : public BackendWorld {
 protected:
  WindowsSingboxBackend& started(bool logDisabled = false) {
    auto& b = make();
    EXPECT_TRUE(await(b.saveConfig(QString::fromUtf8(singboxConfig(logDisabled)))));
    return b;
  }
};

TEST_F(EngineProcess, ModeIsNormalisedAndASecondStartReusesTheEngine) {
  auto& b = started();
  QSignalSpy status(&b, &VpnBackend::statusChanged);
  EXPECT_FALSE(await(b.startVPN(false, QStringLiteral("vkturn"))));
  EXPECT_EQ(await(b.getLastError()), QStringLiteral("Windows does not support vkturn yet. Use VLESS (direct)."));
  ASSERT_TRUE(await(b.startVPN(false, QStringLiteral("  SingBox "))));
  const qint64 pid = b.singboxProcessId();
  ASSERT_TRUE(pidAlive(pid));
  ASSERT_TRUE(QTest::qWaitFor([&] { return statuses(status).contains(QStringLiteral("Started")); }, 5000));
  EXPECT_EQ(statuses(status), (QStringList{QStringLiteral("Starting"), QStringLiteral("Started")}));
  EXPECT_EQ(status.at(1).at(0).toMap().value(QStringLiteral("statusCode")).toInt(), 2);
  // A new configuration does not restart the running engine.
  ASSERT_TRUE(await(b.saveConfig(QString::fromUtf8(singboxConfig(true)))));
  EXPECT_TRUE(await(b.startVPN(false, QStringLiteral("direct"))));
  EXPECT_EQ(b.singboxProcessId(), pid);

  EXPECT_TRUE(await(b.stopVPN()));
  EXPECT_FALSE(pidAlive(pid));
  EXPECT_EQ(await(b.getVPNStatus()), QStringLiteral("Stopped"));
  const auto* exited = telemetrySink->find(QStringLiteral("windows_backend_process_exited"));
  ASSERT_NE(exited, nullptr);
  EXPECT_EQ(exited->level, QStringLiteral("info"));
}

TEST_F(EngineProcess, StopWithNothingRunningStillReportsStopped) {
  auto& b = make();
  QSignalSpy status(&b, &VpnBackend::statusChanged);
  EXPECT_TRUE(await(b.stopVPN()));
  ASSERT_TRUE(QTest::qWaitFor([&] { return status.size() == 1; }, 2000));
  EXPECT_EQ(statuses(status), QStringList{QStringLiteral("Stopped")});
}

TEST_F(EngineProcess, OverlappingStartsRunOneAfterTheOther) {
  auto& b = started();
  QSignalSpy status(&b, &VpnBackend::statusChanged);
  auto first = b.startVPN(false, QStringLiteral("singbox"));
  auto second = b.startVPN(false, QStringLiteral("singbox"));
  EXPECT_TRUE(await(std::move(first)));
  EXPECT_TRUE(await(std::move(second)));
  QTest::qWait(100);
  EXPECT_EQ(statuses(status).count(QStringLiteral("Starting")), 1);
}

TEST_F(EngineProcess, EngineExitIsClassifiedByCode) {
  for (const int code : {0, 1}) {
    SCOPED_TRACE(code);
    if (!backend) started(true);
    auto& b = *backend;
    telemetrySink->events.clear();
    hooks({{QStringLiteral("KIV_STANDIN_CRASH_AFTER_MS"), QStringLiteral("400")},
           {QStringLiteral("KIV_STANDIN_CRASH_CODE"), QString::number(code)}});
    QSignalSpy status(&b, &VpnBackend::statusChanged);
    ASSERT_TRUE(await(b.startVPN(false, QStringLiteral("singbox"))));
    ASSERT_TRUE(QTest::qWaitFor([&] { return b.singboxProcessId() == 0; }, 5000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return statuses(status).contains(QStringLiteral("Stopped")); }, 2000));
    const auto* exited = telemetrySink->find(QStringLiteral("windows_backend_process_exited"));
    ASSERT_NE(exited, nullptr);
    EXPECT_EQ(exited->level, code ? QStringLiteral("error") : QStringLiteral("info"));
    EXPECT_EQ(await(b.getLastError()), code ? QStringLiteral("VPN process exited with code 1") : QString());
    QFile::remove(settings.runtimeDirectory + QStringLiteral("/standin-hooks.json"));
  }
}

TEST_F(EngineProcess, DebugLogKeepsTheLast400Lines) {
  QStringList lines;
  for (int i = 1; i <= 401; ++i) lines << QStringLiteral("line %1").arg(i);
  hooks({{QStringLiteral("KIV_STANDIN_EMIT_LINES"), lines.join(QLatin1Char('\n'))}});
  auto& b = started(true);
  QSignalSpy log(&b, &VpnBackend::logMessage);
  ASSERT_TRUE(await(b.startVPN(false, QStringLiteral("singbox"))));
  ASSERT_TRUE(QTest::qWaitFor([&] { return log.size() >= 401; }, 8000)) << log.size();
  EXPECT_EQ(await(b.getDebugLog()), lines.mid(1).join(QLatin1Char('\n')));
}

TEST_F(EngineProcess, CheckFailureReachesTheLastError) {
  hooks({{QStringLiteral("KIV_STANDIN_CHECK_FAIL"), QStringLiteral("outbound[0]: broken on purpose")}});
  auto& b = started();
  EXPECT_FALSE(await(b.startVPN(false, QStringLiteral("singbox"))));
  EXPECT_TRUE(await(b.getLastError()).contains(QStringLiteral("outbound[0]: broken on purpose")));
  EXPECT_EQ(b.singboxProcessId(), 0);
  EXPECT_NE(telemetrySink->find(QStringLiteral("windows_backend_config_check_failed")), nullptr);
}

TEST_F(EngineProcess, AnAcceptedConfigurationIsNotCheckedAgainButAChangedOneIs) {
  auto& b = started();
  ASSERT_TRUE(await(b.startVPN(false, QStringLiteral("singbox"))));
  ASSERT_TRUE(await(b.stopVPN()));
  // The engine would now refuse everything: the same configuration starts without asking it.
  hooks({{QStringLiteral("KIV_STANDIN_CHECK_FAIL"), QStringLiteral("refused from now on")}});
  ASSERT_TRUE(await(b.startVPN(false, QStringLiteral("singbox"))));
  ASSERT_TRUE(await(b.stopVPN()));
  // A different configuration is checked, and a refusal is not remembered as an answer.
  ASSERT_TRUE(await(b.saveConfig(QString::fromUtf8(singboxConfig(true)))));
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_FALSE(await(b.startVPN(false, QStringLiteral("singbox"))));
    EXPECT_TRUE(await(b.getLastError()).contains(QStringLiteral("refused from now on")));
  }
  QFile::remove(settings.runtimeDirectory + QStringLiteral("/standin-hooks.json"));
  EXPECT_TRUE(await(b.startVPN(false, QStringLiteral("singbox"))));
  EXPECT_TRUE(await(b.stopVPN()));
}

TEST_F(EngineProcess, StartWithoutConfigOrGuardIsRefused) {
  auto& b = make();
  EXPECT_FALSE(await(b.startVPN(false, QStringLiteral("singbox"))));
  EXPECT_EQ(await(b.getLastError()), QStringLiteral("Windows config is missing. Save config before starting."));
  // Reading does not consume: the interruption report and the error line both read it.
  EXPECT_EQ(await(b.getLastError()), QStringLiteral("Windows config is missing. Save config before starting."));
  EXPECT_EQ(await(b.getVPNStatus()), await(b.getVPNStatus()));
  ASSERT_TRUE(await(b.saveConfig(QString::fromUtf8(singboxConfig()))));
  stopGuard();
  QTest::qWait(100);
  EXPECT_FALSE(await(b.startVPN(false, QStringLiteral("singbox"))));
  EXPECT_EQ(await(b.getLastError()), QStringLiteral("Kiv B2B protection service is unavailable."));
  EXPECT_EQ(b.singboxProcessId(), 0);
}

TEST_F(EngineProcess, MissingGuardExecutableIsRefusedWithoutCrashing) {
  // The relay fails to start; its process object must outlive the failure signal it is inside of.
  settings.applicationDirectory = root + QStringLiteral("/empty-app");
  QDir().mkpath(settings.applicationDirectory);
  backend = std::make_unique<WindowsSingboxBackend>(settings);
  ASSERT_TRUE(await(backend->saveConfig(QString::fromUtf8(singboxConfig()))));
  EXPECT_FALSE(await(backend->startVPN(false, QStringLiteral("singbox"))));
  EXPECT_EQ(await(backend->getLastError()), QStringLiteral("Kiv B2B protection service is unavailable."));
  EXPECT_EQ(await(backend->getProtectionState()).phase, VpnProtectionPhase::unconfirmed);
  QTest::qWait(50);
}

TEST_F(EngineProcess, XhttpStagesTheGeodataItHasAndNamesWhatIsMissing) {
  // A bundle without geosite.dat: xray and the guard are there, geoip.dat too.
  const QString app = root + QStringLiteral("/app");
  QDir().mkpath(app);
  for (const char* f : {"kiv-guard", "xray", "geoip.dat"}) QFile::copy(kBin + QLatin1Char('/') + QLatin1String(f), app + QLatin1Char('/') + QLatin1String(f));
  settings.applicationDirectory = app;
  auto& b = make();
  // The configuration the client writes then leaves out what needs the missing file.
  const QStringList unavailable = b.unavailableEngineData();
  for (const char* reference : {"geosite:category-ru", "geosite:category-ads-all"})
    EXPECT_TRUE(unavailable.contains(QLatin1String(reference))) << reference;
  for (const char* reference : {"geoip:ru", "geoip:private"}) EXPECT_FALSE(unavailable.contains(QLatin1String(reference))) << reference;

  const QString xray = QStringLiteral(
      R"({"log":{"loglevel":"warning"},"inbounds":[],"outbounds":[{"tag":"vpn","protocol":"vless",)"
      R"("settings":{"vnext":[{"address":"203.0.113.7","port":443,"users":[{"id":"11111111-2222-3333-4444-555555555555","encryption":"none"}]}]}},)"
      R"({"tag":"direct","protocol":"freedom"}],"routing":{"rules":[{"type":"field","outboundTag":"direct","ip":["geoip:private"]}]}})");
  EXPECT_FALSE(await(b.startVPN(false, QStringLiteral("xhttp"))));
  EXPECT_EQ(await(b.getLastError()), QStringLiteral("Windows xhttp config missing. The app must prepare xray_config first."));
  ASSERT_TRUE(await(b.setSharedDefault(QStringLiteral("xray_config"), xray)));

  // The engine runs on the tunnel inbound the backend adds, with the data it has.
  QSignalSpy status(&b, &VpnBackend::statusChanged);
  ASSERT_TRUE(await(b.startVPN(false, QStringLiteral("XHTTP")))) << await(b.getLastError()).toStdString();
  ASSERT_TRUE(QTest::qWaitFor([&] { return statuses(status).contains(QStringLiteral("Started")); }, 5000));
  EXPECT_TRUE(QFileInfo::exists(settings.runtimeDirectory + QStringLiteral("/dat/geoip.dat")));
  EXPECT_FALSE(QFileInfo::exists(settings.runtimeDirectory + QStringLiteral("/dat/geosite.dat")));
  const Json written = *parseJson(readFile(settings.runtimeDirectory + QStringLiteral("/xray.json")));
  ASSERT_EQ(written["inbounds"].size(), 1u);
  EXPECT_EQ(written["inbounds"][0]["settings"]["name"], "Kiv B2B XHTTP");
  EXPECT_TRUE(pidAlive(b.xrayProcessId()));
}

// A change of networks is seen when the system reports it, not on a timer: in a network namespace
// of the test's own (only loopback, down), a new interface with an address turns "unknown" into
// "ethernet" although the poll period is an hour.
TEST_F(EngineProcess, NetworkChangesAreSeenWhenTheSystemReportsThem) {
  const QString ip = QStandardPaths::findExecutable(QStringLiteral("ip"));
  if (::geteuid() != 0 || ip.isEmpty()) GTEST_SKIP() << "needs root and ip for a network namespace";
  ASSERT_EQ(::unshare(CLONE_NEWNET), 0);  // this thread, and the children it starts
  settings.networkPollInterval = std::chrono::hours(1);
  auto& b = make();
  QSignalSpy changes(&b, &VpnBackend::networkChanged);
  QTest::qWait(300);  // the read at start: nothing to report yet
  ASSERT_TRUE(changes.isEmpty());
  const auto run = [&](const QString& args) { return QProcess::execute(ip, args.split(QLatin1Char(' '))) == 0; };
  if (!run(QStringLiteral("link add kivtest0 type veth peer name kivtest1")) &&
      !run(QStringLiteral("link add kivtest0 type dummy")))
    GTEST_SKIP() << "neither veth nor dummy interfaces here";
  ASSERT_TRUE(run(QStringLiteral("addr add 10.77.0.1/24 dev kivtest0")));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !changes.isEmpty(); }, 5000));
  EXPECT_EQ(changes.last().at(0).toMap().value(QStringLiteral("networkType")).toString(), QStringLiteral("ethernet"));
}

TEST_F(EngineProcess, SharedDefaultsStoreAndRuntimeFiles) {
  const QString runtime = settings.runtimeDirectory;
  writeFile(runtime + QStringLiteral("/shared-defaults.json"), R"({"a":1,"b":true,"c":null,"d":"text"})");
  auto& b = make();
  EXPECT_EQ(await(b.getSharedDefault(QStringLiteral("a"))), QStringLiteral("1"));
  EXPECT_EQ(await(b.getSharedDefault(QStringLiteral("b"))), QStringLiteral("true"));
  EXPECT_EQ(await(b.getSharedDefault(QStringLiteral("c"))), QStringLiteral("null"));
  EXPECT_EQ(await(b.getSharedDefault(QStringLiteral("never"))), QString());

  // Text the engine's table cannot check is not staged; an object gains the Clash API section.
  EXPECT_FALSE(await(b.saveConfig(QStringLiteral("not json"))));
  EXPECT_FALSE(QFile::exists(runtime + QStringLiteral("/sing-box.json")));
  EXPECT_FALSE(await(b.saveConfig(QStringLiteral(R"({"services":[{"type":"derp","listen":"0.0.0.0"}]})"))));
  EXPECT_FALSE(QFile::exists(runtime + QStringLiteral("/sing-box.json")));
  EXPECT_TRUE(await(b.saveConfig(QStringLiteral(R"({"experimental":{"cache_file":{"enabled":true}}})"))));
  const Json saved = *parseJson(readFile(runtime + QStringLiteral("/sing-box.json")));
  EXPECT_EQ(saved["experimental"]["cache_file"]["enabled"], true);
  EXPECT_EQ(saved["experimental"]["clash_api"]["secret"], toStd(b.clashSecret()));
  EXPECT_EQ(b.clashSecret().size(), 43);
  EXPECT_EQ(QFileInfo(runtime + QStringLiteral("/sing-box.json")).permissions() & (QFile::ReadOther | QFile::ReadGroup), 0);

  EXPECT_TRUE(await(b.clearRuntimeState()));
  for (const char* f : {"shared-defaults.json", "sing-box.json", "xray.json"})
    EXPECT_FALSE(QFileInfo::exists(runtime + QLatin1Char('/') + QLatin1String(f))) << f;
  EXPECT_EQ(await(b.getSharedDefault(QStringLiteral("a"))), QString());
  EXPECT_TRUE(await(b.setSharedDefault(QStringLiteral("k"), QStringLiteral("v"))));
  EXPECT_EQ(parseJson(readFile(runtime + QStringLiteral("/shared-defaults.json"))), Json::parse(R"({"k":"v"})"));
  // The held value again writes nothing; a write that failed, or a file that is gone, is written again.
  const QString store = runtime + QStringLiteral("/shared-defaults.json");
  writeFile(store, R"({"k":"v","marker":"kept"})");
  EXPECT_TRUE(await(b.setSharedDefault(QStringLiteral("k"), QStringLiteral("v"))));
  EXPECT_EQ(parseJson(readFile(store)), Json::parse(R"({"k":"v","marker":"kept"})"));
  QFile::remove(store);
  ASSERT_TRUE(QDir().mkdir(store));  // the next write cannot replace a folder
  EXPECT_TRUE(await(b.setSharedDefault(QStringLiteral("k"), QStringLiteral("w"))));
  ASSERT_TRUE(QDir(store).removeRecursively());
  writeFile(store, R"({"k":"stale"})");
  EXPECT_TRUE(await(b.setSharedDefault(QStringLiteral("k"), QStringLiteral("w"))));
  EXPECT_EQ(parseJson(readFile(store)), Json::parse(R"({"k":"w"})"));
  QFile::remove(store);
  EXPECT_TRUE(await(b.setSharedDefault(QStringLiteral("k"), QStringLiteral("w"))));
  EXPECT_EQ(parseJson(readFile(store)), Json::parse(R"({"k":"w"})"));

  // A store file holding an array is ignored.
  backend.reset();
  writeFile(runtime + QStringLiteral("/shared-defaults.json"), R"([1,2])");
  auto& fresh = make();
  EXPECT_EQ(await(fresh.getSharedDefault(QStringLiteral("k"))), QString());
}

TEST_F(EngineProcess, TrafficLatencyAndOutboundSwitchThroughTheClashApi) {
  auto& b = started(true);
  QSignalSpy traffic(&b, &VpnBackend::trafficUpdate);
  QSignalSpy latency(&b, &VpnBackend::latencyUpdate);
  ASSERT_TRUE(await(b.startVPN(false, QStringLiteral("singbox"))));
  ASSERT_TRUE(QTest::qWaitFor([&] { return traffic.size() >= 3; }, 8000));
  const QVariantMap last = traffic.last().at(0).toMap();
  EXPECT_GT(last.value(QStringLiteral("rx")).toLongLong(), 0);
  EXPECT_GT(last.value(QStringLiteral("tx")).toLongLong(), 0);
  // The stand-in grows ~90 kB/s down and ~12 kB/s up.
  EXPECT_GT(last.value(QStringLiteral("downlinkSpeed")).toLongLong(), 20000);
  EXPECT_GT(last.value(QStringLiteral("uplinkSpeed")).toLongLong(), 2000);
  EXPECT_TRUE(last.value(QStringLiteral("formattedDownlinkSpeed")).toString().endsWith(QStringLiteral("KiB/s")));

  EXPECT_TRUE(await(b.urlTest(QStringLiteral("proxy"))));
  ASSERT_TRUE(QTest::qWaitFor([&] { return latency.size() == 1; }, 2000));
  const QVariantMap report = latency.at(0).at(0).toMap();
  EXPECT_EQ(report.value(QStringLiteral("tag")).toString(), QStringLiteral("proxy"));
  EXPECT_GT(report.value(QStringLiteral("proxy")).toLongLong(), 0);
  EXPECT_EQ(report.value(QStringLiteral("proxy")), report.value(QStringLiteral("delayMs")));

  EXPECT_TRUE(await(b.selectOutbound(QStringLiteral("select"), QStringLiteral("direct"))));
  // A switch the engine refused (an error status, even with a message object) fails with its
  // reason; so does one whose API connection broke.
  const auto switchFailure = [&](const QString& member) {
    try {
      await(b.selectOutbound(QStringLiteral("select"), member));
    } catch (const std::exception& e) {
      return describeError(e).text;
    }
    return QStringLiteral("switched");
  };
  EXPECT_EQ(switchFailure(QStringLiteral("nope")), "Exception: Clash API: Selector update error: not found");

  // One group test answers for every member of the selector, and reports them.
  const auto group = await(b.urlTestGroup(QStringLiteral("select")));
  ASSERT_TRUE(group.has_value());
  EXPECT_EQ(group->keys(), (QStringList{"direct", "proxy"}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return latency.size() == 2; }, 2000));
  EXPECT_EQ(latency.at(1).at(0).toMap(), *group);
  EXPECT_FALSE(await(b.urlTestGroup(QStringLiteral("proxy"))).has_value());  // not a group

  hooks({{QStringLiteral("KIV_STANDIN_DELAY"), QStringLiteral("timeout")},
         {QStringLiteral("KIV_STANDIN_SELECT_FAIL"), QStringLiteral("write: broken pipe")}});
  QTest::qWait(300);
  EXPECT_FALSE(await(b.urlTest(QStringLiteral("proxy"))));
  EXPECT_EQ(await(b.urlTestGroup(QStringLiteral("select"))), std::optional<QVariantMap>(QVariantMap{}));
  EXPECT_EQ(latency.size(), 2);
  EXPECT_EQ(switchFailure(QStringLiteral("proxy")), "Exception: Clash API: write: broken pipe");
  hooks({{QStringLiteral("KIV_STANDIN_API"), QStringLiteral("refuse")}});
  QTest::qWait(300);
  EXPECT_TRUE(switchFailure(QStringLiteral("proxy")).startsWith("SocketException: Clash API: "));
}

TEST_F(EngineProcess, HostileEngineNeverBreaksTheClient) {
  std::vector<QString> uncaught;
  setUncaughtErrorHandler([&](std::exception_ptr e) { uncaught.push_back(describeError(e).text); });
  hooks({{QStringLiteral("KIV_STANDIN_INVALID_UTF8"), QStringLiteral("1")},
         {QStringLiteral("KIV_STANDIN_IGNORE_SIGTERM"), QStringLiteral("1")},
         {QStringLiteral("KIV_STANDIN_API"), QStringLiteral("garbage")},
         {QStringLiteral("KIV_STANDIN_EMIT_LINES"), QStringLiteral("after the bad line")},
         {QStringLiteral("KIV_STANDIN_EMIT_AFTER_MS"), QStringLiteral("300")}});
  settings.stopTimeLimit = 700ms;
  auto& b = started(true);
  QSignalSpy traffic(&b, &VpnBackend::trafficUpdate);
  QSignalSpy log(&b, &VpnBackend::logMessage);
  ASSERT_TRUE(await(b.startVPN(false, QStringLiteral("singbox"))));
  const qint64 pid = b.singboxProcessId();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !log.isEmpty(); }, 5000));
  EXPECT_EQ(log.last().at(0).toMap().value(QStringLiteral("message")).toString(), QStringLiteral("after the bad line"));
  ASSERT_FALSE(uncaught.empty());
  EXPECT_TRUE(uncaught.front().contains(QStringLiteral("UTF-8")));
  QTest::qWait(600);
  EXPECT_TRUE(traffic.isEmpty());
  EXPECT_NE(telemetrySink->find(QStringLiteral("windows_backend_clash_request_failed")), nullptr);
  EXPECT_FALSE(await(b.urlTest(QStringLiteral("proxy"))));

  EXPECT_TRUE(await(b.stopVPN()));
  EXPECT_NE(telemetrySink->find(QStringLiteral("windows_runtime_stop_timeout")), nullptr);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !pidAlive(pid); }, 3000));
  setUncaughtErrorHandler({});
}

// Where the engines come from: a release client (elevated on Windows) takes them from its own
// folder only; places the user can write serve development builds alone.
TEST(EngineLookupRules, ReleaseBuildsTakeEnginesFromTheInstallFolderOnly) {
  QTemporaryDir dir;
  const QString app = dir.path() + QStringLiteral("/app"), runtime = dir.path() + QStringLiteral("/runtime"),
                elsewhere = dir.path() + QStringLiteral("/elsewhere"), onPath = dir.path() + QStringLiteral("/path");
  for (const QString& d : {app, runtime, elsewhere, onPath}) QDir().mkpath(d);
  const auto place = [](const QString& folder, const char* name) {
    const QString file = folder + QLatin1Char('/') + QLatin1String(name);
    QFile f(file);
    f.open(QIODevice::WriteOnly);
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return file;
  };
  const QString oldPath = qEnvironmentVariable("PATH");
  struct Case {
    const char* where;
    std::function<void()> arrange;
    bool developmentFinds;
  };
  const std::vector<Case> cases{
      {"environment variable", [&] { qputenv("KIVVPN_SINGBOX_EXECUTABLE", place(elsewhere, "sing-box").toUtf8()); }, true},
      {"per-user runtime folder", [&] { place(runtime, "sing-box"); }, true},
      {"system search path", [&] { place(onPath, "sing-box"); qputenv("PATH", onPath.toUtf8()); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    c.arrange();
    EXPECT_EQ(findSingboxExecutable(app, runtime, EngineLookup::development).has_value(), c.developmentFinds);
    EXPECT_EQ(findSingboxExecutable(app, runtime, EngineLookup::installFolderOnly), std::nullopt);
    qunsetenv("KIVVPN_SINGBOX_EXECUTABLE");
    qputenv("PATH", oldPath.toUtf8());
    for (const QString& d : {runtime, elsewhere, onPath}) QFile::remove(d + QStringLiteral("/sing-box"));
  }
  // xray and the data files likewise; the install folder's copies serve both builds.
  place(runtime, "xray");
  place(runtime, "geoip.dat");
  EXPECT_EQ(findXrayExecutable(app, runtime, EngineLookup::installFolderOnly), std::nullopt);
  EXPECT_EQ(findBundledFile(QStringLiteral("geoip.dat"), app, runtime, EngineLookup::installFolderOnly), std::nullopt);
  EXPECT_TRUE(findBundledFile(QStringLiteral("geoip.dat"), app, runtime, EngineLookup::development).has_value());
  const QString bundled = place(app, "sing-box");
  qputenv("KIVVPN_SINGBOX_EXECUTABLE", place(elsewhere, "sing-box").toUtf8());
  EXPECT_EQ(findSingboxExecutable(app, runtime, EngineLookup::installFolderOnly), std::optional<QString>(bundled));
  qunsetenv("KIVVPN_SINGBOX_EXECUTABLE");
}

// Engine processes on their own, with plain shell commands as engines.
TEST(EngineProcessesAlone, AnEarlierEnginesExitDoesNotCancelTheNewEnginesConfirmation) {
  struct Case {
    const char* name;
    EngineKind earlier;
  };
  for (const Case& c : {Case{"old xray ends after a new sing-box started", EngineKind::xray},
                        Case{"forgotten sing-box ends after its successor started", EngineKind::singbox}}) {
    SCOPED_TRACE(c.name);
    QTemporaryDir dir;
    EngineProcesses engines(ComponentLog(QStringLiteral("test"), QStringLiteral("test")), 2000ms, 400ms);
    QSignalSpy confirmed(&engines, &EngineProcesses::confirmed);
    const QString sh = QStringLiteral("/bin/sh");
    await(engines.start(c.earlier, sh, {QStringLiteral("-c"), QStringLiteral("sleep 0.15")}, dir.path(), {}));
    if (c.earlier == EngineKind::singbox) engines.forget(EngineKind::singbox);
    await(engines.start(EngineKind::singbox, sh, {QStringLiteral("-c"), QStringLiteral("exec sleep 10")}, dir.path(), {}));
    engines.confirmStart(EngineKind::singbox);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !confirmed.isEmpty(); }, 3000));
    engines.setStopRequested(true);
    QCoro::waitFor(engines.stop(EngineKind::singbox));
  }
}

TEST_F(EngineProcess, AKillPastTheStopTimeLimitIsWaitedFor) {
  hooks({{QStringLiteral("KIV_STANDIN_IGNORE_SIGTERM"), QStringLiteral("1")}});
  settings.stopTimeLimit = 500ms;
  auto& b = started(true);
  ASSERT_TRUE(await(b.startVPN(false, QStringLiteral("singbox"))));
  const qint64 pid = b.singboxProcessId();
  QTest::qWait(300);
  EXPECT_TRUE(await(b.stopVPN()));
  EXPECT_FALSE(pidAlive(pid)) << "stop returned before the killed engine was gone";
}

// Quitting asks the engines to exit and gives them their shutdown; one that ignores the request is
// killed, and is gone when the backend is.
TEST_F(EngineProcess, QuitLetsTheEngineShutDownAndEndsOneThatIgnoresIt) {
  for (const bool ignores : {false, true}) {
    SCOPED_TRACE(ignores ? "ignores the request" : "shuts down");
    const QString log = settings.runtimeDirectory + QStringLiteral("/engine.log");
    QFile::remove(log);
    hooks(ignores ? QJsonObject{{QStringLiteral("KIV_STANDIN_IGNORE_SIGTERM"), QStringLiteral("1")}} : QJsonObject{});
    settings.stopTimeLimit = ignores ? 700ms : 5000ms;
    auto& b = make();
    QByteArray config = singboxConfig();
    config.replace(R"("log":{"level":"info")", R"("log":{"level":"info","output":"engine.log")");
    ASSERT_TRUE(await(b.saveConfig(QString::fromUtf8(config))));
    QSignalSpy status(&b, &VpnBackend::statusChanged);
    ASSERT_TRUE(await(b.startVPN(false, QStringLiteral("singbox"))));
    const qint64 pid = b.singboxProcessId();
    ASSERT_TRUE(QTest::qWaitFor([&] { return statuses(status).contains(QStringLiteral("Started")); }, 5000));
    // The engine has its signal handling in place once it reports its start.
    ASSERT_TRUE(QTest::qWaitFor([&] { return readFile(log).contains(QStringLiteral("sing-box started")); }, 10000));
    b.dispose();
    backend.reset();
    EXPECT_FALSE(pidAlive(pid));
    if (!ignores) EXPECT_TRUE(readFile(log).contains(QStringLiteral("sing-box: closing"))) << readFile(log).toStdString();
  }
}

// An engine left by an earlier client (for example one killed before it could end it) holds the
// Clash API port; the next start ends it first. A process that merely has a recorded pid but runs
// another program is left alone.
TEST_F(EngineProcess, ALeftoverEngineOfOursIsEndedBeforeTheNextStart) {
  auto& b = started(true);
  const QString runtime = settings.runtimeDirectory;
  qint64 leftover = 0, foreign = 0;
  ASSERT_TRUE(QProcess::startDetached(kBin + QStringLiteral("/sing-box"),
                                      {QStringLiteral("run"), QStringLiteral("-D"), runtime, QStringLiteral("-c"),
                                       runtime + QStringLiteral("/sing-box.json")},
                                      runtime, &leftover));
  ASSERT_TRUE(QProcess::startDetached(QStringLiteral("/bin/sleep"), {QStringLiteral("30")}, runtime, &foreign));
  writeFile(runtime + QLatin1Char('/') + EngineProcesses::kRecordFileName,
            QStringLiteral("singbox %1 %2\nxray %3 %4\n")
                .arg(leftover).arg(kBin + QStringLiteral("/sing-box"))
                .arg(foreign).arg(kBin + QStringLiteral("/xray")).toUtf8());
  QTest::qWait(500);  // the leftover binds the Clash API port
  QSignalSpy status(&b, &VpnBackend::statusChanged);
  ASSERT_TRUE(await(b.startVPN(false, QStringLiteral("singbox"))));
  EXPECT_FALSE(pidRunning(leftover));
  EXPECT_TRUE(pidRunning(foreign));
  ASSERT_TRUE(QTest::qWaitFor([&] { return statuses(status).contains(QStringLiteral("Started")); }, 5000))
      << statuses(status).join(QLatin1Char(' ')).toStdString() << " " << await(b.getLastError()).toStdString();
  QTest::qWait(300);
  EXPECT_TRUE(pidAlive(b.singboxProcessId()));
  if (pidRunning(leftover)) ::kill(static_cast<pid_t>(leftover), SIGKILL);
  ::kill(static_cast<pid_t>(foreign), SIGKILL);
}

// A client killed outright (SIGKILL: no shutdown code runs) takes its engines with it, and the next
// client connects cleanly on the same Clash port and runtime folder. The client is this test program
// run again as a child, with the real backend and the engine stand-ins.
TEST_F(EngineProcess, AKilledClientLeavesNoEngineAndTheNextConnectIsClean) {
  ASSERT_TRUE(await(make().saveConfig(QString::fromUtf8(singboxConfig(true)))));
  backend.reset();
  QProcess client;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("KIV_KILL_CLIENT_RUNTIME"), settings.runtimeDirectory);
  env.insert(QStringLiteral("KIV_KILL_CLIENT_PORT"), QString::number(settings.clashPort));
  env.insert(QStringLiteral("KIV_KILL_CLIENT_PROFILE"), root + QStringLiteral("/client-profile"));
  client.setProcessEnvironment(env);
  client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  client.start(QCoreApplication::applicationFilePath(),
               {QStringLiteral("--gtest_filter=KillClientChild.RunsAnEngineUntilKilled")});
  ASSERT_TRUE(QTest::qWaitFor([&] { return client.canReadLine() || client.state() == QProcess::NotRunning; }, 15000));
  qint64 engine = 0;
  while (client.canReadLine() || client.waitForReadyRead(10000)) {
    const QByteArray line = client.readLine().trimmed();
    if (line.startsWith("engine-pid ")) {
      engine = line.mid(11).toLongLong();
      break;
    }
  }
  ASSERT_GT(engine, 0);
  ASSERT_TRUE(pidRunning(engine));
  ::kill(static_cast<pid_t>(client.processId()), SIGKILL);
  ASSERT_TRUE(client.waitForFinished(5000));
  const bool gone = QTest::qWaitFor([&] { return !pidRunning(engine); }, 3000);
  EXPECT_TRUE(gone) << "the engine outlived the killed client";
  if (!gone) ::kill(static_cast<pid_t>(engine), SIGKILL);

  auto& b = make();
  QSignalSpy status(&b, &VpnBackend::statusChanged);
  ASSERT_TRUE(await(b.startVPN(false, QStringLiteral("singbox"))));
  ASSERT_TRUE(QTest::qWaitFor([&] { return statuses(status).contains(QStringLiteral("Started")); }, 5000));
  QTest::qWait(300);
  EXPECT_TRUE(pidAlive(b.singboxProcessId()));
  EXPECT_EQ(await(b.getLastError()), QString());
}

// The client of the test above; skipped unless that test starts it.
TEST(KillClientChild, RunsAnEngineUntilKilled) {
  const QString runtime = qEnvironmentVariable("KIV_KILL_CLIENT_RUNTIME");
  if (runtime.isEmpty()) GTEST_SKIP() << "run by AKilledClientLeavesNoEngineAndTheNextConnectIsClean";
  paths::setProfileRoot(qEnvironmentVariable("KIV_KILL_CLIENT_PROFILE"));
  WindowsSingboxBackendSettings settings;
  settings.runtimeDirectory = runtime;
  settings.applicationDirectory = kBin;
  settings.clashPort = static_cast<quint16>(qEnvironmentVariableIntValue("KIV_KILL_CLIENT_PORT"));
  settings.startConfirmDelay = 300ms;
  WindowsSingboxBackend b(settings);
  ASSERT_TRUE(await(b.startVPN(false, QStringLiteral("singbox")))) << await(b.getLastError()).toStdString();
  std::printf("engine-pid %lld\n", static_cast<long long>(b.singboxProcessId()));
  std::fflush(stdout);
  QTest::qWait(60000);
}

}  // namespace
}  // namespace kiv::test
