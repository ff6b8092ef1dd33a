// Seeded random sequences of user operations and faults against the real state object, the real
// engine backend, the guard stand-in (fresh KIV_GUARD_ROOT per sequence) and the engine
// stand-ins, with shortened timing. After each step settles, what the screen says is checked
// against what runs. A failing sequence prints its seed and is shrunk to a short reproduction.
//
//   KIV_TRUTH_SEQUENCES  number of sequences (default 3)
//   KIV_TRUTH_STEPS      steps per sequence (default 8)
//   KIV_TRUTH_SEED       first seed (default: fixed, so the test command is repeatable)
//   KIV_TRUTH_SHRINK     reruns allowed for shrinking a failure (default 10)
//   KIV_TRUTH_VERBOSE    print each step as it runs
#include <QDirIterator>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <random>

#include "../recovery/recovery_world.h"

namespace kiv::test {
namespace {

int envInt(const char* name, int fallback) {
  bool ok = false;
  const int v = qEnvironmentVariableIntValue(name, &ok);
  return ok ? v : fallback;
}

enum class Op {
  connect,
  disconnect,
  server,
  method,
  killSwitchOn,
  killSwitchOff,
  routing,
  focus,
  guardKill,
  guardRestart,
  guardPause,
  guardResume,
  engineCrash,
  engineStall,
  panelDown,
  panelUp,
};

struct Step {
  Op op;
  int arg = 0;         // server index, method index, routing switch
  bool overlap = false;  // the next step starts without waiting for this one to settle
};

QString describe(const Step& s) {
  static const char* names[] = {"connect",     "disconnect",   "server",      "method",      "killSwitchOn",
                                "killSwitchOff", "routing",    "focus",       "guardKill",   "guardRestart",
                                "guardPause",  "guardResume",  "engineCrash", "engineStall", "panelDown",
                                "panelUp"};
  QString text = QString::fromLatin1(names[static_cast<int>(s.op)]);
  if (s.op == Op::server || s.op == Op::method || s.op == Op::routing) text += QStringLiteral("(%1)").arg(s.arg);
  if (s.overlap) text += QStringLiteral("+");
  return text;
}

QString describe(const std::vector<Step>& steps) {
  QStringList out;
  for (const auto& s : steps) out << describe(s);
  return out.join(QStringLiteral(" "));
}

std::vector<Step> generate(quint32 seed, int count) {
  std::mt19937 rng(seed);
  // User operations are common, faults rarer.
  const std::vector<std::pair<Op, int>> weights = {
      {Op::connect, 8},     {Op::disconnect, 5},   {Op::server, 4},      {Op::method, 3},     {Op::killSwitchOn, 3},
      {Op::killSwitchOff, 2}, {Op::routing, 2},    {Op::focus, 3},       {Op::guardKill, 1},  {Op::guardRestart, 2},
      {Op::guardPause, 1},  {Op::guardResume, 2},  {Op::engineCrash, 2}, {Op::engineStall, 1}, {Op::panelDown, 1},
      {Op::panelUp, 2}};
  int total = 0;
  for (const auto& w : weights) total += w.second;
  std::vector<Step> out;
  for (int i = 0; i < count; ++i) {
    int pick = std::uniform_int_distribution<int>(0, total - 1)(rng);
    Op op = Op::connect;
    for (const auto& w : weights) {
      if (pick < w.second) {
        op = w.first;
        break;
      }
      pick -= w.second;
    }
    Step step{op, std::uniform_int_distribution<int>(0, 7)(rng), std::uniform_int_distribution<int>(0, 3)(rng) == 0};
    out.push_back(step);
  }
  return out;
}

struct Outcome {
  QString violation;  // empty: every invariant held
  int failedAt = -1;
  int steps = 0;
};

// One sequence's world: a fresh profile, guard root, engines and client state.
class SequenceWorld : public RecoveryWorld {
 public:
  void TestBody() override {}
  bool up() {
    SetUp();
    if (HasFatalFailure() || IsSkipped()) return false;
    // Shortened timing; a guard that does not answer is given up on after 2 s.
    backendSettings.guardTimeLimit = 2000ms;
    timing.methodSwitchLimit = 25000ms;
    timing.nativeStopWait = 3000ms;
    timing.protectionLimit = 2000ms;
    timing.autoReconnectBaseDelay = 300ms;
    timing.stallRecoverySpacing = 5000ms;
    start(false);
    return !HasFatalFailure();
  }
  void down() {
    if (guardPaused) resumeGuard();
    panel_->clearFaults(QString());
    TearDown();
  }

  // ---- faults ----
  void killEngine() {
    for (qint64 pid : {backend->singboxProcessId(), backend->xrayProcessId()})
      if (pidAlive(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }

  // ---- what runs ----
  // Engine processes of this world: the stand-ins run with this world's runtime folder on their
  // command line (sing-box -D <runtime>, xray -c <runtime>/xray.json).
  QList<qint64> engineProcesses() const {
    QList<qint64> out;
    QDirIterator it(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
      it.next();
      bool ok = false;
      const qint64 pid = it.fileName().toLongLong(&ok);
      if (!ok) continue;
      QFile f(it.filePath() + QStringLiteral("/cmdline"));
      if (!f.open(QIODevice::ReadOnly)) continue;
      const QByteArray cmd = f.read(8192);
      const QList<QByteArray> args = cmd.split('\0');
      if (args.isEmpty() || !cmd.contains(runtime.toUtf8())) continue;
      const QByteArray exe = args.first();
      // The native front only: its Python child carries the same arguments.
      if (exe.endsWith("/sing-box") || exe.endsWith("/xray")) out << pid;
    }
    return out;
  }
  QString selectedByEngine() {
    QNetworkAccessManager nam;
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/proxies/%2")
                                     .arg(backendSettings.clashPort)
                                     .arg(state().selectorTag())));
    request.setRawHeader("Authorization", "Bearer " + backend->clashSecret().toUtf8());
    request.setTransferTimeout(3000);
    QNetworkReply* reply = nam.get(request);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    const auto doc = QJsonDocument::fromJson(reply->readAll());
    reply->deleteLater();
    return doc.object().value(QStringLiteral("now")).toString();
  }

  Outcome run(const std::vector<Step>& steps);
};

class TruthRandomised : public RecoveryWorld {};

// Runs one sequence in a fresh world; stops at the first step whose settled state breaks an
// invariant.
Outcome runSequence(const std::vector<Step>& steps) {
  SequenceWorld world;
  if (!world.up()) {
    Outcome outcome;
    outcome.violation = QStringLiteral("world did not start");
    return outcome;
  }
  Outcome outcome = world.run(steps);
  world.down();
  return outcome;
}

Outcome SequenceWorld::run(const std::vector<Step>& steps) {
  Outcome outcome;
  SequenceWorld& w = *this;
  const bool verbose = qEnvironmentVariableIsSet("KIV_TRUTH_VERBOSE");
  auto& s = w.state();
  std::vector<CompletionPtr> operations;
  bool wantUp = false;          // the user's last word: connect or disconnect
  bool failedOpSinceIntent = false;

  const auto settled = [&] {
    for (const auto& c : operations)
      if (!c->isCompleted()) return false;
    return !s.isConnecting() && !s.isSwitching() && !s.killSwitchBusy() && s.statusCode() != 1 &&
           s.statusCode() != 3 && !s.isReasserting();
  };
  // Invariants of a settled state; empty when they hold.
  const auto check = [&]() -> QString {
    const bool runs = w.engineRuns();
    const auto processes = w.engineProcesses();
    if (processes.size() > 1) return QStringLiteral("%1 engine processes run at once").arg(processes.size());
    if (s.statusCode() == 2 && !runs) return QStringLiteral("status says connected, no engine runs");
    if (s.statusCode() == 0 && runs) return QStringLiteral("status says disconnected while an engine runs");
    if (s.killSwitch() && !w.guardPaused && pidAlive(w.guardPid()) && !w.noForwarding() && !runs)
      return QStringLiteral("forwarding permits with no engine running");
    if (s.statusCode() == 2 && runs && w.backend->singboxProcessId() && s.activeMethod() == QLatin1String("vless_reality")) {
      const QString now = w.selectedByEngine();
      if (!now.isEmpty() && now != s.selectedServerId())
        return QStringLiteral("engine runs %1, screen shows %2").arg(now, s.selectedServerId());
    }
    if (wantUp && s.statusCode() == 0 && !s.hasError() && !s.autoReconnectPending())
      return QStringLiteral("the user asked to connect; down with no error and no reconnect");
    if (failedOpSinceIntent && !s.hasError() && s.statusCode() == 0 && !s.autoReconnectPending())
      return QStringLiteral("an operation failed and left no error");
    if (!s.connectButtonView().enabled()) return QStringLiteral("button disabled after every operation ended");
    return QString();
  };

  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    if (verbose) std::printf("  step %zu: %s\n", i, describe(step).toUtf8().constData());
    const auto servers = s.servers();
    switch (step.op) {
      case Op::connect:
        wantUp = true;
        failedOpSinceIntent = false;
        operations.push_back(launch(s.connect()));
        break;
      case Op::disconnect:
        wantUp = false;
        failedOpSinceIntent = false;
        operations.push_back(launch(s.disconnect()));
        break;
      case Op::server:
        if (!servers.isEmpty()) operations.push_back(launch(s.selectServer(servers[step.arg % servers.size()].id)));
        break;
      case Op::method: {
        const QStringList methods = s.availableMethods();
        if (!methods.isEmpty()) operations.push_back(launch(s.switchMethod(methods[step.arg % methods.size()])));
        break;
      }
      // A kill-switch change that goes through clears the error on screen, also a failed
      // connect's: down and without an error is then what the user last saw explained.
      case Op::killSwitchOn:
        if (s.statusCode() == 0) wantUp = false;
        operations.push_back(launch(s.setKillSwitch(true)));
        break;
      case Op::killSwitchOff:
        if (s.statusCode() == 0) wantUp = false;
        operations.push_back(launch(s.setKillSwitch(false)));
        break;
      case Op::routing:
        // A routing change while connected disconnects (the user connects again to use it).
        if (s.statusCode() != 0) wantUp = false;
        if (step.arg % 2) operations.push_back(launch(s.setAdBlock(!s.adBlock())));
        else operations.push_back(launch(s.setRuBypass(!s.ruBypass())));
        break;
      case Op::focus:
        operations.push_back(launch(s.refreshStatus()));
        operations.push_back(launch(s.refreshProtection()));
        break;
      case Op::guardKill: w.killGuard(); break;
      case Op::guardRestart:
        if (w.guardPaused) w.resumeGuard();
        if (!pidAlive(w.guardPid())) w.installGuard();
        break;
      case Op::guardPause: w.pauseGuard(); break;
      case Op::guardResume: w.resumeGuard(); break;
      case Op::engineCrash: w.killEngine(); break;
      case Op::engineStall: w.hooks(QJsonObject{{"KIV_STANDIN_STALL", "download"}}); break;
      case Op::panelDown: panel_->setFault(QStringLiteral("/subs"), QStringLiteral("status"), 503, 1000); break;
      case Op::panelUp: panel_->clearFaults(QString()); break;
    }
    ++outcome.steps;
    if (step.overlap && i + 1 < steps.size()) {
      w.waitUntil([] { return false; }, std::chrono::milliseconds(50 + 40 * (step.arg % 5)));
      continue;
    }
    // Settled: every operation ended and the status is not in a transition. An operation's own
    // limit is well under this wait.
    const bool calm = w.waitUntil(settled, 40000ms);
    if (!calm) {
      outcome.violation = QStringLiteral("not settled after 40 s: ") + w.diagnostics();
      outcome.failedAt = static_cast<int>(i);
      break;
    }
    // Events that follow an operation (an engine's exit, a status refresh) get a moment.
    QString violation;
    w.waitUntil([&] { return settled() && (violation = check()).isEmpty(); }, 4000ms);
    if (verbose)
      std::printf("    settled: %s engine=%s\n", w.diagnostics().toUtf8().constData(), w.engineRuns() ? "runs" : "none");
    if (!violation.isEmpty()) {
      outcome.violation = violation + QStringLiteral(" | ") + w.diagnostics();
      outcome.failedAt = static_cast<int>(i);
      break;
    }
  }
  w.hooks(QJsonObject{});
  return outcome;
}

TEST_F(TruthRandomised, ScreenEngineAndGuardAgree) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the guard stand-in's pipe serves and answers root only";
  const int sequences = envInt("KIV_TRUTH_SEQUENCES", 3);
  const int length = envInt("KIV_TRUTH_STEPS", 8);
  const quint32 firstSeed = static_cast<quint32>(envInt("KIV_TRUTH_SEED", 20261215));
  int shrinkBudget = envInt("KIV_TRUTH_SHRINK", 10);
  int totalSteps = 0, failures = 0;
  QElapsedTimer clock;
  clock.start();
  for (int n = 0; n < sequences; ++n) {
    const quint32 seed = firstSeed + static_cast<quint32>(n);
    const auto steps = generate(seed, length);
    std::printf("[truth] seed %u: %s\n", seed, describe(steps).toUtf8().constData());
    std::fflush(stdout);
    const Outcome outcome = runSequence(steps);
    totalSteps += outcome.steps;
    if (outcome.violation.isEmpty()) continue;
    ++failures;
    // Shrink: the failing prefix, then drop steps one at a time while it still fails.
    std::vector<Step> shortest(steps.begin(), steps.begin() + std::max(outcome.failedAt + 1, 1));
    QString lastViolation = outcome.violation;
    for (size_t i = 0; i < shortest.size() && shrinkBudget > 0 && shortest.size() > 1;) {
      std::vector<Step> candidate = shortest;
      candidate.erase(candidate.begin() + static_cast<long>(i));
      --shrinkBudget;
      const Outcome again = runSequence(candidate);
      if (!again.violation.isEmpty()) {
        shortest.assign(candidate.begin(), candidate.begin() + std::max(again.failedAt + 1, 1));
        lastViolation = again.violation;
      } else {
        ++i;
      }
    }
    ADD_FAILURE() << "seed " << seed << " failed at step " << outcome.failedAt << ": "
                  << outcome.violation.toStdString() << "\n  sequence: " << describe(steps).toStdString()
                  << "\n  shrunk:   " << describe(shortest).toStdString() << "\n  (" << lastViolation.toStdString()
                  << ")\n  reproduce: KIV_TRUTH_SEED=" << seed << " KIV_TRUTH_SEQUENCES=1 KIV_TRUTH_STEPS=" << length;
  }
  std::printf("[truth] %d sequences, %d steps, %d failing, %lld s\n", sequences, totalSteps, failures,
              static_cast<long long>(clock.elapsed() / 1000));
}

}  // namespace
}  // namespace kiv::test
