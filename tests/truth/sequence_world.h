#pragma once

// One sequence of the randomised truth test: its world and the outcome of running it. Included
// by randomised_test.cpp alone (its names live in that file's unnamed namespace).

#include <QDirIterator>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <map>

#include "support/recovery_world.h"
#include "truth_sequence.h"

namespace kiv::test {
namespace {

using namespace truth;

// Bounds of the invariants, in the test's shortened timing (guard limit 2 s, stop limit 3 s).
constexpr auto kSettleLimit = 40000ms;       // every operation ends
constexpr auto kGrace = 4000ms;              // events after an operation (watch, exits) arrive
constexpr auto kDisconnectBound = 15000ms;   // the engine stops, or the user reads why not
constexpr auto kConvergeBound = 20000ms;     // once no fault lasts, the last word is carried out

struct Outcome {
  QString kind;       // empty: every invariant held
  QString violation;  // what was seen
  int failedAt = -1;  // the step after which it was seen; the sequence's length: at its end
  int steps = 0;
  bool ok() const { return kind.isEmpty(); }
};

// One sequence's world: a fresh profile, guard root, engines and client state.
class SequenceWorld : public RecoveryWorld {
 public:
  void TestBody() override {}
  bool up() {
    SetUp();
    if (HasFatalFailure() || IsSkipped()) return false;
    backendSettings.guardTimeLimit = 2000ms;
    timing.methodSwitchLimit = 25000ms;
    timing.nativeStopWait = 3000ms;
    timing.protectionLimit = 2000ms;
    timing.autoReconnectBaseDelay = 300ms;
    timing.stallRecoverySpacing = 5000ms;
    start(false);
    return !HasFatalFailure();
  }
  // Ends the world; false when the closing Disconnect did not complete (the world is then
  // taken down by force, engines killed).
  bool down() {
    heal();
    bool clean = true;
    if (app && engineRuns()) {
      try {
        kiv::waitBlocking(withTimeLimit(app->state()->disconnect(), 10000ms));
      } catch (const std::exception&) {
        clean = false;
        killEngine();
        waitUntil([&] { return !engineRuns(); }, 3000ms);
      }
    }
    try {
      TearDown();
    } catch (const std::exception&) {
      clean = false;
      if (app) app->dispose();
      engine.reset();
      app.reset();
      backend.reset();
      stopGuard();
      installTelemetry(nullptr);
    }
    return clean;
  }

  // ---- faults ----
  void killEngine() {
    for (qint64 pid : {backend->singboxProcessId(), backend->xrayProcessId()})
      if (pidAlive(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  void setHook(const char* name, const QString& value) {
    hookValues.insert(QLatin1String(name), value);
    hooks(hookValues);
  }
  void heal() {
    if (guardPaused) resumeGuard();
    if (guardInstalled && !pidAlive(guardPid())) installGuard();
    hookValues = QJsonObject{};
    hooks(hookValues);
    panel_->clearFaults(QString());
    panelIsDown = false;
  }
  bool guardAnswers() const { return !guardPaused && pidAlive(guardPid()); }
  bool faultLasts() const { return !guardAnswers() || !hookValues.isEmpty() || panelIsDown; }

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
  // The engine's selector as its API reports it; nothing when the API does not answer.
  std::optional<QString> selectedByEngine() {
    QNetworkAccessManager nam;
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/proxies/%2")
                                     .arg(backendSettings.clashPort)
                                     .arg(state().selectorTag())));
    request.setRawHeader("Authorization", "Bearer " + backend->clashSecret().toUtf8());
    request.setTransferTimeout(2000);
    QNetworkReply* reply = nam.get(request);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    const bool answered = reply->error() == QNetworkReply::NoError;
    const auto doc = QJsonDocument::fromJson(reply->readAll());
    reply->deleteLater();
    if (!answered) return std::nullopt;
    return doc.object().value(QStringLiteral("now")).toString();
  }

  QString stateName() {
    auto& s = state();
    if (s.isSwitching()) return QStringLiteral("switching");
    switch (s.statusCode()) {
      case 1: return QStringLiteral("connecting");
      case 2: return buttonLabel() == QLatin1String("Connected") ? QStringLiteral("connected") : QStringLiteral("blocked");
      case 3: return QStringLiteral("disconnecting");
      default: break;
    }
    if (s.autoReconnectPending()) return QStringLiteral("reconnect-wait");
    return s.hasError() ? QStringLiteral("error") : QStringLiteral("down");
  }

  Outcome run(const std::vector<Step>& steps);

  QJsonObject hookValues;
  bool panelIsDown = false;
};

}  // namespace
}  // namespace kiv::test
