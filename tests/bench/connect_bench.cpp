// Connect overhead of the client (not a test; run on demand, as root for the guard's pipe):
//
//   <build>/bin/kiv_connect_bench [cycles] [--kill-switch]
//
// Runs connect/disconnect cycles with the real state object, panel client, engine backend, guard
// stand-in, engine stand-ins and local panel, and prints the client's own share of each connect:
// from the press to the accepted engine start ("connect_request_ms") minus the subscription
// download ("fetch_ms"), next to the stand-in engine's own start time from its log, and the CPU
// time the client spends from the press to "connected" (its own threads, and the child processes
// it waited for: the engine's configuration check and, where requests are relayed, the guard relays).
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>

#include "core/async.h"
#include "core/paths.h"
#include "core/preferences.h"
#include "core/telemetry.h"
#include "telemetry/diagnostics_service.h"
#include "panel/subscription_service.h"
#include "engines/windows_singbox_backend.h"
#include "state/vpn_state.h"
#include "support/local_panel.h"

using namespace kiv;

namespace {

// Keeps the two metrics of every connect.
class MetricTelemetry : public NullTelemetry {
 public:
  QCoro::Task<void> logEvent(QString event, EventArgs args) override {
    if (event == QLatin1String("config_fetched")) fetchMs.push_back(args.metrics.value("fetch_ms", 0.0));
    if (event == QLatin1String("vpn_start_requested"))
      requestMs.push_back(args.metrics.value("connect_request_ms", 0.0));
    if (event == QLatin1String("connect_failed")) failures << args.message;
    co_return;
  }
  using NullTelemetry::logEvent;
  std::vector<double> fetchMs, requestMs;
  QStringList failures;
};

// Forwards to the real backend and times the calls the connect sequence makes.
class TimedBackend : public VpnBackend {
 public:
  explicit TimedBackend(std::shared_ptr<WindowsSingboxBackend> inner) : inner_(std::move(inner)) {
    for (auto signal : {&VpnBackend::statusChanged, &VpnBackend::trafficUpdate, &VpnBackend::latencyUpdate,
                        &VpnBackend::logMessage, &VpnBackend::networkChanged})
      connect(inner_.get(), signal, this, signal);
    connect(inner_.get(), &VpnBackend::deepLink, this, &VpnBackend::deepLink);
    connect(inner_.get(), &VpnBackend::streamError, this, &VpnBackend::streamError);
  }
  QCoro::Task<bool> startVPN(bool killSwitch, QString mode) override {
    QElapsedTimer t;
    t.start();
    const bool ok = co_await inner_->startVPN(killSwitch, mode);
    startMs.push_back(t.elapsed());
    co_return ok;
  }
  QCoro::Task<bool> saveConfig(QString text) override {
    QElapsedTimer t;
    t.start();
    const bool ok = co_await inner_->saveConfig(text);
    saveMs.push_back(t.elapsed());
    co_return ok;
  }
  QCoro::Task<bool> stopVPN() override { return inner_->stopVPN(); }
  QCoro::Task<QString> getVPNStatus() override { return inner_->getVPNStatus(); }
  QCoro::Task<QString> getLastError() override { return inner_->getLastError(); }
  QCoro::Task<QString> getDebugLog() override { return inner_->getDebugLog(); }
  QCoro::Task<std::optional<QString>> pingNE() override { return inner_->pingNE(); }
  QCoro::Task<QString> getNetworkType() override { return inner_->getNetworkType(); }
  QCoro::Task<bool> setSharedDefault(QString k, QString v) override { return inner_->setSharedDefault(k, v); }
  QCoro::Task<QString> getSharedDefault(QString k) override { return inner_->getSharedDefault(k); }
  QCoro::Task<bool> clearRuntimeState() override { return inner_->clearRuntimeState(); }
  QCoro::Task<bool> selectOutbound(QString s, QString o) override { return inner_->selectOutbound(s, o); }
  QCoro::Task<bool> urlTest(QString t) override { return inner_->urlTest(t); }
  QCoro::Task<bool> setKillSwitch(bool e) override { return inner_->setKillSwitch(e); }
  QCoro::Task<VpnProtectionSnapshot> getProtectionState() override { return inner_->getProtectionState(); }
  QCoro::Task<bool> openProtectionSettings() override { return inner_->openProtectionSettings(); }
  void dispose() override { inner_->dispose(); }

  std::vector<double> startMs, saveMs;

 private:
  std::shared_ptr<WindowsSingboxBackend> inner_;
};

bool waitUntil(const std::function<bool()>& done, int ms) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > ms) return false;
    waitBlocking(sleep(std::chrono::milliseconds(10)));
  }
  return true;
}

struct Figures {
  double median = 0, worst = 0;
};
Figures figures(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {median, v.back()};
}

// CPU milliseconds used so far by this process (all threads) or by its waited-for children.
double cpuMs(int who) {
  rusage u{};
  getrusage(who, &u);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

int freePort() {
  QTcpServer s;
  s.listen(QHostAddress::LocalHost, 0);
  return s.serverPort();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  int cycles = 20;
  bool killSwitch = false;
  for (int i = 1; i < argc; ++i) {
    if (QByteArray(argv[i]) == "--kill-switch") killSwitch = true;
    else cycles = std::max(1, atoi(argv[i]));
  }
  if (geteuid() != 0) {
    std::printf("skipped: the guard stand-in's pipe is root-only; run as root\n");
    return 0;
  }
  std::vector<double> cpuSelf, cpuChildren;
  QTemporaryDir dir;
  for (const char* sub : {"profile", "runtime", "guard"}) QDir(dir.path()).mkpath(QLatin1String(sub));
  paths::setProfileRoot(dir.filePath(QStringLiteral("profile")));
  const QString guardRoot = dir.filePath(QStringLiteral("guard"));
  qputenv("KIV_GUARD_ROOT", guardRoot.toUtf8());
  const QString bin = QStringLiteral(KIV_BUILD_BIN);
  auto telemetrySink = std::make_shared<MetricTelemetry>();
  installTelemetry(telemetrySink);

  QProcess guard;
  guard.start(bin + QStringLiteral("/kiv-guard"), {QStringLiteral("--install")});
  if (!guard.waitForFinished(30000) || guard.exitCode() != 0) {
    std::fprintf(stderr, "kiv-guard --install failed\n");
    return 1;
  }
  test::LocalPanel::Options options;
  options.ports = {0, 0};
  options.extraArgs = {QStringLiteral("--quiet")};
  test::LocalPanel panel(options);
  int rc = 0;
  if (!panel.start()) {
    std::fprintf(stderr, "local panel: %s\n", qPrintable(panel.lastError()));
    rc = 1;
  }

  std::shared_ptr<TimedBackend> backend;
  if (rc == 0) {
    PanelSettings ps;
    ps.serviceBaseUrl = QStringLiteral("https://127.0.0.1:%1").arg(panel.port(0));
    ps.caPath = test::LocalPanel::caPath();
    ps.standardPort = panel.port(0);
    ps.alternatePort = panel.port(1);
    WindowsSingboxBackendSettings bs;
    bs.runtimeDirectory = dir.filePath(QStringLiteral("runtime"));
    bs.applicationDirectory = bin;
    bs.clashPort = static_cast<quint16>(freePort());
    bs.startConfirmDelay = std::chrono::milliseconds(300);
    backend = std::make_shared<TimedBackend>(std::make_shared<WindowsSingboxBackend>(bs));

    auto prefs = std::make_shared<Preferences>(dir.filePath(QStringLiteral("prefs.ini")));
    prefs->setString(QStringLiteral("subscription_url"), panel.subscriptionUrl(QLatin1String(test::LocalPanel::kAliceToken)));
    prefs->setBool(QStringLiteral("privacy_disclosure_v1"), true);
    VpnStateDeps deps;
    deps.backend = backend;
    deps.panel = std::make_shared<SubscriptionService>(ps);
    deps.diagnostics = std::make_shared<DiagnosticsService>();
    deps.preferences = [prefs] { return prefs; };
    deps.defaultSubscriptionUrl = QStringLiteral("https://panel.kiv.test:9443/subs/config.json");
    deps.serviceBaseUrl = ps.serviceBaseUrl;
    {
      VpnState state(std::move(deps));
      waitBlocking(state.init());
      // With protection on every start also prepares and attaches the guard.
      if (killSwitch) waitBlocking(state.setKillSwitch(true));
      if (killSwitch && !state.killSwitch()) {
        std::fprintf(stderr, "the guard refused the kill switch: %s\n", qPrintable(state.errorMessageText()));
        rc = 1;
      }
      for (int i = 0; i < cycles && rc == 0; ++i) {
        const double self0 = cpuMs(RUSAGE_SELF), children0 = cpuMs(RUSAGE_CHILDREN);
        waitBlocking(state.connect());
        const bool connected = waitUntil([&] { return state.statusCode() == 2; }, 15000);
        cpuSelf.push_back(cpuMs(RUSAGE_SELF) - self0);
        cpuChildren.push_back(cpuMs(RUSAGE_CHILDREN) - children0);
        if (!connected) {
          std::fprintf(stderr, "cycle %d: never connected: %s %s\n", i + 1, qPrintable(state.errorMessageText()),
                       qPrintable(telemetrySink->failures.join(QStringLiteral("; "))));
          rc = 1;
        }
        waitBlocking(state.disconnect());
        if (!waitUntil([&] { return state.statusCode() == 0; }, 15000)) rc = 1;
      }
      state.dispose();
    }
  }

  // The stand-in engine's own start: its check of the last configuration, as a fresh process.
  std::vector<double> engineStart;
  const QString runtime = dir.filePath(QStringLiteral("runtime"));
  for (int i = 0; i < 5 && rc == 0; ++i) {
    QElapsedTimer t;
    t.start();
    QProcess check;
    check.setWorkingDirectory(runtime);
    check.start(bin + QStringLiteral("/sing-box"),
                {QStringLiteral("check"), QStringLiteral("-D"), runtime, QStringLiteral("-c"), runtime + QStringLiteral("/sing-box.json")});
    check.waitForFinished(10000);
    engineStart.push_back(t.elapsed());
  }

  QProcess::execute(bin + QStringLiteral("/kiv-guard"), {QStringLiteral("--uninstall")});
  panel.stop();
  if (rc != 0) return rc;

  std::vector<double> overhead;
  const size_t n = std::min(telemetrySink->fetchMs.size(), telemetrySink->requestMs.size());
  for (size_t i = 0; i < n; ++i) overhead.push_back(telemetrySink->requestMs[i] - telemetrySink->fetchMs[i]);
  std::vector<double> own;
  for (size_t i = 0; i < n && i < backend->startMs.size() && i < backend->saveMs.size(); ++i)
    own.push_back(overhead[i] - backend->startMs[i] - backend->saveMs[i]);
  const auto o = figures(overhead), f = figures(telemetrySink->fetchMs), r = figures(telemetrySink->requestMs),
             e = figures(engineStart), st = figures(backend->startMs), sv = figures(backend->saveMs), w = figures(own),
             cs = figures(cpuSelf), cc = figures(cpuChildren);
  std::printf("connect cycles: %zu (kill switch %s, sing-box stand-in)\n", n, killSwitch ? "on" : "off");
  std::printf("%-44s %8s %8s\n", "", "median", "worst");
  std::printf("%-44s %6.0fms %6.0fms\n", "client overhead (connect_request_ms - fetch_ms)", o.median, o.worst);
  std::printf("%-44s %6.0fms %6.0fms\n", "  connect_request_ms (press to accepted start)", r.median, r.worst);
  std::printf("%-44s %6.0fms %6.0fms\n", "  fetch_ms (subscription download)", f.median, f.worst);
  std::printf("%-44s %6.0fms %6.0fms\n", "  of it: backend startVPN (guard, check, spawn)", st.median, st.worst);
  std::printf("%-44s %6.0fms %6.0fms\n", "  of it: backend saveConfig", sv.median, sv.worst);
  std::printf("%-44s %6.0fms %6.0fms\n", "  of it: state object (the rest)", w.median, w.worst);
  std::printf("%-44s %6.0fms %6.0fms\n", "stand-in engine's own start (sing-box check)", e.median, e.worst);
  std::printf("%-44s %6.1fms %6.1fms\n", "client CPU per connect (press to connected)", cs.median, cs.worst);
  std::printf("%-44s %6.1fms %6.1fms\n", "  waited children's CPU (engine check, relays)", cc.median, cc.worst);
  std::printf("goal: overhead median at most 5 ms: %s\n", o.median <= 5 ? "met" : "NOT met");
  return 0;
}
