// A private world per fault-injection test: the real state object inside the root application
// state (with its one-second protection watch), the real engine backend running the engine
// stand-ins, the real guard stand-in under a fresh KIV_GUARD_ROOT, the real panel client against
// the local panel on ephemeral ports, and a probe endpoint for the guard's health probe.
#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSaveFile>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <csignal>
#include <functional>
#include <memory>
#include <set>
#include <unistd.h>

#include "support/fakes.h"
#include "app.h"
#include "build_settings.h"
#include "core/async.h"
#include "core/paths.h"
#include "core/preferences.h"
#include "telemetry/diagnostics_service.h"
#include "panel/subscription_service.h"
#include "engines/windows_singbox_backend.h"
#include "state/vpn_state.h"
#include "support/build_tree.h"
#include "support/local_panel.h"

namespace kiv::test {

inline const QString kAlice = QString::fromLatin1(LocalPanel::kAliceToken);

// Telemetry that also notes when each event arrived (ms since the world began).
class TimedTelemetry : public FakeTelemetry {
 public:
  QCoro::Task<void> logEvent(QString event, EventArgs args) override {
    stamps.push_back({event, clock.elapsed()});
    co_await FakeTelemetry::logEvent(event, args);
  }
  QCoro::Task<void> captureMessage(QString message, QString event, Json fields, QString level, Json metrics) override {
    stamps.push_back({event, clock.elapsed()});
    co_await FakeTelemetry::captureMessage(message, event, fields, level, metrics);
  }
  using FakeTelemetry::captureException;
  using FakeTelemetry::logEvent;
  qint64 firstAt(const QString& event, qint64 notBefore = 0) const {
    for (const auto& s : stamps)
      if (s.first == event && s.second >= notBefore) return s.second;
    return -1;
  }
  QElapsedTimer clock;
  std::vector<std::pair<QString, qint64>> stamps;
};

class RecoveryWorld : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    panel_ = new LocalPanel(LocalPanel::Options{.ports = {0, 0}});
    if (!panel_->start()) {
      startError_ = panel_->lastError();
      return;
    }
    // The guard's health probe reaches this endpoint through the engine's health inbound.
    probeDir_ = new QTemporaryDir();
    probePortFile_ = probeDir_->filePath(QStringLiteral("probe-port"));
    probe_ = new QProcess();
    const QString ca = QStringLiteral(KIV_DEV_CA_DIR);
    probe_->start(QStringLiteral("python3"), {QStringLiteral(KIV_PROBE_ENDPOINT), ca + QStringLiteral("/probe.crt"),
                                              ca + QStringLiteral("/probe.key"), probePortFile_});
    if (!QTest::qWaitFor([] { return QFileInfo::exists(probePortFile_); }, 10000))
      startError_ = QStringLiteral("probe endpoint did not start");
  }
  static void TearDownTestSuite() {
    if (probe_) {
      probe_->kill();
      probe_->waitForFinished(3000);
    }
    delete probe_;
    delete probeDir_;
    delete panel_;
    probe_ = nullptr;
    probeDir_ = nullptr;
    panel_ = nullptr;
  }

 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the guard stand-in's pipe serves and answers root only";
    ASSERT_TRUE(startError_.isEmpty()) << startError_.toStdString();
    ASSERT_TRUE(dir.isValid());
    root = dir.path();
    for (const char* sub : {"profile", "runtime", "guard"}) QDir(root).mkpath(QLatin1String(sub));
    paths::setProfileRoot(root + QStringLiteral("/profile"));
    guardRoot = root + QStringLiteral("/guard");
    runtime = root + QStringLiteral("/runtime");
    qputenv("KIV_GUARD_ROOT", guardRoot.toUtf8());
    qputenv("KIV_GUARD_PROBE_CA", (QStringLiteral(KIV_DEV_CA_DIR) + QStringLiteral("/ca.crt")).toUtf8());
    qunsetenv("KIV_PROBE_CONNECT_TO");
    ASSERT_TRUE(panel_->reset()) << panel_->lastError().toStdString();
    setProbeFailing(false);

    telemetrySink = std::make_shared<TimedTelemetry>();
    telemetrySink->clock.start();
    installTelemetry(telemetrySink);
    prefs = std::make_shared<Preferences>(root + QStringLiteral("/profile/prefs.ini"));
    prefs->setString(QStringLiteral("subscription_url"), subscriptionUrl());
    prefs->setBool(QStringLiteral("privacy_disclosure_v1"), true);

    backendSettings.runtimeDirectory = runtime;
    backendSettings.applicationDirectory = kBin;
    backendSettings.clashPort = static_cast<quint16>(freePort());
    backendSettings.startConfirmDelay = 300ms;
    backendSettings.clashPollInterval = 200ms;
    backendSettings.stopTimeLimit = 3000ms;

    // Shortened recovery times, in the proportions of the real ones where they race each other
    // (the error is read before the first reconnect fires).
    timing.lastErrorDelay = 50ms;
    timing.debugTailDelay = 50ms;
    timing.autoReconnectBaseDelay = 200ms;
    timing.autoReconnectStablePeriod = 5000ms;
    timing.stallGracePeriod = 600ms;
    timing.stallUploadOnlyPeriod = 1000ms;
    timing.stallRecoverySpacing = 30000ms;
    timing.postConnectRefreshDelay = 500ms;
  }

  void TearDown() override {
    if (app) {
      if (backend && (backend->singboxProcessId() || backend->xrayProcessId())) {
        kiv::waitBlocking(withTimeLimit(app->state()->disconnect(), 10000ms));
      }
      app->dispose();
      engine.reset();
      app.reset();
    }
    backend.reset();
    QCoreApplication::processEvents();
    stopGuard();
    installTelemetry(nullptr);
    qunsetenv("KIV_PROBE_CONNECT_TO");
    qunsetenv("KIV_GUARD_PROBE_CA");
  }

  QString subscriptionUrl() const {
    return QStringLiteral("https://panel.kiv.test:%1/subs/%2/config.json").arg(panel_->port(0)).arg(kAlice);
  }

  // ---- the world's parts ----
  void installGuard() {
    // The guard asks the engine's health inbound for the real probe host: only the engines
    // (started later, inheriting it) map that host to the local endpoint.
    qunsetenv("KIV_PROBE_CONNECT_TO");
    QProcess p;
    p.start(kBin + QStringLiteral("/kiv-guard"), {QStringLiteral("--install")});
    ASSERT_TRUE(p.waitForFinished(15000));
    ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    guardInstalled = true;
    qputenv("KIV_PROBE_CONNECT_TO", (QStringLiteral(KIV_PROBE_HOST) + QStringLiteral(":443:127.0.0.1:") +
                                     readText(probePortFile_).trimmed())
                                        .toUtf8());
  }
  qint64 guardPid() const {
    const auto doc = QJsonDocument::fromJson(readText(guardRoot + QStringLiteral("/service-status.json")).toUtf8());
    return doc.isObject() ? doc.object().value(QStringLiteral("pid")).toInteger() : 0;
  }
  void killGuard() {
    if (qint64 pid = guardPid(); pidAlive(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !pidAlive(guardPid()); }, 5000));
  }
  // A guard that stops answering (a debugger, a busy machine) and later goes on.
  void pauseGuard() {
    if (qint64 pid = guardPid(); pidAlive(pid)) {
      ::kill(static_cast<pid_t>(pid), SIGSTOP);
      guardPaused = true;
    }
  }
  void resumeGuard() {
    if (qint64 pid = guardPid(); pid > 0) ::kill(static_cast<pid_t>(pid), SIGCONT);
    guardPaused = false;
  }
  void stopGuard() {
    if (!guardInstalled) return;
    if (guardPaused) resumeGuard();
    killGuard();
    guardInstalled = false;
  }

  // Starts the client's state the way the application does, and waits for its start-up.
  VpnState& start(bool killSwitch) {
    if (!guardInstalled) installGuard();
    backend = std::make_shared<WindowsSingboxBackend>(backendSettings);
    app = std::make_unique<KivVpnAppState>([this] {
      VpnStateDeps deps;
      deps.backend = backend;
      PanelSettings ps;
      ps.dialTargets = QStringLiteral("panel.kiv.test=127.0.0.1");
      ps.caPath = LocalPanel::caPath();
      ps.standardPort = panel_->port(0);
      ps.alternatePort = panel_->port(1);
      auto p = prefs;
      ps.preferences = [p] { return p; };
      deps.panel = std::make_shared<SubscriptionService>(ps);
      DiagnosticsSettings ds;
      ds.preferences = [p] { return p; };
      deps.diagnostics = std::make_shared<DiagnosticsService>(ds);
      deps.preferences = [p] { return p; };
      deps.defaultSubscriptionUrl = QStringLiteral(KIV_DEFAULT_SUBSCRIPTION_URL);
      deps.serviceBaseUrl = QStringLiteral("https://panel.kiv.test:%1").arg(panel_->port(0));
      deps.egressProbeUrl = QUrl(panel_->url(QStringLiteral("/generate_204")));
      deps.egressProbeTrust = QSslCertificate::fromPath(LocalPanel::caPath());
      auto s = std::make_unique<VpnState>(std::move(deps));
      s->setTiming(timing);
      return s;
    });
    app->initState();
    // The real screens, offscreen: what the home screen shows is read from them.
    engine = std::make_unique<QQmlApplicationEngine>();
    app->build(*engine);
    EXPECT_TRUE(waitUntil([&] { return state().initialized() && item("connectButton"); }, 15000ms))
        << "start-up did not finish";
    if (killSwitch) {
      // As the user turns it on in the settings: the guard enables its block.
      kiv::waitBlocking(state().setKillSwitch(true));
      EXPECT_TRUE(state().killSwitch());
      EXPECT_EQ(state().protectionPhase(), "blocked") << state().errorMessageText().toStdString();
    }
    return state();
  }
  VpnState& state() { return *app->state(); }

  // ---- what the home screen shows ----
  QObject* item(const char* name) const {
    QQuickWindow* w = app ? app->window() : nullptr;
    if (!w) return nullptr;
    if (QObject* o = w->findChild<QObject*>(QString::fromLatin1(name))) return o;
    return w->contentItem()->findChild<QObject*>(QString::fromLatin1(name));
  }
  QString buttonLabel() const {
    QObject* b = item("connectButton");
    return b ? b->property("label").toString() : QString();
  }
  bool blockedNoticeShown() const {
    QObject* n = item("internetBlockedNotice");
    return n && n->property("visible").toBool();
  }

  // ---- what the guard holds ----
  // Filter numbers in force: persistent ones, and dynamic ones whose owning process still lives.
  std::set<int> filters() const {
    std::set<int> out;
    const auto doc = QJsonDocument::fromJson(readText(guardRoot + QStringLiteral("/filters.json")).toUtf8());
    for (const auto& v : doc.array()) {
      const auto f = v.toObject();
      if (f.value(QStringLiteral("kind")).toString() == QLatin1String("dynamic") &&
          !pidAlive(f.value(QStringLiteral("pid")).toInteger()))
        continue;
      out.insert(f.value(QStringLiteral("number")).toInt());
    }
    return out;
  }
  bool forwarding() const {
    const auto n = filters();
    for (int i = 2000; i <= 2007; ++i)
      if (!n.count(i)) return false;
    return true;
  }
  bool noForwarding() const {
    const auto n = filters();
    for (int i = 2000; i <= 2007; ++i)
      if (n.count(i)) return false;
    return true;
  }
  bool blockingFiltersStay() const {
    const auto n = filters();
    for (int i = 100; i <= 135; ++i)
      if (!n.count(i)) return false;
    return true;
  }

  // ---- faults ----
  void hooks(const QJsonObject& values) {
    QSaveFile f(runtime + QStringLiteral("/standin-hooks.json"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QJsonDocument(values).toJson(QJsonDocument::Compact));
    ASSERT_TRUE(f.commit());
  }
  void clearHooks() { hooks(QJsonObject{}); }
  void emitEngineLines(const QStringList& lines) {
    QFile f(runtime + QStringLiteral("/standin-emit.log"));
    ASSERT_TRUE(f.open(QIODevice::Append));
    for (const auto& l : lines) f.write(l.toUtf8() + '\n');
  }
  static void setProbeFailing(bool fail) {
    const auto reply = panel_->admin("POST", QStringLiteral("/admin/probe"), QJsonDocument(QJsonObject{{"fail", fail}}));
    ASSERT_TRUE(reply.ok()) << reply.error.toStdString();
  }

  // ---- waiting ----
  bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    QElapsedTimer t;
    t.start();
    while (!condition()) {
      if (t.elapsed() > limit.count()) return false;
      kiv::waitBlocking(kiv::sleep(10ms));
    }
    return true;
  }
  // Waits while watching; `watch` runs on every poll (to record what the user saw meanwhile).
  bool waitWatching(const std::function<bool()>& condition, const std::function<void()>& watch,
                    std::chrono::milliseconds limit) {
    return waitUntil(
        [&] {
          watch();
          return condition();
        },
        limit);
  }
  bool engineRuns() const {
    return backend && (pidAlive(backend->singboxProcessId()) || pidAlive(backend->xrayProcessId()));
  }
  bool tunnelUp(bool protectedTunnel) {
    auto& s = state();
    return s.isConnected() && !s.isSwitching() && !s.isConnecting() && (!protectedTunnel || forwarding());
  }
  // Connects as the user would and waits for a working tunnel.
  void connectAndWait(bool protectedTunnel) {
    spawn(state().connect());
    // Protected: also until the protection watch has seen forwarding (the screen shows "Connected").
    ASSERT_TRUE(waitUntil(
        [&] {
          return tunnelUp(protectedTunnel) &&
                 (!protectedTunnel || state().protectionPhase() == QLatin1String("forwarding"));
        },
        20000ms))
        << "tunnel did not come up: status=" << state().status().toStdString()
        << " error=" << state().errorMessageText().toStdString()
        << "\nguard events:\n" << readText(guardRoot + QStringLiteral("/events.log")).toStdString();
  }
  QString diagnostics() {
    return QStringLiteral("status=%1 label=%6 error=%2 phase=%3 switching=%4 pending=%5")
        .arg(state().status(), state().errorMessageText(), state().protectionPhase())
        .arg(state().isSwitching())
        .arg(state().autoReconnectPending())
        .arg(buttonLabel());
  }
  // The events so far with their times, for failure messages.
  std::string timeline() const {
    std::string out;
    for (const auto& [name, at] : telemetrySink->stamps) out += std::to_string(at) + " " + name.toStdString() + "\n";
    return out;
  }
  std::vector<RecordedEvent> events(const QString& name) const {
    std::vector<RecordedEvent> out;
    for (const auto& e : telemetrySink->events)
      if (e.event == name) out.push_back(e);
    return out;
  }

  // One line per fault for the note: what was injected, what the user saw, the time to recover.
  void report(const QString& fault, const QString& seen, const QString& recovered) {
    const QString line = QStringLiteral("[fault] %1 | %2 | %3").arg(fault, seen, recovered);
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
    RecordProperty("fault", line.toStdString());
  }

  static LocalPanel* panel_;
  static QProcess* probe_;
  static QTemporaryDir* probeDir_;
  static QString probePortFile_;
  static QString startError_;

  QTemporaryDir dir;
  QString root, guardRoot, runtime;
  bool guardInstalled = false;
  bool guardPaused = false;
  VpnStateTiming timing;
  WindowsSingboxBackendSettings backendSettings;
  std::shared_ptr<TimedTelemetry> telemetrySink;
  std::shared_ptr<Preferences> prefs;
  std::shared_ptr<WindowsSingboxBackend> backend;
  std::unique_ptr<KivVpnAppState> app;
  std::unique_ptr<QQmlApplicationEngine> engine;
};

inline LocalPanel* RecoveryWorld::panel_ = nullptr;
inline QProcess* RecoveryWorld::probe_ = nullptr;
inline QTemporaryDir* RecoveryWorld::probeDir_ = nullptr;
inline QString RecoveryWorld::probePortFile_;
inline QString RecoveryWorld::startError_;

}  // namespace kiv::test
