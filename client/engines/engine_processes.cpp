#include "engines/engine_processes.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QStringDecoder>
#include <algorithm>
#include <memory>
#include <vector>

#include "core/async.h"
#include "core/errors.h"
#include "core/paths.h"
#include "core/telemetry.h"
#include "core/whole_list.h"

#ifdef Q_OS_WIN
#include <qt_windows.h>

#include "engines/engine_job_win32.h"
#else
#include <csignal>
#include <sys/types.h>
#include <unistd.h>
#endif
#ifdef Q_OS_LINUX
#include <sys/prctl.h>
#endif

namespace kiv {

namespace {

// A line longer than this without a line end is passed on in pieces instead of growing without bound.
constexpr qsizetype kMaxLineBytes = 1 << 20;
// How long a start may take to be reported, and how long a kill may take to be seen.
constexpr std::chrono::milliseconds kStartTimeLimit{10000};
constexpr std::chrono::milliseconds kKillWait{5000};
constexpr std::chrono::milliseconds kLeftoverPoll{50};

bool isRunning(const QPointer<QProcess>& p) { return p && p->state() != QProcess::NotRunning; }

QString kindName(EngineKind kind) { return kind == EngineKind::xray ? QStringLiteral("xray") : QStringLiteral("singbox"); }

// Ending an engine. The engines are console programs without a window; on Windows
// QProcess::terminate() only posts WM_CLOSE to windows, which they never see, so every stop would
// wait out the time limit. There each engine runs in its own console process group and is sent
// CTRL_BREAK: a console program's interrupt, which sing-box and xray (Go: os.Interrupt) answer with
// an orderly shutdown that removes their routes and tunnel adapter. A plain kill would skip that.
// Elsewhere the request is SIGTERM. The caller's time limit and kill stay the back-stop.
//
// Tying it to the client: on Linux the engine gets SIGKILL when the client's thread that started it
// (the GUI thread, which lives as long as the client) ends; on Windows it is created inside the
// client's kill-on-close job, so no moment passes in which a crash of the client leaves it outside.
void prepareEngineProcess(QProcess& process) {
#ifdef Q_OS_WIN
  auto inJob = std::make_shared<engine_job::StartInJob>(engine_job::clientJob());
  process.setCreateProcessArgumentsModifier([inJob](QProcess::CreateProcessArguments* args) {
    args->flags |= CREATE_NEW_PROCESS_GROUP;
    inJob->apply(args->startupInfo, args->flags);
  });
#elif defined(Q_OS_LINUX)
  const pid_t parent = ::getpid();
  process.setChildProcessModifier([parent] {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the client ended before the signal was armed
  });
#else
  Q_UNUSED(process);
#endif
}

// False when the engine could not be tied to the client (it still runs; a later client's
// leftover check is then the back-stop).
bool tieToClient(qint64 pid) {
#ifdef Q_OS_WIN
  const HANDLE job = engine_job::clientJob();
  if (!job) return false;
  const HANDLE process =
      OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (!process) return false;
  // Started inside it; assigned here only when the start could not name the job.
  const bool assigned = engine_job::contains(job, process) || AssignProcessToJobObject(job, process) != 0;
  CloseHandle(process);
  return assigned;
#else
  return pid > 0;
#endif
}

// False when the request could not be delivered; the caller then kills at once.
bool requestEngineExit(qint64 pid) {
  if (pid <= 0) return false;
#ifdef Q_OS_WIN
  const auto id = static_cast<DWORD>(pid);
  // The event travels through a console and reaches only processes attached to the caller's.
  // A client that has one (started from a console, or given a hidden one by a scheduler or an
  // installer) tries it first: engines it started share that console.
  // More than the buffer holds leaves it unfilled: the whole list, or the lookup reads garbage.
  const std::vector<DWORD> attached = wholeList<DWORD>(
      [](DWORD* ids, std::size_t room) { return GetConsoleProcessList(ids, static_cast<DWORD>(room)); });
  if (!attached.empty()) {
    if (std::find(attached.begin(), attached.end(), id) != attached.end())
      return GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, id) != 0;
    // The engine has a console of its own. Attaching to it fails while attached to another, so
    // the client leaves its own (a GUI program does not use it) before borrowing the engine's.
    FreeConsole();
  }
  // The group id is the engine's pid: the client is outside that group and does not receive it.
  if (!AttachConsole(id)) return false;
  const bool sent = GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, id) != 0;
  FreeConsole();
  return sent;
#else
  return ::kill(static_cast<pid_t>(pid), SIGTERM) == 0;
#endif
}

// Ends a process at once; false when it cannot be.
bool killProcess(qint64 pid) {
  if (pid <= 0) return false;
#ifdef Q_OS_WIN
  const HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (!process) return false;
  const bool killed = TerminateProcess(process, 1) != 0;
  CloseHandle(process);
  return killed;
#else
  return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
#endif
}

// The full path of a running process's image; empty when there is no such process (or it has
// ended and awaits its parent).
QString processImage(qint64 pid) {
  if (pid <= 0) return {};
#ifdef Q_OS_WIN
  const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!process) return {};
  QString path;
  if (WaitForSingleObject(process, 0) == WAIT_TIMEOUT) {
    std::vector<wchar_t> buffer(32768);
    auto size = static_cast<DWORD>(buffer.size());
    if (QueryFullProcessImageNameW(process, 0, buffer.data(), &size))
      path = QString::fromWCharArray(buffer.data(), static_cast<qsizetype>(size));
  }
  CloseHandle(process);
  return path;
#else
  return QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget();
#endif
}

// Whether `image` (a running process's) is the file `path` (an engine of ours).
bool sameImage(const QString& image, const QString& path) {
  if (image.isEmpty() || path.isEmpty()) return false;
  const QString a = QFileInfo(image).canonicalFilePath();
  const QString b = QFileInfo(path).canonicalFilePath();
  if (a.isEmpty() || b.isEmpty()) return false;
#ifdef Q_OS_WIN
  return a.compare(b, Qt::CaseInsensitive) == 0;
#else
  return a == b;
#endif
}

bool isEngineFileName(const QString& path) {
  QString name = QFileInfo(path).fileName().toLower();
  if (name.endsWith(QLatin1String(".exe"))) name.chop(4);
  return name == QLatin1String("sing-box") || name == QLatin1String("xray");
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
    co_await waitFor(ended, kKillWait);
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
  // The client is going: there is no event loop to wait in, so this waits in place, bounded.
  // Signals are silenced first (an exit would otherwise reach a half-destroyed owner).
  const QList<QProcess*> processes = findChildren<QProcess*>(Qt::FindDirectChildrenOnly);
  for (QProcess* process : processes) process->blockSignals(true);
  QDeadlineTimer deadline(stopTimeLimit_);
  for (QProcess* process : processes) {
    if (process->state() == QProcess::NotRunning) continue;
    if (!disposed_ && !requestEngineExit(process->processId())) process->kill();
    if (process->waitForFinished(static_cast<int>(std::max<qint64>(deadline.remainingTime(), 0)))) continue;
    process->kill();
    process->waitForFinished(static_cast<int>(kKillWait.count()));
  }
  qDeleteAll(processes);
  singbox_ = nullptr;
  xray_ = nullptr;
  writeRecord();
}

qint64 EngineProcesses::processId(EngineKind kind) const {
  const QPointer<QProcess>& process = slot(kind);
  return process ? process->processId() : 0;
}

QCoro::Task<qint64> EngineProcesses::start(EngineKind kind, QString executable, QStringList arguments,
                                           QString workingDirectory, QMap<QString, QString> environment) {
  QPointer<EngineProcesses> self(this);
  if (recordDirectory_ != workingDirectory) {
    co_await endLeftovers(workingDirectory);
    if (!self) throw KivError::state(QStringLiteral("engine processes disposed"));
    recordDirectory_ = workingDirectory;
  }
  auto* process = new QProcess(this);
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (auto it = environment.begin(); it != environment.end(); ++it) env.insert(it.key(), it.value());
  process->setProcessEnvironment(env);
  process->setWorkingDirectory(workingDirectory);
  process->setProgram(executable);
  process->setArguments(arguments);
  process->setStandardInputFile(QProcess::nullDevice());
  prepareEngineProcess(*process);
  // Followed from before the start, so an engine that ends at once is seen as this kind's.
  slot(kind) = process;
  attach(process);
  auto started = makeCompletion();
  connect(process, &QProcess::started, started.get(), [started] { started->complete(); });
  connect(process, &QProcess::errorOccurred, started.get(), [started](QProcess::ProcessError e) {
    if (e == QProcess::FailedToStart) started->complete();
  });
  QPointer<QProcess> guard(process);
  process->start();
  // Waited for in the event loop, never by blocking it.
  const bool reported = co_await waitFor(started, kStartTimeLimit);
  if (!self) throw KivError::state(QStringLiteral("engine processes disposed"));
  if (!guard || !reported || process->error() == QProcess::FailedToStart || process->processId() <= 0) {
    const QString reason = guard ? process->errorString() : QStringLiteral("process gone");
    if (slot(kind) == guard) slot(kind) = nullptr;
    if (guard) {
      guard->blockSignals(true);
      guard->kill();
      guard->deleteLater();
    }
    throw KivError(ErrorKind::Os, QStringLiteral("Cannot start %1: %2").arg(executable, reason));
  }
  const qint64 pid = process->processId();
  if (!tieToClient(pid)) log_(QStringLiteral("engine could not be tied to the client's lifetime"));
  writeRecord();
  co_return pid;
}

void EngineProcesses::writeRecord() {
  if (recordDirectory_.isEmpty()) return;
  const QString path = QDir(recordDirectory_).filePath(kRecordFileName);
  QByteArray text;
  for (const EngineKind kind : {EngineKind::singbox, EngineKind::xray}) {
    const QPointer<QProcess>& p = slot(kind);
    if (!isRunning(p) || p->processId() <= 0) continue;
    text += kindName(kind).toUtf8() + ' ' + QByteArray::number(p->processId()) + ' ' +
            QFileInfo(p->program()).absoluteFilePath().toUtf8() + '\n';
  }
  if (text.isEmpty()) {
    QFile::remove(path);
    return;
  }
  // Written at every engine start: replaced in one step, not flushed (after a power loss there is
  // no engine left to end).
  QString error;
  if (!paths::replaceFileContents(path, text, &error))
    log_(QStringLiteral("could not record the running engines: ") + error);
}

QCoro::Task<void> EngineProcesses::endLeftovers(QString directory) {
  QPointer<EngineProcesses> self(this);
  QFile file(QDir(directory).filePath(kRecordFileName));
  if (!file.open(QIODevice::ReadOnly)) co_return;
  // Each line: kind, pid, image path. Only a process whose image is an engine file named in the
  // line is ended: a reused pid of anything else is left alone.
  struct Leftover {
    qint64 pid;
    QString image;
  };
  std::vector<Leftover> leftovers;
  const QList<QByteArray> lines = file.read(64 * 1024).split('\n');
  file.close();
  for (const QByteArray& raw : lines) {
    const QString line = QString::fromUtf8(raw).trimmed();
    const qsizetype first = line.indexOf(QLatin1Char(' '));
    const qsizetype second = first < 0 ? -1 : line.indexOf(QLatin1Char(' '), first + 1);
    if (second < 0) continue;
    bool ok = false;
    const qint64 pid = line.mid(first + 1, second - first - 1).toLongLong(&ok);
    const QString image = line.mid(second + 1);
    if (!ok || pid <= 0 || pid == QCoreApplication::applicationPid() || !isEngineFileName(image)) continue;
    if (!sameImage(processImage(pid), image)) continue;
    leftovers.push_back({pid, image});
  }
  for (const Leftover& l : leftovers) {
    log_(QStringLiteral("ending a leftover engine (pid %1)").arg(l.pid));
    const bool asked = requestEngineExit(l.pid);
    const auto gone = [&] { return !sameImage(processImage(l.pid), l.image); };
    for (auto waited = 0ms; asked && !gone() && waited < stopTimeLimit_; waited += kLeftoverPoll) {
      co_await sleep(kLeftoverPoll);
      if (!self) co_return;
    }
    if (gone()) continue;
    killProcess(l.pid);
    for (auto waited = 0ms; !gone() && waited < kKillWait; waited += kLeftoverPoll) {
      co_await sleep(kLeftoverPoll);
      if (!self) co_return;
    }
  }
  if (self) QFile::remove(file.fileName());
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
  process->deleteLater();
  if (disposed_ || (process != singbox_ && process != xray_)) return;
  const EngineKind kind = process == xray_ ? EngineKind::xray : EngineKind::singbox;
  // Only this engine's confirmation: an earlier engine of either kind that ends late says
  // nothing about the one starting now.
  cancelConfirmation(kind);
  const bool unexpected = !stopRequested_ && exitCode != 0;
  forget(kind);
  emit exited(kind, exitCode, unexpected);
}

void EngineProcesses::forget(EngineKind kind) {
  slot(kind) = nullptr;
  writeRecord();
}

QCoro::Task<void> EngineProcesses::stop(EngineKind kind) {
  QPointer<QProcess> process = slot(kind);
  if (!isRunning(process)) co_return;
  auto ended = makeCompletion();
  QObject::connect(process, &QProcess::finished, ended.get(), [ended] { ended->complete(); });
  QPointer<EngineProcesses> self(this);
  const std::chrono::milliseconds limit = stopTimeLimit_;
  if (!requestEngineExit(process->processId())) {
    log_(QStringLiteral("engine could not be asked to exit; ending it"));
    process->kill();
    co_await waitFor(ended, kKillWait);
    co_return;
  }
  const bool done = co_await waitFor(ended, limit);
  if (done || !process) co_return;
  if (self)
    spawn(telemetry().captureException(
        std::make_exception_ptr(KivError::timeout(limit, QStringLiteral("engine ignored termination"))),
        QStringLiteral("windows_runtime_stop_timeout")));
  process->kill();
  // Returns once the engine is gone, so that what follows (a new start, the guard) sees it gone.
  co_await waitFor(ended, kKillWait);
}

void EngineProcesses::confirmStart(EngineKind kind) {
  cancelConfirmation(kind);
  auto* timer = new QTimer(this);
  timer->setSingleShot(true);
  timer->setInterval(confirmDelay_);
  connect(timer, &QTimer::timeout, this, [this, kind] {
    cancelConfirmation(kind);
    if (disposed_ || !has(kind)) return;
    emit confirmed(kind);
  });
  confirmTimer(kind) = timer;
  timer->start();
}

void EngineProcesses::cancelConfirmation(EngineKind kind) {
  QPointer<QTimer>& timer = confirmTimer(kind);
  if (!timer) return;
  timer->stop();
  timer->deleteLater();
  timer = nullptr;
}

void EngineProcesses::cancelConfirmation() {
  cancelConfirmation(EngineKind::singbox);
  cancelConfirmation(EngineKind::xray);
}

void EngineProcesses::dispose() {
  if (disposed_) return;
  disposed_ = true;
  cancelConfirmation();
  // Asked now; the destructor gives them the stop time limit before a kill. They stay children
  // of this object until then (deleting a QProcess kills it at once).
  for (QPointer<QProcess>* p : {&singbox_, &xray_}) {
    if (isRunning(*p) && !requestEngineExit((*p)->processId())) (*p)->kill();
  }
}

}  // namespace kiv
