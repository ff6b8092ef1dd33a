/*
 * Queues the client's VPN operations one after another and turns engine output, process exits and
 * network changes into signals. Start, stop, live server switch, save and clear enter serial_,
 * reset failure_ there and run their private counterpart; _tracked, or _saveConfig itself, then
 * publishes the outcome for lastFailure(). With killSwitch_ on, the guard must confirm the block
 * before a stop touches the engines. starts_, configRead_ and silentStopOwed_ tie a start still
 * being confirmed to the stops, exits and saves that overtake it. Events leave through _deliver on
 * a later turn of the event loop, and none go out after dispose().
 */
#include "engines/windows_singbox_backend.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QNetworkInterface>

#include "build_settings.h"
#include "core/async.h"
#include "core/paths.h"
#include "core/telemetry.h"
#include "engine_config/engine_config.h"
#include "engines/executable_lookup.h"
#include "engines/network_change_watcher.h"
#include "protection/guard_watch.h"
#include "protection/windows_protection.h"

namespace kiv {

namespace {

const QString kStarting = backendStatus::starting();
const QString kStarted = backendStatus::started();
const QString kStopping = backendStatus::stopping();
const QString kStopped = backendStatus::stopped();
constexpr int kLogRingSize = 400;

// The lambdas given to serial_ are plain functions that return a task, not coroutines, so they
// need a ready task to hand back when the backend is gone before its turn comes.
QCoro::Task<bool> falseTask() { co_return false; }

QString pauseUnconfirmedText() {
  return QCoreApplication::translate(
      "Kiv", "Kiv B2B could not confirm that the internet is blocked, so the VPN stays connected. Try again.");
}

WindowsSingboxBackendSettings withDefaults(WindowsSingboxBackendSettings settings) {
  if (settings.probeHost.isEmpty()) settings.probeHost = QStringLiteral(KIV_PROBE_HOST);
  if (settings.probeUrl.isEmpty())
    // The engine's delay tests replace any http:// address with their own default.
    settings.probeUrl = QStringLiteral("https://") + settings.probeHost + QStringLiteral("/generate_204");
  if (settings.applicationDirectory.isEmpty()) settings.applicationDirectory = paths::applicationDirectory();
  return settings;
}

bool onlyLinkLocal(const QList<QNetworkAddressEntry>& entries) {
  for (const auto& e : entries)
    if (!e.ip().isLinkLocal()) return false;
  return true;
}

}  // namespace

// With a backslash as separator "C:/Kiv/engine.exe" becomes "C:\Kiv\engine.exe"; with "/" the path
// comes back unchanged.
QString guardEnginePath(const QString& path, QChar separator) {
  QString native = path;
  if (separator != QLatin1Char('/')) native.replace(QLatin1Char('/'), separator);
  return native;
}

// Members are built in the order the class declares them, so settings_ and log_ are ready for
// runtime_, clash_ and engines_, which read settings_ because the parameter has been moved from.
// engines_ is built after clash_, so the predicate given to the API client may run only once
// construction is past that point.
WindowsSingboxBackend::WindowsSingboxBackend(WindowsSingboxBackendSettings settings, QObject* parent)
    : VpnBackend(parent),
      settings_(withDefaults(std::move(settings))),
      runtime_(settings_.runtimeDirectory, settings_.applicationDirectory, log_),
      clash_(std::make_unique<ClashApiClient>(settings_.clashPort, settings_.probeUrl, settings_.clashPollInterval,
                                              [this] { return engines_->has(EngineKind::singbox); })),
      engines_(std::make_unique<EngineProcesses>(log_, settings_.stopTimeLimit, settings_.startConfirmDelay)) {
  clash_->setRequestTimeLimit(settings_.engineApiTimeLimit);
  connect(clash_.get(), &ClashApiClient::trafficSampled, this,
          [this](const QVariantMap& event) { _deliver(&VpnBackend::trafficUpdate, event); });
  connect(engines_.get(), &EngineProcesses::outputLine, this,
          [this](const QString& line, const QString& type) { _recordLogLine(line, type); });
  connect(engines_.get(), &EngineProcesses::confirmed, this, [this](EngineKind kind) {
    if (kind == EngineKind::singbox) _log(QStringLiteral("sing-box reported started"));
    _emitStatus(kStarted, {{QStringLiteral("confirmedBy"), QStringLiteral("alive")}});
  });
  connect(engines_.get(), &EngineProcesses::exited, this,
          [this](EngineKind, int exitCode, bool unexpected) { _onEngineExit(exitCode, unexpected); });
  _startNetworkMonitor();
}

WindowsSingboxBackend::~WindowsSingboxBackend() {
  // disposed_ is set before the engines are destroyed below, so an exit reported during
  // destruction still updates status_ but sends no event.
  if (!disposed_) dispose();
  // Engines that ignored termination end here, before the rest of the backend goes.
  engines_.reset();
}

// ---------------------------------------------------------------------------------------------
// events, log, telemetry

void WindowsSingboxBackend::_deliver(void (VpnBackend::*signal)(const QVariantMap&), QVariantMap event) {
  // disposed_ is tested when the queued call runs, not when it is queued, so events already
  // waiting at dispose() are dropped too. With this as the context object, Qt discards the call if
  // the backend is destroyed first. The event is held by value because the caller's map is gone by
  // then.
  QMetaObject::invokeMethod(
      this,
      [this, signal, event = std::move(event)] {
        if (!disposed_) emit(this->*signal)(event);
      },
      Qt::QueuedConnection);
}

// Stopped has no line of its own: it and any other word give 0.
int WindowsSingboxBackend::_statusCodeFor(const QString& status) {
  if (status == kStarting) return 1;
  if (status == kStarted) return 2;
  if (status == kStopping) return 3;
  return 0;
}

// status_ changes at once while the event is only queued, so getVPNStatus() can be ahead of what
// listeners have heard. The two fixed keys are inserted last and win over the same keys in extra:
// Started with confirmedBy "alive" becomes {confirmedBy: "alive", status: "Started", statusCode:
// 2}.
void WindowsSingboxBackend::_emitStatus(const QString& status, const QVariantMap& extra) {
  status_ = status;
  if (disposed_) return;
  QVariantMap event = extra;
  event.insert(QStringLiteral("status"), status);
  event.insert(QStringLiteral("statusCode"), _statusCodeFor(status));
  _deliver(&VpnBackend::statusChanged, std::move(event));
}

void WindowsSingboxBackend::_recordLogLine(const QString& line, const QString& type) {
  if (line.isEmpty() || disposed_) return;
  logRing_.append(line);
  while (logRing_.size() > kLogRingSize) logRing_.removeFirst();
  _deliver(&VpnBackend::logMessage, QVariantMap{{QStringLiteral("type"), type}, {QStringLiteral("message"), line}});
  // The words are looked for anywhere in the line and in any case, so "FATAL: bind failed"
  // matches. The latest matching line replaces the earlier one, while the queued log event carries
  // the line unchanged.
  const QString lower = line.toLower();
  if (lower.contains(QLatin1String("error")) || lower.contains(QLatin1String("fatal")) ||
      lower.contains(QLatin1String("panic")))
    lastError_ = line;
}

void WindowsSingboxBackend::_logEvent(const QString& event, const QString& level, const QString& message, Json fields,
                                      Json metrics) {
  // Spawned, not awaited, so that plain functions such as _onEngineExit can report and no
  // operation waits for telemetry.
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
// Gives the interface's value for "does not answer", so callers cannot read it as a sign that the
// engine is down.
QCoro::Task<std::optional<QString>> WindowsSingboxBackend::pingNE() { co_return std::nullopt; }
QCoro::Task<bool> WindowsSingboxBackend::openProtectionSettings() { co_return false; }

qint64 WindowsSingboxBackend::singboxProcessId() const { return engines_->processId(EngineKind::singbox); }
qint64 WindowsSingboxBackend::xrayProcessId() const { return engines_->processId(EngineKind::xray); }
QString WindowsSingboxBackend::runtimeDirectory() const { return runtime_.path(); }

// Runs for an exit of either engine, asked for or not. A save waiting on configRead_ is released,
// since the process can no longer read the file, and an owed stop is settled because the engine
// has gone by itself. The exit code becomes lastError_ only when that is empty, so an error line
// the engine printed earlier is kept as the more useful cause.
void WindowsSingboxBackend::_onEngineExit(int exitCode, bool unexpected) {
  if (configRead_) configRead_->complete();
  silentStopOwed_ = false;
  if (unexpected && lastError_.isEmpty()) lastError_ = QStringLiteral("VPN process exited with code %1").arg(exitCode);
  _emitStatus(kStopped);
  _logEvent(QStringLiteral("windows_backend_process_exited"), unexpected ? QStringLiteral("error") : QStringLiteral("info"),
            lastError_, Json{{"exit_code", exitCode}, {"unexpected", unexpected}});
}

// ---------------------------------------------------------------------------------------------
// start and stop

QCoro::Task<bool> WindowsSingboxBackend::startVPN(bool killSwitch, QString mode) {
  QPointer<WindowsSingboxBackend> self(this);
  // The lambda may run long after this call, when earlier operations have finished, so it holds
  // the QPointer and not a bare this. failure_ is reset inside it: resetting it at the call would
  // wipe the cause that the operation still under way has recorded.
  return serial_.run<bool>([self, killSwitch, mode]() {
    if (!self) return falseTask();
    self->failure_ = {};
    return self->_tracked(self->_startVPN(killSwitch, mode));
  });
}

QCoro::Task<bool> WindowsSingboxBackend::stopVPN() {
  QPointer<WindowsSingboxBackend> self(this);
  // A save queued before this stop no longer waits for the engine that is going away.
  if (configRead_) configRead_->complete();
  return serial_.run<bool>([self]() {
    if (!self) return falseTask();
    self->failure_ = {};
    return self->_tracked(self->_stopVPN());
  });
}

// The first cause wins, which lets callers add a general one afterwards. When _stopVPN has
// recorded that the block is unconfirmed and returns false, the engine failure that _tracked adds
// next has no effect.
void WindowsSingboxBackend::_fail(BackendFailure::Kind kind, const QString& userText, const QString& technical) {
  if (failure_.failed()) return;
  failure_ = BackendFailure{kind, userText, technical};
}

// Rethrows the stored exception to sort it by type. For a GuardRequestError the outcome decides,
// and the caller's kind and text are ignored: unconfirmed and refused keep their own kinds, any
// other outcome becomes unavailable. Other exceptions end in the empty handler and fall through to
// the last line, which uses what the caller passed.
void WindowsSingboxBackend::_failFrom(std::exception_ptr error, BackendFailure::Kind kind, const QString& userText) {
  const QString technical = describeError(error).text;
  try {
    std::rethrow_exception(error);
  } catch (const GuardRequestError& e) {
    using Outcome = GuardRequestError::Outcome;
    if (e.outcome() == Outcome::unconfirmed)
      //: The protection service is the part of Kiv B2B that blocks the internet outside the VPN.
      return _fail(BackendFailure::Kind::unconfirmed,
                   QCoreApplication::translate(
                       "Kiv",
                       "The protection service did not answer in time, so the change may not have been made. "
                       "Wait a moment and try again."),
                   technical);
    if (e.outcome() == Outcome::refused)
      return _fail(
          BackendFailure::Kind::refused,
          QCoreApplication::translate(
              "Kiv", "The protection service refused the change. Try again; if this stays, tell your administrator."),
          technical);
    if (e.code() == 5) return _fail(BackendFailure::Kind::unavailable, guardBlockedText(), technical);
    return _fail(BackendFailure::Kind::unavailable, guardUnavailableText(), technical);
  } catch (...) {
  }
  _fail(kind, userText, technical);
}

// QCoro tasks start as soon as they are created, so the operation has already run to its first
// suspension when it arrives here. That is why the callers reset failure_ before they create it.
QCoro::Task<bool> WindowsSingboxBackend::_tracked(QCoro::Task<bool> operation) {
  QPointer<WindowsSingboxBackend> self(this);
  bool ok = false;
  std::exception_ptr error;
  try {
    ok = co_await std::move(operation);
  } catch (...) {
    error = std::current_exception();
  }
  // The backend was destroyed while the operation ran: there is no member left to write the
  // failure to, so only the result or the exception is passed on.
  if (!self) {
    if (error) std::rethrow_exception(error);
    co_return ok;
  }
  if (ok && !error) {
    clearFailure();
    co_return true;
  }
  if (error)
    _failFrom(error, BackendFailure::Kind::engine,
              QCoreApplication::translate(
                  "Kiv", "The VPN could not do this. Try again; if this stays, send a report from Settings."));
  // Takes effect only when the operation returned false without recording a cause; then lastError_
  // serves as the technical text.
  _fail(BackendFailure::Kind::engine,
        QCoreApplication::translate(
            "Kiv", "The VPN could not do this. Try again; if this stays, send a report from Settings."),
        lastError_);
  setFailure(failure_);
  // The failure is published before the exception goes on, so a caller that catches it can already
  // read lastFailure().
  if (error) std::rethrow_exception(error);
  co_return false;
}

// With the kill switch on, the guard has to report the block before any engine is stopped.
// Otherwise the method returns false with the engines, starts_ and the status untouched, so the
// VPN stays up and the user can try again.
QCoro::Task<bool> WindowsSingboxBackend::_stopVPN() {
  QPointer<WindowsSingboxBackend> self(this);
  if (killSwitch_) {
    std::exception_ptr error;
    bool blocked = false;
    try {
      const Json reply = co_await _requestGuard({QStringLiteral("pause")});
      // An accepted request is not enough: the snapshot in the reply must show the phase blocked.
      // An answer with any other phase is handled below like a failed request, with an error made
      // for the purpose.
      blocked = VpnProtectionSnapshot::fromMap(toVariant(reply).toMap()).phase == VpnProtectionPhase::blocked;
    } catch (...) {
      error = std::current_exception();
    }
    if (!self) co_return false;
    if (!blocked) {
      if (error) {
        _failFrom(error, BackendFailure::Kind::unconfirmed, pauseUnconfirmedText());
      } else {
        error = std::make_exception_ptr(KivError::state(QStringLiteral("pause was not confirmed as blocked")));
        _fail(BackendFailure::Kind::unconfirmed, pauseUnconfirmedText(), describeError(error).text);
      }
      _capture(error, QStringLiteral("windows_protected_pause_failed"));
      lastError_ = QStringLiteral("Could not confirm the internet block. Try again.");
      co_return false;
    }
  }
  // From here on the stop goes ahead. The new number outdates a confirmation still waiting for the
  // previous start, and completing configRead_ frees a save from waiting for an engine that is
  // about to go.
  ++starts_;
  silentStopOwed_ = false;
  if (configRead_) configRead_->complete();
  if (engines_->any()) {
    // These calls come before the first co_await because the event loop runs while the engines are
    // stopping. A confirmation still pending could otherwise report Started after Stopping.
    engines_->setStopRequested(true);
    engines_->cancelConfirmation();
    clash_->stopPolling();
    _log(QStringLiteral("stopping Windows VPN process"));
    _emitStatus(kStopping);
    co_await engines_->stop(EngineKind::singbox);
    if (!self) co_return false;
    co_await engines_->stop(EngineKind::xray);
    if (!self) co_return false;
    engines_->forget(EngineKind::singbox);
    engines_->forget(EngineKind::xray);
  }
  // Sent even when no engine was running, so each successful stop ends with this event. Listeners
  // must accept it twice in a row, as _onEngineExit may have sent it for the same stop.
  _emitStatus(kStopped);
  co_return true;
}

// Ends everything synchronously, without serial_ and without asking the guard. The flag goes
// first, so that nothing triggered by the steps below reaches listeners. The watcher is deleted
// before the timer is stopped, because a late change notice would start the timer again.
void WindowsSingboxBackend::dispose() {
  if (disposed_) return;
  disposed_ = true;
  delete networkWatcher_;
  networkWatcher_ = nullptr;
  if (networkTimer_) networkTimer_->stop();
  clash_->dispose();
  engines_->dispose();
}

// ---------------------------------------------------------------------------------------------
// network type

QString WindowsSingboxBackend::classifyNetworkType(const QList<QString>& interfaceNames) {
  // The first interface with a known word decides, so the system's order matters: {"Ethernet",
  // "Wi-Fi"} gives "ethernet". Within one name the Wi-Fi words must be tried first, since "wlan0"
  // also contains "lan". Names without a known word count as "ethernet", and only an empty list
  // gives "unknown".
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
    // An interface without a usable address is left out. If none remains, the type is "unknown",
    // which _pollNetworkType reports as having no internet.
    if (entries.isEmpty() || onlyLinkLocal(entries)) continue;
    names << iface.humanReadableName();
  }
  co_return classifyNetworkType(names);
}

void WindowsSingboxBackend::_startNetworkMonitor() {
  networkTimer_ = new QTimer(this);
  connect(networkTimer_, &QTimer::timeout, this, [this] { spawn(_pollNetworkType()); });
  networkWatcher_ = new NetworkChangeWatcher(this);
  if (networkWatcher_->active()) {
    // Read again only after the system reports a change, once a burst of notices has settled
    // (a switch of networks brings several).
    networkTimer_->setSingleShot(true);
    // Each notice restarts the single-shot timer. With the default of 500 ms, notices at 0, 200
    // and 400 ms lead to one read at 900 ms.
    networkTimer_->setInterval(settings_.networkSettleDelay);
    connect(networkWatcher_, &NetworkChangeWatcher::changed, networkTimer_, qOverload<>(&QTimer::start));
  } else {
    delete networkWatcher_;
    networkWatcher_ = nullptr;
    // The timer stays a repeating one here, so the type is read once per period, 5 seconds by
    // default.
    networkTimer_->setInterval(settings_.networkPollInterval);
    networkTimer_->start();
  }
  // The first read waits for the event loop, after the constructor has returned and its caller can
  // connect to the signals. Without it, nothing would be read until the first change notice or the
  // end of the first poll period.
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
  // self is tested first, because disposed_ is itself a member and cannot be read once the backend
  // is gone.
  if (!self || disposed_) co_return;
  if (error) {
    _capture(error, QStringLiteral("windows_backend_network_probe_failed"));
    co_return;
  }
  // Only a change is reported. lastNetworkType_ begins as "unknown", so a client that starts
  // without a network sends no event until one appears. A failed read leaves the stored type as it
  // was.
  if (type == lastNetworkType_) co_return;
  lastNetworkType_ = type;
  _deliver(&VpnBackend::networkChanged, QVariantMap{{QStringLiteral("networkType"), type},
                                                    {QStringLiteral("isExpensive"), type == QLatin1String("cellular")},
                                                    {QStringLiteral("hasInternet"), type != QLatin1String("unknown")}});
}

// ---------------------------------------------------------------------------------------------
// Clash API

QCoro::Task<bool> WindowsSingboxBackend::selectOutbound(QString selectorTag, QString outboundTag) {
  QPointer<WindowsSingboxBackend> self(this);
  return serial_.run<bool>([self, selectorTag, outboundTag]() {
    if (!self) return falseTask();
    self->failure_ = {};
    return self->_tracked(self->_selectOutbound(selectorTag, outboundTag));
  });
}

QCoro::Task<bool> WindowsSingboxBackend::_selectOutbound(QString selectorTag, QString outboundTag) {
  if (killSwitch_) {
    // With protection on a live switch would bypass the guard's checks: block and let the
    // connection model restart the engine through the protected start.
    std::exception_ptr error;
    try {
      co_await _requestGuard({QStringLiteral("pause")});
    } catch (...) {
      error = std::current_exception();
    }
    // This branch returns false even when the pause succeeds, and the recorded cause tells the
    // cases apart. If the pause failed, its cause is recorded here and stands; if it went through,
    // the next call records refused with the text that the server changes on reconnecting.
    if (error) _failFrom(error, BackendFailure::Kind::unconfirmed, pauseUnconfirmedText());
    _fail(BackendFailure::Kind::refused,
          QCoreApplication::translate("Kiv", "With the kill switch on, the server changes when Kiv B2B reconnects."),
          QStringLiteral("live server switch refused under protection"));
    co_return false;
  }
  QPointer<WindowsSingboxBackend> self(this);
  bool switched = false;
  std::exception_ptr selectError;
  try {
    switched = co_await clash_->select(selectorTag, outboundTag);
  } catch (...) {
    selectError = std::current_exception();
  }
  if (!self) co_return false;
  if (!switched) {
    const QString text = QCoreApplication::translate("Kiv", "The VPN engine did not switch the server. Try again.");
    // Recorded here so that the user reads about the server switch and not the general text of
    // _tracked. An exception is still rethrown below and reaches the caller.
    if (selectError)
      _failFrom(selectError, BackendFailure::Kind::engine, text);
    else
      _fail(BackendFailure::Kind::engine, text, QStringLiteral("the engine's API did not answer the switch"));
    if (selectError) std::rethrow_exception(selectError);
    co_return false;
  }
  // The engine's own stored choice is deleted before every start, so a restart from the staged
  // file (a protected restart) would fall back to the old server: the file names the new one.
  try {
    const QString path = runtime_.singboxConfigPath();
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
      std::optional<Json> config = parseJson(file.readAll());
      file.close();
      // A staged file that is missing, does not parse or has no outbounds array is left alone: the
      // running engine has already switched, so there is nothing to undo.
      if (config && config->is_object() && config->contains("outbounds") && (*config)["outbounds"].is_array()) {
        for (auto& outbound : (*config)["outbounds"]) {
          // Both tag and type must match. Switching selector "proxy" to "de-2" turns its "default"
          // from "de-1" into "de-2", writes the whole file again and ends the search. The file was
          // closed above because Windows can refuse to replace one that is still open.
          if (outbound.is_object() && jsonString(outbound, "tag") == selectorTag &&
              jsonString(outbound, "type") == QLatin1String("selector")) {
            outbound["default"] = toStd(outboundTag);
            writeStagedEngineConfig(path, dumpJson(*config), EngineFormat::singbox);
            break;
          }
        }
      }
    }
  } catch (...) {
    // Only logged: the switch itself took effect in the engine, so the operation still reports
    // success.
    _log(QStringLiteral("staged configuration not updated with the live choice: ") + currentErrorText());
  }
  co_return true;
}

QCoro::Task<bool> WindowsSingboxBackend::urlTest(QString tag) {
  QPointer<WindowsSingboxBackend> self(this);
  // Delay tests do not go through serial_, so they can overlap a start or a stop. A false result
  // leaves lastFailure() as the last queued operation set it.
  const std::optional<qint64> ms = co_await clash_->delay(tag);
  if (!self || !ms) co_return false;
  // {tag, delayMs} plus the server-id map the connection state reads.
  QVariantMap event{{QStringLiteral("tag"), tag}, {QStringLiteral("delayMs"), *ms}};
  // The delay is in the event twice, for two kinds of reader: tag "de-1" at 42 ms gives {tag:
  // "de-1", delayMs: 42, "de-1": 42}.
  event.insert(tag, *ms);
  _deliver(&VpnBackend::latencyUpdate, event);
  co_return true;
}

QCoro::Task<std::optional<QVariantMap>> WindowsSingboxBackend::urlTestGroup(QString groupTag) {
  QPointer<WindowsSingboxBackend> self(this);
  const std::optional<QVariantMap> delays = co_await clash_->groupDelays(groupTag);
  if (!self || !delays) co_return std::nullopt;
  // An empty map means that the test ran and no member answered. The caller still gets it,
  // distinct from nothing for a failed test, but no latency event is sent.
  if (!delays->isEmpty()) _deliver(&VpnBackend::latencyUpdate, *delays);
  co_return std::optional<QVariantMap>(*delays);
}

// ---------------------------------------------------------------------------------------------
// runtime files and shared defaults

QCoro::Task<bool> WindowsSingboxBackend::setSharedDefault(QString key, QString value) {
  QPointer<WindowsSingboxBackend> self(this);
  // The store is loaded before it is used, here as in getSharedDefault and _clearRuntimeState. The
  // wait may outlast the backend, hence the check before sharedDefaults_ is touched again.
  co_await sharedDefaults_.load();
  if (!self) co_return false;
  sharedDefaults_.set(key, value);
  co_return true;
}

QCoro::Task<QString> WindowsSingboxBackend::getSharedDefault(QString key) {
  QPointer<WindowsSingboxBackend> self(this);
  co_await sharedDefaults_.load();
  if (!self) co_return QString();
  co_return sharedDefaults_.value(key);
}

QCoro::Task<bool> WindowsSingboxBackend::saveConfig(QString configText) {
  // In the queue: a start under way reads (and with protection rewrites) the staged file, which a
  // save in between would replace.
  QPointer<WindowsSingboxBackend> self(this);
  return serial_.run<bool>([self, configText]() {
    if (!self) return falseTask();
    self->failure_ = {};
    // Not wrapped in _tracked: _saveConfig catches the errors of its writing steps and publishes
    // or clears the failure itself.
    return self->_saveConfig(configText);
  });
}

QCoro::Task<bool> WindowsSingboxBackend::_saveConfig(QString configText) {
  if (configRead_ && !configRead_->isCompleted()) {
    QPointer<WindowsSingboxBackend> self(this);
    // This wait holds the queue, so it is limited to startAnswerLimit, 30 seconds by default. It
    // is also the reason why stopVPN completes configRead_ before it queues: a stop behind this
    // save would otherwise have to sit out the wait.
    co_await waitFor(configRead_, settings_.startAnswerLimit);
    if (!self) co_return false;
  }
  try {
    // The directory must exist before the file is written. What gets staged is the text returned
    // by withApi, not the caller's, so the file can differ from what was passed in.
    runtime_.ensure();
    const QString text = clash_->withApi(configText);
    const QString path = runtime_.singboxConfigPath();
    writeStagedEngineConfig(path, text.toUtf8(), EngineFormat::singbox);
    _log(QStringLiteral("config saved to %1 (%2 bytes)").arg(path).arg(text.length()));
    _logEvent(QStringLiteral("windows_backend_config_saved"), QStringLiteral("info"), QString(), Json::object(),
              Json{{"config_bytes", text.length()}});
    clearFailure();
    co_return true;
  } catch (...) {
    lastError_ = QStringLiteral("Failed to write Windows config: ") + currentErrorText();
    _capture(std::current_exception(), QStringLiteral("windows_backend_config_save_failed"));
    _failFrom(
        std::current_exception(), BackendFailure::Kind::config,
        QCoreApplication::translate(
            "Kiv", "The connection settings could not be saved. Check that the disk has free space and try again."));
  }
  setFailure(failure_);
  co_return false;
}

QCoro::Task<bool> WindowsSingboxBackend::clearRuntimeState() {
  QPointer<WindowsSingboxBackend> self(this);
  return serial_.run<bool>([self]() {
    if (!self) return falseTask();
    self->failure_ = {};
    return self->_tracked(self->_clearRuntimeState());
  });
}

QCoro::Task<bool> WindowsSingboxBackend::_clearRuntimeState() {
  QPointer<WindowsSingboxBackend> self(this);
  // Calls the private method because this operation already holds the queue: stopVPN() would line
  // up behind it and neither would finish. If the stop fails, for example because the guard did
  // not confirm the block, nothing is deleted.
  if (!co_await _stopVPN() || !self) co_return false;
  std::exception_ptr error;
  try {
    co_await sharedDefaults_.load();
    if (!self) co_return false;
    runtime_.removeRuntimeFiles();
    _forgetStoredSelection(runtime_.path());
    sharedDefaults_.clear();
    // Emptied so that old text is not shown after the reset, and so that _onEngineExit, which
    // fills only an empty lastError_, can record the next unexpected exit.
    lastError_.clear();
    _logEvent(QStringLiteral("windows_runtime_cleared"), QStringLiteral("info"), QString());
    co_return true;
  } catch (...) {
    error = std::current_exception();
  }
  if (!self) co_return false;
  _capture(error, QStringLiteral("windows_backend_defaults_clear_failed"));
  // The exception ends here: the caller gets false, and _tracked publishes the cause recorded by
  // this call.
  _failFrom(error, BackendFailure::Kind::engine,
            QCoreApplication::translate("Kiv",
                                        "Kiv B2B could not clear its saved VPN state. Restart the app and try again."));
  co_return false;
}

}  // namespace kiv
