#include "services/engine_processes.h"

#include <QProcessEnvironment>
#include <QStringDecoder>
#include <memory>

#include "core/async.h"
#include "core/errors.h"
#include "core/telemetry.h"

#ifdef Q_OS_WIN
#include <qt_windows.h>
#endif

namespace kiv {

namespace {

// A line longer than this without a line end is passed on in pieces instead of growing without bound.
constexpr qsizetype kMaxLineBytes = 1 << 20;

bool isRunning(const QPointer<QProcess>& p) { return p && p->state() != QProcess::NotRunning; }

// Ending an engine. The engines are console programs without a window; on Windows
// QProcess::terminate() only posts WM_CLOSE to windows, which they never see, so every stop would
// wait out the time limit. There each engine runs in its own console process group and is sent
// CTRL_BREAK: a console program's interrupt, which sing-box and xray (Go: os.Interrupt) answer with
// an orderly shutdown that removes their routes and tunnel adapter. A plain kill would skip that.
// Elsewhere the request is SIGTERM. The caller's time limit and kill stay the back-stop.
void prepareEngineProcess(QProcess& process) {
#ifdef Q_OS_WIN
  process.setCreateProcessArgumentsModifier(
      [](QProcess::CreateProcessArguments* args) { args->flags |= CREATE_NEW_PROCESS_GROUP; });
#else
  Q_UNUSED(process);
#endif
}

// False when the request could not be delivered; the caller then kills at once.
bool requestEngineExit(QProcess& process) {
#ifdef Q_OS_WIN
  const auto pid = static_cast<DWORD>(process.processId());
  if (pid == 0) return false;
  // The event travels through a console. A windowless client has none (QProcess then gives the
  // engine a hidden console of its own), so it borrows the engine's for the call. The group id is
  // the engine's pid: the client is outside that group and does not receive the event.
  const bool sharesConsole = GetConsoleWindow() != nullptr;
  if (!sharesConsole && !AttachConsole(pid)) return false;
  const bool sent = GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pid) != 0;
  if (!sharesConsole) FreeConsole();
  return sent;
#else
  process.terminate();
  return true;
#endif
}

}  // namespace

QCoro::Task<ProcessRunResult> runProcess(QString executable, QStringList arguments, QString workingDirectory,
                                         QMap<QString, QString> environment, std::chrono::milliseconds timeLimit) {
  // Released with deleteLater: the waiter resumes from inside the process's own signals (for
  // example a failed start), where deleting it at once would pull it out from under Qt.
  std::unique_ptr<QProcess, DeferredDelete> process(new QProcess);
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (auto it = environment.begin(); it != environment.end(); ++it) env.insert(it.key(), it.value());
  process->setProcessEnvironment(env);
  process->setWorkingDirectory(workingDirectory);
  process->setStandardInputFile(QProcess::nullDevice());
  auto ended = makeCompletion();
  QObject::connect(process.get(), &QProcess::finished, ended.get(), [ended] { ended->complete(); });
  QObject::connect(process.get(), &QProcess::errorOccurred, ended.get(), [ended](QProcess::ProcessError e) {
    if (e == QProcess::FailedToStart) ended->complete();
  });
  process->start(executable, arguments);
  const bool finished = co_await waitFor(ended, timeLimit);
  if (process->error() == QProcess::FailedToStart)
    throw KivError(ErrorKind::Os, QStringLiteral("Cannot start %1: %2").arg(executable, process->errorString()));
  if (!finished) {
    process->kill();
    process->waitForFinished(2000);
    throw KivError::timeout(timeLimit, executable + QStringLiteral(" did not finish"));
  }
  ProcessRunResult result;
  result.exitCode = process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
  result.standardOutput = QString::fromUtf8(process->readAllStandardOutput());
  result.standardError = QString::fromUtf8(process->readAllStandardError());
  co_return result;
}

EngineProcesses::EngineProcesses(ComponentLog log, std::chrono::milliseconds stopTimeLimit,
                                 std::chrono::milliseconds confirmDelay, QObject* parent)
    : QObject(parent), log_(std::move(log)), stopTimeLimit_(stopTimeLimit), confirmDelay_(confirmDelay) {}

EngineProcesses::~EngineProcesses() {
  // End engines that ignored termination now. Deleting a running process kills it and emits
  // `finished`, which would also resume a pending stop inside this destructor: silence it first.
  for (QProcess* process : findChildren<QProcess*>(Qt::FindDirectChildrenOnly)) {
    process->blockSignals(true);
    delete process;
  }
}

qint64 EngineProcesses::processId(EngineKind kind) const {
  const QPointer<QProcess>& process = slot(kind);
  return process ? process->processId() : 0;
}

QCoro::Task<qint64> EngineProcesses::start(EngineKind kind, QString executable, QStringList arguments,
                                           QString workingDirectory, QMap<QString, QString> environment) {
  auto* process = new QProcess(this);
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (auto it = environment.begin(); it != environment.end(); ++it) env.insert(it.key(), it.value());
  process->setProcessEnvironment(env);
  process->setWorkingDirectory(workingDirectory);
  process->setProgram(executable);
  process->setArguments(arguments);
  process->setStandardInputFile(QProcess::nullDevice());
  prepareEngineProcess(*process);
  process->start();
  if (!process->waitForStarted(10000)) {
    const QString reason = process->errorString();
    delete process;
    throw KivError(ErrorKind::Os, QStringLiteral("Cannot start %1: %2").arg(executable, reason));
  }
  slot(kind) = process;
  attach(process);
  co_return process->processId();
}

void EngineProcesses::attach(QProcess* process) {
  auto out = std::make_shared<QByteArray>();
  auto err = std::make_shared<QByteArray>();
  QPointer<QProcess> p = process;
  connect(process, &QProcess::readyReadStandardOutput, this, [this, p, out] {
    if (!p) return;
    out->append(p->readAllStandardOutput());
    drainLines(*out, QStringLiteral("log"), false);
  });
  connect(process, &QProcess::readyReadStandardError, this, [this, p, err] {
    if (!p) return;
    err->append(p->readAllStandardError());
    drainLines(*err, QStringLiteral("error"), false);
  });
  connect(process, &QProcess::finished, this, [this, p, out, err](int code, QProcess::ExitStatus status) {
    if (!p) return;
    out->append(p->readAllStandardOutput());
    err->append(p->readAllStandardError());
    drainLines(*out, QStringLiteral("log"), true);
    drainLines(*err, QStringLiteral("error"), true);
    // A signal death reads as a negative code, as the platform reports it for a killed process.
    onExit(p, status == QProcess::CrashExit ? -code : code);
  });
}

void EngineProcesses::drainLines(QByteArray& buffer, const QString& type, bool final) {
  const auto pass = [&](QByteArray line) {
    if (line.endsWith('\r')) line.chop(1);
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
    const QString text = decoder.decode(line);
    if (decoder.hasError()) {
      // The line is dropped and the failure reported; the engine's later lines still flow.
      if (disposed_) return;
      log_(QStringLiteral("engine output is not valid UTF-8 (") + type + QStringLiteral(")"));
      reportUncaughtError(std::make_exception_ptr(
          KivError::format(QStringLiteral("Invalid UTF-8 in engine ") + type + QStringLiteral(" output"))));
      return;
    }
    emit outputLine(text, type);
  };
  qsizetype end;
  while ((end = buffer.indexOf('\n')) >= 0) {
    QByteArray line = buffer.left(end);
    buffer.remove(0, end + 1);
    pass(std::move(line));
  }
  if ((final && !buffer.isEmpty()) || buffer.size() > kMaxLineBytes) {
    pass(buffer);
    buffer.clear();
  }
}

void EngineProcesses::onExit(QProcess* process, int exitCode) {
  cancelConfirmation();
  process->deleteLater();
  if (disposed_ || (process != singbox_ && process != xray_)) return;
  const bool unexpected = !stopRequested_ && exitCode != 0;
  const EngineKind kind = process == xray_ ? EngineKind::xray : EngineKind::singbox;
  forget(kind);
  emit exited(kind, exitCode, unexpected);
}

QCoro::Task<void> EngineProcesses::stop(EngineKind kind) {
  QPointer<QProcess> process = slot(kind);
  if (!isRunning(process)) co_return;
  auto ended = makeCompletion();
  QObject::connect(process, &QProcess::finished, ended.get(), [ended] { ended->complete(); });
  QPointer<EngineProcesses> self(this);
  const std::chrono::milliseconds limit = stopTimeLimit_;
  if (!requestEngineExit(*process)) {
    log_(QStringLiteral("engine could not be asked to exit; ending it"));
    process->kill();
    co_return;
  }
  const bool done = co_await waitFor(ended, limit);
  if (done || !process) co_return;
  if (self)
    spawn(telemetry().captureException(
        std::make_exception_ptr(KivError::timeout(limit, QStringLiteral("engine ignored termination"))),
        QStringLiteral("windows_runtime_stop_timeout")));
  process->kill();
}

void EngineProcesses::confirmStart(EngineKind kind) {
  cancelConfirmation();
  confirmTimer_ = new QTimer(this);
  confirmTimer_->setSingleShot(true);
  confirmTimer_->setInterval(confirmDelay_);
  connect(confirmTimer_, &QTimer::timeout, this, [this, kind] {
    cancelConfirmation();
    if (disposed_ || !has(kind)) return;
    emit confirmed(kind);
  });
  confirmTimer_->start();
}

void EngineProcesses::cancelConfirmation() {
  if (!confirmTimer_) return;
  confirmTimer_->stop();
  confirmTimer_->deleteLater();
  confirmTimer_ = nullptr;
}

void EngineProcesses::dispose() {
  if (disposed_) return;
  disposed_ = true;
  cancelConfirmation();
  for (QPointer<QProcess>* p : {&singbox_, &xray_}) {
    if (isRunning(*p) && !requestEngineExit(**p)) (*p)->kill();
    *p = nullptr;
  }
}

}  // namespace kiv
