#include "services/windows_singbox_backend.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkInterface>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QTcpServer>
#include <cmath>

#include "build_settings.h"
#include "core/paths.h"
#include "core/telemetry.h"
#include "services/windows_protection.h"

#ifdef Q_OS_WIN
#include <qt_windows.h>
#endif

namespace kiv {

namespace {

const QString kStarting = QStringLiteral("Starting");
const QString kStarted = QStringLiteral("Started");
const QString kStopping = QStringLiteral("Stopping");
const QString kStopped = QStringLiteral("Stopped");
constexpr int kLogRingSize = 400;
// A line longer than this without a line end is passed on in pieces instead of growing without bound.
constexpr qsizetype kMaxLineBytes = 1 << 20;
// The engine's own check never runs this long; past it the start fails instead of blocking every
// later operation behind it.
constexpr std::chrono::milliseconds kCheckTimeLimit{60000};

QCoro::Task<bool> falseTask() { co_return false; }

bool isRunning(const QPointer<QProcess>& p) { return p && p->state() != QProcess::NotRunning; }

// Owner-only files: the configurations carry the Clash secret and server credentials.
void restrictToOwner(const QString& path) {
  QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

void writeTextFile(const QString& path, const QByteArray& bytes) {
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly))
    throw KivError(ErrorKind::Os, QStringLiteral("Cannot open %1: %2").arg(path, file.errorString()));
  if (file.write(bytes) != bytes.size() || !file.commit())
    throw KivError(ErrorKind::Os, QStringLiteral("Cannot write %1: %2").arg(path, file.errorString()));
  restrictToOwner(path);
}

void copyOver(const QString& from, const QString& to) {
  if (QFile::exists(to) && !QFile::remove(to)) throw KivError(ErrorKind::Os, QStringLiteral("Cannot replace ") + to);
  QFile source(from);
  if (!source.copy(to))
    throw KivError(ErrorKind::Os, QStringLiteral("Cannot copy %1 to %2: %3").arg(from, to, source.errorString()));
}

QString jsonText(const Json& v) {
  if (v.is_string()) return fromStd(v.get<std::string>());
  return fromStd(v.dump());
}

int freeLoopbackPort() {
  QTcpServer server;
  if (!server.listen(QHostAddress::LocalHost, 0))
    throw KivError(ErrorKind::Socket, QStringLiteral("No free loopback port: ") + server.errorString());
  const int port = server.serverPort();
  server.close();
  return port;
}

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

bool onlyLinkLocal(const QList<QNetworkAddressEntry>& entries) {
  for (const auto& e : entries)
    if (!e.ip().isLinkLocal()) return false;
  return true;
}

}  // namespace

QString formatSpeed(qint64 bytesPerSecond) {
  if (bytesPerSecond < 1024) return QStringLiteral("%1 B/s").arg(std::max<qint64>(bytesPerSecond, 0));
  static const char* units[] = {"KiB/s", "MiB/s", "GiB/s", "TiB/s"};
  double value = static_cast<double>(bytesPerSecond) / 1024.0;
  int unit = 0;
  while (value >= 1024.0 && unit < 3) {
    value /= 1024.0;
    ++unit;
  }
  return QStringLiteral("%1 %2").arg(value, 0, 'f', 1).arg(QLatin1String(units[unit]));
}

QString guardEnginePath(const QString& path, QChar separator) {
  QString native = path;
  if (separator != QLatin1Char('/')) native.replace(QLatin1Char('/'), separator);
  return native;
}

WindowsSingboxBackend::WindowsSingboxBackend(WindowsSingboxBackendSettings settings, QObject* parent)
    : VpnBackend(parent), settings_(std::move(settings)), clashSecret_(newUrlSafeToken()) {
  if (settings_.probeHost.isEmpty()) settings_.probeHost = QStringLiteral(KIV_PROBE_HOST);
  if (settings_.probeUrl.isEmpty())
    settings_.probeUrl = QStringLiteral("http://") + settings_.probeHost + QStringLiteral("/generate_204");
  if (settings_.applicationDirectory.isEmpty()) settings_.applicationDirectory = paths::applicationDirectory();
  _startNetworkMonitor();
}

WindowsSingboxBackend::~WindowsSingboxBackend() {
  if (!disposed_) dispose();
  // End engines that ignored termination now. Deleting a running process kills it and emits
  // `finished`, which would also resume a pending stop inside this destructor: silence it first.
  for (QProcess* process : findChildren<QProcess*>(Qt::FindDirectChildrenOnly)) {
    process->blockSignals(true);
    delete process;
  }
}

// ---------------------------------------------------------------------------------------------
// events, log, telemetry

void WindowsSingboxBackend::_deliver(void (VpnBackend::*signal)(const QVariantMap&), QVariantMap event) {
  QMetaObject::invokeMethod(
      this,
      [this, signal, event = std::move(event)] {
        if (!disposed_) emit(this->*signal)(event);
      },
      Qt::QueuedConnection);
}

int WindowsSingboxBackend::_statusCodeFor(const QString& status) {
  if (status == kStarting) return 1;
  if (status == kStarted) return 2;
  if (status == kStopping) return 3;
  return 0;
}

void WindowsSingboxBackend::_emitStatus(const QString& status) {
  status_ = status;
  if (disposed_) return;
  _deliver(&VpnBackend::statusChanged,
           QVariantMap{{QStringLiteral("status"), status}, {QStringLiteral("statusCode"), _statusCodeFor(status)}});
}

void WindowsSingboxBackend::_recordLogLine(const QString& line, const QString& type) {
  if (line.isEmpty() || disposed_) return;
  logRing_.append(line);
  while (logRing_.size() > kLogRingSize) logRing_.removeFirst();
  _deliver(&VpnBackend::logMessage, QVariantMap{{QStringLiteral("type"), type}, {QStringLiteral("message"), line}});
  const QString lower = line.toLower();
  if (lower.contains(QLatin1String("error")) || lower.contains(QLatin1String("fatal")) ||
      lower.contains(QLatin1String("panic")))
    lastError_ = line;
}

void WindowsSingboxBackend::_logEvent(const QString& event, const QString& level, const QString& message, Json fields,
                                      Json metrics) {
  spawn(telemetry().logEvent(event, EventArgs{.level = level,
                                              .message = message,
                                              .fields = std::move(fields),
                                              .metrics = std::move(metrics)}));
}

void WindowsSingboxBackend::_capture(std::exception_ptr error, const QString& event, const QString& message,
                                     Json fields) {
  spawn(telemetry().captureException(error, event, CaptureArgs{.fields = std::move(fields), .message = message}));
}

// ---------------------------------------------------------------------------------------------
// simple getters

// Copies: QCoro 0.8 moves from a named non-const lvalue given to co_return.
QCoro::Task<QString> WindowsSingboxBackend::getVPNStatus() { co_return QString(status_); }
QCoro::Task<QString> WindowsSingboxBackend::getLastError() { co_return QString(lastError_); }
QCoro::Task<QString> WindowsSingboxBackend::getDebugLog() { co_return logRing_.join(QLatin1Char('\n')); }
QCoro::Task<std::optional<QString>> WindowsSingboxBackend::pingNE() { co_return std::nullopt; }
QCoro::Task<bool> WindowsSingboxBackend::openProtectionSettings() { co_return false; }

qint64 WindowsSingboxBackend::singboxProcessId() const { return singbox_ ? singbox_->processId() : 0; }
qint64 WindowsSingboxBackend::xrayProcessId() const { return xray_ ? xray_->processId() : 0; }

// ---------------------------------------------------------------------------------------------
// processes

QProcess* WindowsSingboxBackend::_startProcess(const QString& executable, const QStringList& arguments,
                                               const QString& workingDirectory,
                                               const QMap<QString, QString>& environment) {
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
  return process;
}

QCoro::Task<ProcessRunResult> WindowsSingboxBackend::_runProcess(QString executable, QStringList arguments,
                                                                 QString workingDirectory,
                                                                 QMap<QString, QString> environment) {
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
  const bool finished = co_await waitFor(ended, kCheckTimeLimit);
  if (process->error() == QProcess::FailedToStart)
    throw KivError(ErrorKind::Os, QStringLiteral("Cannot start %1: %2").arg(executable, process->errorString()));
  if (!finished) {
    process->kill();
    process->waitForFinished(2000);
    throw KivError::timeout(kCheckTimeLimit, executable + QStringLiteral(" did not finish"));
  }
  ProcessRunResult result;
  result.exitCode = process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
  result.standardOutput = QString::fromUtf8(process->readAllStandardOutput());
  result.standardError = QString::fromUtf8(process->readAllStandardError());
  co_return result;
}

void WindowsSingboxBackend::_attachProcess(QProcess* process) {
  auto out = std::make_shared<QByteArray>();
  auto err = std::make_shared<QByteArray>();
  QPointer<QProcess> p = process;
  connect(process, &QProcess::readyReadStandardOutput, this, [this, p, out] {
    if (!p) return;
    out->append(p->readAllStandardOutput());
    _drainLines(*out, QStringLiteral("log"), false);
  });
  connect(process, &QProcess::readyReadStandardError, this, [this, p, err] {
    if (!p) return;
    err->append(p->readAllStandardError());
    _drainLines(*err, QStringLiteral("error"), false);
  });
  connect(process, &QProcess::finished, this, [this, p, out, err](int code, QProcess::ExitStatus status) {
    if (!p) return;
    out->append(p->readAllStandardOutput());
    err->append(p->readAllStandardError());
    _drainLines(*out, QStringLiteral("log"), true);
    _drainLines(*err, QStringLiteral("error"), true);
    // A signal death reads as a negative code, as the platform reports it for a killed process.
    _onProcessExit(p, status == QProcess::CrashExit ? -code : code);
  });
}

void WindowsSingboxBackend::_drainLines(QByteArray& buffer, const QString& type, bool final) {
  const auto pass = [&](QByteArray line) {
    if (line.endsWith('\r')) line.chop(1);
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
    const QString text = decoder.decode(line);
    if (decoder.hasError()) {
      // The line is dropped and the failure reported; the engine's later lines still flow.
      if (disposed_) return;
      _log(QStringLiteral("engine output is not valid UTF-8 (") + type + QStringLiteral(")"));
      reportUncaughtError(std::make_exception_ptr(
          KivError::format(QStringLiteral("Invalid UTF-8 in engine ") + type + QStringLiteral(" output"))));
      return;
    }
    _recordLogLine(text, type);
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

void WindowsSingboxBackend::_onProcessExit(QProcess* process, int exitCode) {
  _cancelStartTimer();
  process->deleteLater();
  if (disposed_ || (process != singbox_ && process != xray_)) return;
  const bool unexpected = !stopRequested_ && exitCode != 0;
  if (unexpected && lastError_.isEmpty()) lastError_ = QStringLiteral("VPN process exited with code %1").arg(exitCode);
  if (process == xray_)
    xray_ = nullptr;
  else
    singbox_ = nullptr;
  _emitStatus(kStopped);
  _logEvent(QStringLiteral("windows_backend_process_exited"), unexpected ? QStringLiteral("error") : QStringLiteral("info"),
            lastError_, Json{{"exit_code", exitCode}, {"unexpected", unexpected}});
}

QCoro::Task<void> WindowsSingboxBackend::_stopProcess(QPointer<QProcess> process) {
  if (!isRunning(process)) co_return;
  auto ended = makeCompletion();
  QObject::connect(process, &QProcess::finished, ended.get(), [ended] { ended->complete(); });
  QPointer<WindowsSingboxBackend> self(this);
  if (!requestEngineExit(*process)) {
    _log(QStringLiteral("engine could not be asked to exit; ending it"));
    process->kill();
    co_return;
  }
  const bool done = co_await waitFor(ended, settings_.stopTimeLimit);
  if (done || !process) co_return;
  if (self)
    _capture(std::make_exception_ptr(KivError::timeout(settings_.stopTimeLimit, QStringLiteral("engine ignored termination"))),
             QStringLiteral("windows_runtime_stop_timeout"));
  process->kill();
}

void WindowsSingboxBackend::_startStartTimer(QProcess* process, bool singbox) {
  Q_UNUSED(process);
  _cancelStartTimer();
  startTimer_ = new QTimer(this);
  startTimer_->setSingleShot(true);
  startTimer_->setInterval(settings_.startConfirmDelay);
  connect(startTimer_, &QTimer::timeout, this, [this, singbox] {
    _cancelStartTimer();
    if (disposed_) return;
    if (singbox) {
      if (!singbox_) return;
      _log(QStringLiteral("sing-box reported started"));
    } else if (!xray_) {
      return;
    }
    _emitStatus(kStarted);
  });
  startTimer_->start();
}

void WindowsSingboxBackend::_cancelStartTimer() {
  if (!startTimer_) return;
  startTimer_->stop();
  startTimer_->deleteLater();
  startTimer_ = nullptr;
}

// ---------------------------------------------------------------------------------------------
// start and stop

QCoro::Task<bool> WindowsSingboxBackend::startVPN(bool killSwitch, QString mode) {
  QPointer<WindowsSingboxBackend> self(this);
  return serial_.run<bool>([self, killSwitch, mode]() { return self ? self->_startVPN(killSwitch, mode) : falseTask(); });
}

QCoro::Task<bool> WindowsSingboxBackend::stopVPN() {
  QPointer<WindowsSingboxBackend> self(this);
  return serial_.run<bool>([self]() { return self ? self->_stopVPN() : falseTask(); });
}

namespace {

// What a sing-box check reads: the binary (by path, size and time), the configuration and the
// staged rule set, plus how the configuration is changed before the check (`variant`). Empty when
// a file cannot be read, which never matches.
QByteArray checkFingerprint(const QString& executable, const QString& runtimeDir, const QString& configPath,
                            const QString& variant) {
  QCryptographicHash hash(QCryptographicHash::Sha256);
  hash.addData(variant.toUtf8() + '\n');
  const QFileInfo binary(executable);
  if (!binary.isFile()) return {};
  hash.addData(QFile::encodeName(binary.absoluteFilePath()));
  hash.addData(QByteArray::number(binary.size()) + '/' + QByteArray::number(binary.lastModified().toMSecsSinceEpoch()));
  for (const QString& path : {configPath, QDir(runtimeDir).filePath(QStringLiteral("geoip-ru.srs"))}) {
    QFile file(path);
    if (!file.exists()) {
      hash.addData(QByteArrayView("-"));
      continue;
    }
    if (!file.open(QIODevice::ReadOnly)) return {};
    hash.addData(QByteArray::number(file.size()) + ':');
    if (!hash.addData(&file)) return {};
  }
  return hash.result();
}

}  // namespace

QCoro::Task<bool> WindowsSingboxBackend::_startVPN(bool killSwitch, QString mode) {
  QPointer<WindowsSingboxBackend> self(this);
  if (killSwitch && !killSwitch_) {
    const bool on = co_await _setKillSwitch(true);
    if (!self || !on) co_return false;
  }
  const VpnProtectionSnapshot protection = co_await getProtectionState();
  if (!self) co_return false;
  if (protection.phase == VpnProtectionPhase::unconfirmed) {
    lastError_ = QStringLiteral("Kiv B2B protection service is unavailable.");
    co_return false;
  }

  const QString normalized = mode.trimmed().toLower();
  if (normalized != QLatin1String("singbox") && normalized != QLatin1String("direct") &&
      normalized != QLatin1String("xhttp")) {
    lastError_ = QStringLiteral("Windows does not support ") + normalized + QStringLiteral(" yet. Use VLESS (direct).");
    _log(lastError_);
    _logEvent(QStringLiteral("windows_backend_unsupported_mode"), QStringLiteral("error"), lastError_,
              Json{{"mode", normalized}});
    co_return false;
  }
  if (normalized == QLatin1String("xhttp")) co_return co_await _startXhttp(killSwitch);
  if (singbox_) co_return true;

  const auto executable = _resolveExecutable();
  if (!executable) {
    lastError_ = QStringLiteral("sing-box.exe not found. Bundle it with the Windows app or set KIVVPN_SINGBOX_EXECUTABLE.");
    _log(lastError_);
    _logEvent(QStringLiteral("windows_backend_binary_missing"), QStringLiteral("error"), lastError_);
    co_return false;
  }
  const QString dir = _ensureRuntimeDirectory();
  _stageGeoipRuleSet();
  const QString configPath = _configPath();
  if (!QFileInfo::exists(configPath)) {
    lastError_ = QStringLiteral("Windows config is missing. Save config before starting.");
    co_return false;
  }

  const QMap<QString, QString> env{{QStringLiteral("ENABLE_DEPRECATED_SPECIAL_OUTBOUNDS"), QStringLiteral("true")}};
  std::exception_ptr error;
  try {
    // The check's answer depends only on the engine binary and the files it reads, so a start of
    // what was accepted last time (a reconnect, a restart) does not pay for it again. With
    // protection on, the preparation adds a fresh health token and port to the same text each
    // time; their values do not change the answer, so the text before it stands for the result.
    QByteArray fingerprint;
    if (killSwitch_) {
      fingerprint = checkFingerprint(*executable, dir, configPath, QStringLiteral("protected ") + settings_.probeHost);
      QFile file(configPath);
      if (!file.open(QIODevice::ReadOnly)) throw KivError(ErrorKind::Os, QStringLiteral("Cannot read ") + configPath);
      const QString planned = co_await _prepareGuard(*executable, QString::fromUtf8(file.readAll()), false);
      if (!self) co_return false;
      writeTextFile(configPath, planned.toUtf8());
    } else {
      fingerprint = checkFingerprint(*executable, dir, configPath, QStringLiteral("plain"));
    }
    if (fingerprint.isEmpty() || fingerprint != acceptedCheck_) {
      acceptedCheck_.clear();
      const ProcessRunResult check = co_await _runProcess(
          *executable, {QStringLiteral("check"), QStringLiteral("-D"), dir, QStringLiteral("-c"), configPath}, dir, env);
      if (!self) co_return false;
      if (check.exitCode != 0) {
        lastError_ = check.standardError.trimmed();
        if (lastError_.isEmpty()) lastError_ = check.standardOutput.trimmed();
        if (lastError_.isEmpty()) lastError_ = QStringLiteral("sing-box config check failed");
        _log(QStringLiteral("config check failed: ") + lastError_);
        _logEvent(QStringLiteral("windows_backend_config_check_failed"), QStringLiteral("error"), lastError_);
        co_return false;
      }
      acceptedCheck_ = fingerprint;
    } else {
      _log(QStringLiteral("config unchanged since its accepted check"));
    }
    stopRequested_ = false;
    lastError_.clear();
    _log(QStringLiteral("starting sing-box from ") + *executable);
    _emitStatus(kStarting);
    QProcess* process = _startProcess(
        *executable, {QStringLiteral("run"), QStringLiteral("-D"), dir, QStringLiteral("-c"), configPath}, dir, env);
    singbox_ = process;
    _attachProcess(process);
    if (killSwitch_) {
      co_await _attachGuard(process->processId(), QStringLiteral("Kiv B2B"));
      if (!self) co_return false;
    }
    _startStartTimer(process, true);
    _logEvent(QStringLiteral("windows_backend_process_started"), QStringLiteral("info"), QString(),
              Json{{"mode", mode}, {"kill_switch_requested", killSwitch}});
    _startClashPoller();
    co_return true;
  } catch (...) {
    error = std::current_exception();
  }
  if (!self) co_return false;
  lastError_ = QStringLiteral("Failed to start Windows VPN backend: ") + describeError(error).text;
  _log(lastError_);
  co_await _stopProcess(singbox_);
  if (!self) co_return false;
  singbox_ = nullptr;
  _emitStatus(kStopped);
  _capture(error, QStringLiteral("windows_backend_start_failed"), lastError_);
  co_return false;
}

QCoro::Task<bool> WindowsSingboxBackend::_startXhttp(bool killSwitch) {
  QPointer<WindowsSingboxBackend> self(this);
  if (xray_) co_return true;
  co_await _loadSharedDefaults();
  if (!self) co_return false;
  const QString xrayConfig = sharedDefaults_.value(QStringLiteral("xray_config"));
  if (xrayConfig.isEmpty()) {
    lastError_ = QStringLiteral("Windows xhttp config missing. The app must prepare xray_config first.");
    _log(lastError_);
    co_return false;
  }
  const auto executable = _resolveXrayExecutable();
  if (!executable) {
    lastError_ = QStringLiteral("xray.exe not found for xhttp. Bundle it next to the Windows app; will not launch leftover VLESS.");
    _log(lastError_);
    _logEvent(QStringLiteral("windows_backend_xray_binary_missing"), QStringLiteral("error"), lastError_);
    co_return false;
  }

  std::exception_ptr error;
  QString dir, text, datDir;
  try {
    dir = _ensureRuntimeDirectory();
    text = _withTunInbound(xrayConfig);
    if (killSwitch_) {
      text = co_await _prepareGuard(*executable, text, true);
      if (!self) co_return false;
    }
    datDir = _stageXrayGeodata();
  } catch (...) {
    error = std::current_exception();
  }
  if (!self) co_return false;
  if (error) {
    lastError_ = QStringLiteral("Windows xhttp runtime prepare failed: ") + describeError(error).text;
    _log(lastError_);
    _capture(error, QStringLiteral("windows_backend_xhttp_prepare_failed"), lastError_);
    co_return false;
  }

  const QString configPath = QDir(dir).filePath(QStringLiteral("xray.json"));
  try {
    writeTextFile(configPath, text.toUtf8());
    stopRequested_ = false;
    lastError_.clear();
    _emitStatus(kStarting);
    QProcess* process = _startProcess(*executable, {QStringLiteral("run"), QStringLiteral("-c"), configPath}, dir,
                                      {{QStringLiteral("XRAY_LOCATION_ASSET"), datDir}});
    xray_ = process;
    _attachProcess(process);
    if (killSwitch_) {
      co_await _attachGuard(process->processId(), QStringLiteral("Kiv B2B XHTTP"));
      if (!self) co_return false;
    }
    _startStartTimer(process, false);
    _logEvent(QStringLiteral("windows_backend_xhttp_started"), QStringLiteral("info"), QString(),
              Json{{"kill_switch_requested", killSwitch}});
    co_return true;
  } catch (...) {
    error = std::current_exception();
  }
  if (!self) co_return false;
  lastError_ = QStringLiteral("Failed to start Windows XHTTP (xray) backend: ") + describeError(error).text;
  _log(lastError_);
  co_await _stopProcess(xray_);
  if (!self) co_return false;
  xray_ = nullptr;
  _emitStatus(kStopped);
  _capture(error, QStringLiteral("windows_backend_xhttp_start_failed"), lastError_);
  co_return false;
}

QString WindowsSingboxBackend::_withTunInbound(const QString& configText) {
  auto decoded = parseJson(configText);
  if (!decoded || !decoded->is_object()) throw KivError::plain(QStringLiteral("XHTTP configuration is not a JSON object"));
  Json config = std::move(*decoded);
  config["inbounds"] = Json::array({Json{
      {"tag", "tun-in"},
      {"port", 0},
      {"protocol", "tun"},
      {"sniffing", Json{{"enabled", true}, {"destOverride", Json::array({"http", "tls", "quic"})}, {"routeOnly", true}}},
      {"settings", Json{{"name", "Kiv B2B XHTTP"},
                        {"MTU", 1400},
                        {"gateway", Json::array({"172.19.0.1/30", "fdfe:dcba:9876::1/126"})},
                        {"dns", Json::array({"1.1.1.1", "1.0.0.1"})},
                        {"autoSystemRoutingTable", Json::array({"0.0.0.0/0", "::/0"})},
                        {"autoOutboundsInterface", "auto"}}}}});
  return dumpJsonText(config);
}

QCoro::Task<bool> WindowsSingboxBackend::_stopVPN() {
  QPointer<WindowsSingboxBackend> self(this);
  if (killSwitch_) {
    std::exception_ptr error;
    bool blocked = false;
    try {
      const Json reply = co_await _requestGuard({QStringLiteral("pause")});
      blocked = VpnProtectionSnapshot::fromMap(toVariant(reply).toMap()).phase == VpnProtectionPhase::blocked;
    } catch (...) {
      error = std::current_exception();
    }
    if (!self) co_return false;
    if (!blocked) {
      if (!error) error = std::make_exception_ptr(KivError::state(QStringLiteral("pause was not confirmed as blocked")));
      _capture(error, QStringLiteral("windows_protected_pause_failed"));
      lastError_ = QStringLiteral("Could not confirm the internet block. Try again.");
      co_return false;
    }
  }
  if (singbox_ || xray_) {
    stopRequested_ = true;
    _cancelStartTimer();
    _stopClashPoller();
    _log(QStringLiteral("stopping Windows VPN process"));
    _emitStatus(kStopping);
    co_await _stopProcess(singbox_);
    if (!self) co_return false;
    co_await _stopProcess(xray_);
    if (!self) co_return false;
    singbox_ = nullptr;
    xray_ = nullptr;
  }
  _emitStatus(kStopped);
  co_return true;
}

void WindowsSingboxBackend::dispose() {
  if (disposed_) return;
  disposed_ = true;
  if (networkTimer_) networkTimer_->stop();
  _stopClashPoller();
  _cancelStartTimer();
  for (QPointer<QProcess>* slot : {&singbox_, &xray_}) {
    if (isRunning(*slot) && !requestEngineExit(**slot)) (*slot)->kill();
    *slot = nullptr;
  }
}

// ---------------------------------------------------------------------------------------------
// network type

QString WindowsSingboxBackend::classifyNetworkType(const QList<QString>& interfaceNames) {
  for (const auto& raw : interfaceNames) {
    const QString name = raw.toLower();
    for (const char* w : {"wi-fi", "wifi", "wlan", "wireless"})
      if (name.contains(QLatin1String(w))) return QStringLiteral("wifi");
    for (const char* w : {"cell", "mobile"})
      if (name.contains(QLatin1String(w))) return QStringLiteral("cellular");
    for (const char* w : {"ethernet", "eth", "lan"})
      if (name.contains(QLatin1String(w))) return QStringLiteral("ethernet");
  }
  return interfaceNames.isEmpty() ? QStringLiteral("unknown") : QStringLiteral("ethernet");
}

QCoro::Task<QString> WindowsSingboxBackend::getNetworkType() {
  QList<QString> names;
  for (const auto& iface : QNetworkInterface::allInterfaces()) {
    if (iface.flags().testFlag(QNetworkInterface::IsLoopBack)) continue;
    const auto entries = iface.addressEntries();
    if (entries.isEmpty() || onlyLinkLocal(entries)) continue;
    names << iface.humanReadableName();
  }
  co_return classifyNetworkType(names);
}

void WindowsSingboxBackend::_startNetworkMonitor() {
  networkTimer_ = new QTimer(this);
  networkTimer_->setInterval(settings_.networkPollInterval);
  connect(networkTimer_, &QTimer::timeout, this, [this] { spawn(_pollNetworkType()); });
  networkTimer_->start();
  QTimer::singleShot(0, this, [this] { spawn(_pollNetworkType()); });
}

QCoro::Task<void> WindowsSingboxBackend::_pollNetworkType() {
  QPointer<WindowsSingboxBackend> self(this);
  QString type;
  std::exception_ptr error;
  try {
    type = co_await getNetworkType();
  } catch (...) {
    error = std::current_exception();
  }
  if (!self || disposed_) co_return;
  if (error) {
    _capture(error, QStringLiteral("windows_backend_network_probe_failed"));
    co_return;
  }
  if (type == lastNetworkType_) co_return;
  lastNetworkType_ = type;
  _deliver(&VpnBackend::networkChanged, QVariantMap{{QStringLiteral("networkType"), type},
                                                    {QStringLiteral("isExpensive"), type == QLatin1String("cellular")},
                                                    {QStringLiteral("hasInternet"), type != QLatin1String("unknown")}});
}

// ---------------------------------------------------------------------------------------------
// Clash API

QUrl WindowsSingboxBackend::_clashUri(const QString& path, const QList<std::pair<QString, QString>>& query) const {
  QUrl url;
  url.setScheme(QStringLiteral("http"));
  url.setHost(QStringLiteral("127.0.0.1"));
  url.setPort(settings_.clashPort);
  url.setPath(path, QUrl::DecodedMode);
  if (!query.isEmpty()) {
    QUrlQuery q;
    for (const auto& [k, v] : query) q.addQueryItem(QString::fromLatin1(QUrl::toPercentEncoding(k)),
                                                   QString::fromLatin1(QUrl::toPercentEncoding(v)));
    url.setQuery(q);
  }
  return url;
}

QCoro::Task<std::optional<Json>> WindowsSingboxBackend::_clashRequest(QByteArray method, QUrl uri,
                                                                       std::optional<QString> body,
                                                                       ClashOutcome* outcome) {
  QPointer<WindowsSingboxBackend> self(this);
  auto manager = std::make_unique<QNetworkAccessManager>();
  manager->setProxy(QNetworkProxy::NoProxy);
  QNetworkRequest request(uri);
  request.setRawHeader("authorization", "Bearer " + clashSecret_.toLatin1());
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  QByteArray payload;
  if (body) {
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json; charset=utf-8"));
    payload = body->toUtf8();
  }
  QNetworkReply* reply = body ? manager->sendCustomRequest(request, method, payload)
                              : manager->sendCustomRequest(request, method);
  auto ended = makeCompletion();
  QObject::connect(reply, &QNetworkReply::finished, ended.get(), [ended] { ended->complete(); });
  if (!reply->isFinished()) co_await waitFor(ended);

  std::optional<Json> result;
  std::exception_ptr error;
  try {
    const QVariant statusAttr = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!statusAttr.isValid()) throw KivError(ErrorKind::Socket, QStringLiteral("Clash API: ") + reply->errorString());
    const int status = statusAttr.toInt();
    if (outcome) outcome->status = status;
    const QByteArray bytes = reply->readAll();
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
    const QString text = decoder.decode(bytes);
    if (decoder.hasError()) throw KivError::format(QStringLiteral("Clash API answer is not valid UTF-8"));
    if (text.isEmpty()) {
      result = Json::object();
    } else {
      auto decoded = parseJson(text);
      if (!decoded) throw KivError::format(QStringLiteral("Clash API answer is not JSON (status %1)").arg(status));
      if (decoded->is_object())
        result = std::move(*decoded);
      else if (status < 400)
        result = Json{{"value", std::move(*decoded)}};
      else
        throw KivError::format(QStringLiteral("Clash API error answer is not an object (status %1)").arg(status));
    }
  } catch (...) {
    error = std::current_exception();
  }
  reply->abort();
  delete reply;
  manager.reset();
  if (error) {
    if (outcome) outcome->failure = error;
    if (self) _capture(error, QStringLiteral("windows_backend_clash_request_failed"));
    co_return std::nullopt;
  }
  co_return result;
}

void WindowsSingboxBackend::_startClashPoller() {
  _stopClashPoller();
  lastTraffic_ = {};
  lastTraffic_.at.start();
  clashPoller_ = new QTimer(this);
  clashPoller_->setInterval(settings_.clashPollInterval);
  connect(clashPoller_, &QTimer::timeout, this, [this] { spawn(_pollClashTraffic()); });
  clashPoller_->start();
}

void WindowsSingboxBackend::_stopClashPoller() {
  if (!clashPoller_) return;
  clashPoller_->stop();
  clashPoller_->deleteLater();
  clashPoller_ = nullptr;
}

QCoro::Task<void> WindowsSingboxBackend::_pollClashTraffic() {
  QPointer<WindowsSingboxBackend> self(this);
  if (disposed_ || !singbox_) co_return;
  const auto answer = co_await _clashRequest(QByteArrayLiteral("GET"), _clashUri(QStringLiteral("/connections")));
  if (!self || !answer || disposed_) co_return;
  const auto pick = [&](const char* total, const char* plain) -> Json {
    if (answer->contains(total)) return (*answer)[total];
    if (answer->contains(plain)) return (*answer)[plain];
    return 0;
  };
  const Json up = pick("uploadTotal", "upload");
  const Json down = pick("downloadTotal", "download");
  QVariantMap event{{QStringLiteral("tx"), toVariant(up)}, {QStringLiteral("rx"), toVariant(down)}};

  // Speeds for the display and the stall check, from the change of the totals since the last sample.
  if (up.is_number() && down.is_number()) {
    const qint64 tx = std::llround(up.get<double>());
    const qint64 rx = std::llround(down.get<double>());
    const qint64 elapsedMs = std::max<qint64>(lastTraffic_.at.elapsed(), 1);
    // A late answer of an overlapping poll may carry older totals: keep the last speeds for it.
    if (tx >= lastTraffic_.tx && rx >= lastTraffic_.rx) {
      lastTraffic_.up = (tx - lastTraffic_.tx) * 1000 / elapsedMs;
      lastTraffic_.down = (rx - lastTraffic_.rx) * 1000 / elapsedMs;
      lastTraffic_.tx = tx;
      lastTraffic_.rx = rx;
      lastTraffic_.at.restart();
    }
    event.insert(QStringLiteral("uplinkSpeed"), lastTraffic_.up);
    event.insert(QStringLiteral("downlinkSpeed"), lastTraffic_.down);
    event.insert(QStringLiteral("formattedUplinkSpeed"), formatSpeed(lastTraffic_.up));
    event.insert(QStringLiteral("formattedDownlinkSpeed"), formatSpeed(lastTraffic_.down));
  }
  _deliver(&VpnBackend::trafficUpdate, event);
}

QCoro::Task<bool> WindowsSingboxBackend::selectOutbound(QString selectorTag, QString outboundTag) {
  QPointer<WindowsSingboxBackend> self(this);
  return serial_.run<bool>([self, selectorTag, outboundTag]() {
    return self ? self->_selectOutbound(selectorTag, outboundTag) : falseTask();
  });
}

QCoro::Task<bool> WindowsSingboxBackend::_selectOutbound(QString selectorTag, QString outboundTag) {
  if (killSwitch_) {
    // With protection on a live switch would bypass the guard's checks: block and let the
    // connection model restart the engine through the protected start.
    co_await _requestGuard({QStringLiteral("pause")});
    co_return false;
  }
  // A switch the engine did not make is a failure with its reason, so that the connection model
  // can tell a dropped API connection (worth a restart) from a refusal: an error status, even with
  // a JSON body, means the selector kept its member.
  ClashOutcome outcome;
  const auto answer = co_await _clashRequest(QByteArrayLiteral("PUT"), _clashUri(QStringLiteral("/proxies/") + selectorTag),
                                             dumpJsonText(Json{{"name", outboundTag}}), &outcome);
  if (!answer) {
    if (outcome.failure) std::rethrow_exception(outcome.failure);
    co_return false;
  }
  if (outcome.status >= 400) {
    const auto message = answer->find("message");
    const QString reason = message != answer->end() && message->is_string() ? fromStd(message->get<std::string>())
                                                                             : QStringLiteral("status %1").arg(outcome.status);
    throw KivError::plain(QStringLiteral("Clash API: ") + reason.left(300));
  }
  co_return true;
}

QCoro::Task<bool> WindowsSingboxBackend::urlTest(QString tag) {
  QPointer<WindowsSingboxBackend> self(this);
  const auto answer = co_await _clashRequest(
      QByteArrayLiteral("GET"), _clashUri(QStringLiteral("/proxies/") + tag + QStringLiteral("/delay"),
                                          {{QStringLiteral("url"), settings_.probeUrl}, {QStringLiteral("timeout"), QStringLiteral("3000")}}));
  if (!self || !answer) co_return false;
  const auto it = answer->find("delay");
  if (it == answer->end() || !it->is_number()) co_return false;
  const qint64 ms = static_cast<qint64>(std::trunc(it->get<double>()));
  // {tag, delayMs} plus the server-id map the connection state reads.
  QVariantMap event{{QStringLiteral("tag"), tag}, {QStringLiteral("delayMs"), ms}};
  event.insert(tag, ms);
  _deliver(&VpnBackend::latencyUpdate, event);
  co_return true;
}

QCoro::Task<std::optional<QVariantMap>> WindowsSingboxBackend::urlTestGroup(QString groupTag) {
  QPointer<WindowsSingboxBackend> self(this);
  // The engine tests every member of the group at once and answers {member: delay} for those
  // that answered within the time-out.
  ClashOutcome outcome;
  const auto answer = co_await _clashRequest(
      QByteArrayLiteral("GET"), _clashUri(QStringLiteral("/group/") + groupTag + QStringLiteral("/delay"),
                                          {{QStringLiteral("url"), settings_.probeUrl}, {QStringLiteral("timeout"), QStringLiteral("3000")}}),
      std::nullopt, &outcome);
  if (!self || !answer || outcome.status >= 400) co_return std::nullopt;
  QVariantMap delays;
  for (auto it = answer->begin(); it != answer->end(); ++it) {
    if (!it.value().is_number()) continue;
    const double ms = it.value().get<double>();
    if (!(ms >= 0 && ms <= 2147483647.0)) continue;
    delays.insert(fromStd(it.key()), static_cast<qint64>(std::trunc(ms)));
  }
  if (!delays.isEmpty()) _deliver(&VpnBackend::latencyUpdate, delays);
  co_return std::optional<QVariantMap>(delays);
}

// ---------------------------------------------------------------------------------------------
// protection

QCoro::Task<Json> WindowsSingboxBackend::_requestGuard(QStringList words) {
  if (settings_.guardRequester) return settings_.guardRequester(std::move(words));
  return requestWindowsGuard(std::move(words), GuardRelaySettings{settings_.applicationDirectory, settings_.guardTimeLimit});
}

QCoro::Task<VpnProtectionSnapshot> WindowsSingboxBackend::getProtectionState() {
  QPointer<WindowsSingboxBackend> self(this);
  // A reply to a request sent before a kill-switch change describes the guard before it.
  const quint64 changesBefore = killSwitchChanges_;
  std::exception_ptr error;
  VpnProtectionSnapshot snapshot;
  try {
    const Json reply = co_await _requestGuard({QStringLiteral("status")});
    snapshot = VpnProtectionSnapshot::fromMap(toVariant(reply).toMap());
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    if (self) _capture(error, QStringLiteral("windows_protection_status_failed"));
    co_return VpnProtectionSnapshot{VpnProtectionPhase::unconfirmed, QStringLiteral("Protection service is unavailable.")};
  }
  if (self && killSwitchChanges_ == changesBefore) {
    if (snapshot.phase == VpnProtectionPhase::blocked || snapshot.phase == VpnProtectionPhase::forwarding)
      killSwitch_ = true;
    else if (snapshot.phase == VpnProtectionPhase::off)
      killSwitch_ = false;
  }
  co_return snapshot;
}

QCoro::Task<bool> WindowsSingboxBackend::setKillSwitch(bool enabled) {
  QPointer<WindowsSingboxBackend> self(this);
  return serial_.run<bool>([self, enabled]() { return self ? self->_setKillSwitch(enabled) : falseTask(); });
}

QCoro::Task<bool> WindowsSingboxBackend::_setKillSwitch(bool enabled) {
  QPointer<WindowsSingboxBackend> self(this);
  std::exception_ptr error;
  try {
    // Counted when sent and when answered (whatever the answer): status replies that overlap the
    // change in either direction are then older than it.
    ++killSwitchChanges_;
    Json reply;
    try {
      reply = co_await _requestGuard({enabled ? QStringLiteral("enable") : QStringLiteral("disable")});
    } catch (...) {
      if (self) ++killSwitchChanges_;
      throw;
    }
    if (!self) co_return false;
    ++killSwitchChanges_;
    const auto phase = VpnProtectionSnapshot::fromMap(toVariant(reply).toMap()).phase;
    const bool confirmed = enabled ? (phase == VpnProtectionPhase::blocked || phase == VpnProtectionPhase::forwarding)
                                   : phase == VpnProtectionPhase::off;
    if (!confirmed) co_return false;
    killSwitch_ = enabled;
    if (enabled && (singbox_ || xray_)) {
      const bool xrayRan = !xray_.isNull();
      const bool stopped = co_await _stopVPN();
      if (!self) co_return false;
      if (stopped) {
        co_await _startVPN(true, xrayRan ? QStringLiteral("xhttp") : QStringLiteral("singbox"));
        if (!self) co_return false;
      }
    }
    _logEvent(QStringLiteral("windows_protection_changed"), QStringLiteral("info"), QString(), Json{{"enabled", enabled}});
    co_return true;
  } catch (...) {
    error = std::current_exception();
  }
  if (!self) co_return false;
  _capture(error, QStringLiteral("windows_protection_change_failed"));
  lastError_ = QStringLiteral("Could not update internet protection.");
  co_return false;
}

QCoro::Task<QString> WindowsSingboxBackend::_prepareGuard(QString enginePath, QString configText, bool xray) {
  QPointer<WindowsSingboxBackend> self(this);
  const int healthPort = freeLoopbackPort();
  const QString token = newUrlSafeToken();
  std::optional<QString> startTag;
  if (xray) {
    co_await _loadSharedDefaults();
    if (!self) throw KivError::state(QStringLiteral("backend disposed"));
    if (sharedDefaults_.contains(QStringLiteral("xray_selected_outbound_tag")))
      startTag = sharedDefaults_.value(QStringLiteral("xray_selected_outbound_tag"));
  }
  const WindowsProtectionPlan plan =
      WindowsProtectionPlan::create(configText, token, healthPort, startTag, xray, settings_.probeHost);
  const Json reply = co_await _requestGuard({QStringLiteral("prepare"), guardEnginePath(enginePath), plan.serverAddress,
                                             QString::number(plan.serverPort), QString::number(healthPort), token});
  if (VpnProtectionSnapshot::fromMap(toVariant(reply).toMap()).phase != VpnProtectionPhase::blocked)
    throw KivError::plain(QStringLiteral("Protection did not confirm preparation"));
  co_return plan.configText;
}

QCoro::Task<void> WindowsSingboxBackend::_attachGuard(qint64 pid, QString alias) {
  const Json reply = co_await _requestGuard({QStringLiteral("attach"), QString::number(pid), alias});
  const auto phase = VpnProtectionSnapshot::fromMap(toVariant(reply).toMap()).phase;
  if (phase != VpnProtectionPhase::blocked && phase != VpnProtectionPhase::forwarding)
    throw KivError::plain(QStringLiteral("Protection did not attach to VPN"));
}

// ---------------------------------------------------------------------------------------------
// runtime directory, files, shared defaults

QString WindowsSingboxBackend::_defaultRuntimeDirectory() const { return paths::runtimeDirectory(); }

QString WindowsSingboxBackend::runtimeDirectory() const {
  return settings_.runtimeDirectory.isEmpty() ? _defaultRuntimeDirectory() : settings_.runtimeDirectory;
}

QString WindowsSingboxBackend::_ensureRuntimeDirectory() const {
  const QString dir = runtimeDirectory();
  if (!paths::makePrivateDirectory(dir)) throw KivError(ErrorKind::Os, QStringLiteral("Cannot create ") + dir);
  return dir;
}

QString WindowsSingboxBackend::_configPath() const { return QDir(runtimeDirectory()).filePath(QStringLiteral("sing-box.json")); }
QString WindowsSingboxBackend::_defaultsFile() const {
  return QDir(runtimeDirectory()).filePath(QStringLiteral("shared-defaults.json"));
}

QCoro::Task<void> WindowsSingboxBackend::_loadSharedDefaults() {
  if (!sharedDefaultsLoad_) {
    sharedDefaultsLoad_ = makeCompletion();
    _readSharedDefaults();
    sharedDefaultsLoad_->complete();
  }
  co_await waitFor(sharedDefaultsLoad_);
}

void WindowsSingboxBackend::_readSharedDefaults() {
  const QString path = _defaultsFile();
  if (!QFileInfo::exists(path)) return;
  try {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw KivError(ErrorKind::Os, QStringLiteral("Cannot read ") + path);
    const auto decoded = parseJson(file.readAll());
    if (!decoded) throw KivError::format(QStringLiteral("shared-defaults.json is not valid JSON"));
    if (!decoded->is_object()) return;
    for (auto it = decoded->begin(); it != decoded->end(); ++it) sharedDefaults_[fromStd(it.key())] = jsonText(it.value());
  } catch (...) {
    _capture(std::current_exception(), QStringLiteral("windows_backend_defaults_load_failed"));
  }
}

void WindowsSingboxBackend::_persistSharedDefaults() {
  try {
    _ensureRuntimeDirectory();
    Json object = Json::object();
    for (auto it = sharedDefaults_.begin(); it != sharedDefaults_.end(); ++it) object[toStd(it.key())] = toStd(it.value());
    writeTextFile(_defaultsFile(), dumpJson(object));
  } catch (...) {
    _capture(std::current_exception(), QStringLiteral("windows_backend_defaults_save_failed"));
  }
}

QCoro::Task<bool> WindowsSingboxBackend::setSharedDefault(QString key, QString value) {
  QPointer<WindowsSingboxBackend> self(this);
  co_await _loadSharedDefaults();
  if (!self) co_return false;
  sharedDefaults_[key] = value;
  _persistSharedDefaults();
  co_return true;
}

QCoro::Task<QString> WindowsSingboxBackend::getSharedDefault(QString key) {
  QPointer<WindowsSingboxBackend> self(this);
  co_await _loadSharedDefaults();
  if (!self) co_return QString();
  co_return sharedDefaults_.value(key);
}

QString WindowsSingboxBackend::_withClashApi(const QString& configText) const {
  auto decoded = parseJson(configText);
  if (!decoded || !decoded->is_object()) return configText;
  Json config = std::move(*decoded);
  Json experimental = config.contains("experimental") && config["experimental"].is_object() ? config["experimental"]
                                                                                             : Json::object();
  experimental["clash_api"] = Json{{"external_controller", "127.0.0.1:" + std::to_string(settings_.clashPort)},
                                   {"secret", toStd(clashSecret_)}};
  config["experimental"] = std::move(experimental);
  return dumpJsonText(config);
}

QCoro::Task<bool> WindowsSingboxBackend::saveConfig(QString configText) {
  try {
    _ensureRuntimeDirectory();
    const QString text = _withClashApi(configText);
    const QString path = _configPath();
    writeTextFile(path, text.toUtf8());
    _log(QStringLiteral("config saved to %1 (%2 bytes)").arg(path).arg(text.length()));
    _logEvent(QStringLiteral("windows_backend_config_saved"), QStringLiteral("info"), QString(), Json::object(),
              Json{{"config_bytes", text.length()}});
    co_return true;
  } catch (...) {
    lastError_ = QStringLiteral("Failed to write Windows config: ") + currentErrorText();
    _capture(std::current_exception(), QStringLiteral("windows_backend_config_save_failed"));
  }
  co_return false;
}

QCoro::Task<bool> WindowsSingboxBackend::clearRuntimeState() {
  QPointer<WindowsSingboxBackend> self(this);
  return serial_.run<bool>([self]() { return self ? self->_clearRuntimeState() : falseTask(); });
}

QCoro::Task<bool> WindowsSingboxBackend::_clearRuntimeState() {
  QPointer<WindowsSingboxBackend> self(this);
  if (!co_await _stopVPN() || !self) co_return false;
  std::exception_ptr error;
  try {
    co_await _loadSharedDefaults();
    if (!self) co_return false;
    const QDir dir(runtimeDirectory());
    for (const char* name : {"shared-defaults.json", "sing-box.json", "xray.json"}) {
      const QString path = dir.filePath(QLatin1String(name));
      if (QFileInfo::exists(path) && !QFile::remove(path)) throw KivError(ErrorKind::Os, QStringLiteral("Cannot delete ") + path);
    }
    sharedDefaults_.clear();
    lastError_.clear();
    _logEvent(QStringLiteral("windows_runtime_cleared"), QStringLiteral("info"), QString());
    co_return true;
  } catch (...) {
    error = std::current_exception();
  }
  if (self) _capture(error, QStringLiteral("windows_backend_defaults_clear_failed"));
  co_return false;
}

std::optional<QString> WindowsSingboxBackend::_resolveExecutable() {
  const QString name = platformExecutableName(QStringLiteral("sing-box"));
  const QString fromEnv = qEnvironmentVariable("KIVVPN_SINGBOX_EXECUTABLE");
  if (!fromEnv.isEmpty() && QFileInfo(fromEnv).isFile()) return fromEnv;
  for (const QString& dir : {settings_.applicationDirectory, runtimeDirectory()}) {
    const QString candidate = QDir(dir).filePath(name);
    if (QFileInfo(candidate).isFile()) return candidate;
  }
  // The system search path, searched directly rather than through a shell.
  const QString found = QStandardPaths::findExecutable(name);
  if (!found.isEmpty()) return found;
  return std::nullopt;
}

std::optional<QString> WindowsSingboxBackend::_resolveXrayExecutable() {
  const QString name = platformExecutableName(QStringLiteral("xray"));
  const QString fromEnv = qEnvironmentVariable("KIVVPN_XRAY_EXECUTABLE");
  if (!fromEnv.isEmpty() && QFileInfo(fromEnv).isFile()) return fromEnv;
  for (const QString& dir : {settings_.applicationDirectory, runtimeDirectory()}) {
    const QString candidate = QDir(dir).filePath(name);
    if (QFileInfo(candidate).isFile()) return candidate;
  }
  return std::nullopt;
}

std::optional<QString> WindowsSingboxBackend::_resolveBundledFile(const QString& name) const {
  for (const QString& dir : {settings_.applicationDirectory, runtimeDirectory()}) {
    const QString candidate = QDir(dir).filePath(name);
    if (QFileInfo(candidate).isFile()) return candidate;
  }
  return std::nullopt;
}

void WindowsSingboxBackend::_stageGeoipRuleSet() {
  try {
    const QString source = QDir(settings_.applicationDirectory).filePath(QStringLiteral("geoip-ru.srs"));
    if (!QFileInfo(source).isFile()) {
      _log(QStringLiteral("geoip-ru.srs missing from bundle — RU IP bypass unavailable"));
      return;
    }
    copyOver(source, QDir(_ensureRuntimeDirectory()).filePath(QStringLiteral("geoip-ru.srs")));
    _log(QStringLiteral("staged geoip-ru.srs"));
  } catch (...) {
    _capture(std::current_exception(), QStringLiteral("windows_backend_geoip_stage_failed"));
  }
}

QString WindowsSingboxBackend::_stageXrayGeodata() {
  const QString datDir = QDir(_ensureRuntimeDirectory()).filePath(QStringLiteral("dat"));
  if (!paths::makePrivateDirectory(datDir)) throw KivError(ErrorKind::Os, QStringLiteral("Cannot create ") + datDir);
  for (const QString name : {QStringLiteral("geoip.dat"), QStringLiteral("geosite.dat")}) {
    const auto source = _resolveBundledFile(name);
    if (!source)
      throw KivError::plain(name + QStringLiteral(" missing from Windows bundle. Run scripts/prepare_windows_runtime.sh."));
    copyOver(*source, QDir(datDir).filePath(name));
    _log(QStringLiteral("staged ") + name + QStringLiteral(" for xray.exe"));
  }
  return datDir;
}

}  // namespace kiv
