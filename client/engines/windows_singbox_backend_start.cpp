// The engine backend's starts: sing-box (with its check, protection and the configured server) and
// xray for XHTTP (with its TUN inbound and data files), each refused for an unsupported engine.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>

#include "core/async.h"
#include "core/telemetry.h"
#include "engine_config/engine_config.h"
#include "engines/executable_lookup.h"
#include "protection/windows_protection.h"
#include "engines/windows_singbox_backend.h"

namespace kiv {

namespace {

const QString kStarting = backendStatus::starting();
const QString kStopped = backendStatus::stopped();
const QString kStarted = backendStatus::started();

using Kind = BackendFailure::Kind;

}  // namespace

// True means that the start was accepted, not that the tunnel is up: "Started" is reported later,
// for sing-box by _confirmWhenAnswering. The refusals run from the guard's state through the mode
// and the running engines to the files, so a refused start has not yet launched a process.
QCoro::Task<bool> WindowsSingboxBackend::_startVPN(bool killSwitch, QString mode) {
  QPointer<WindowsSingboxBackend> self(this);
  // The argument can turn protection on but not off: with false, protection that is already on
  // stays on. From here the code follows killSwitch_, and the argument is just passed along and
  // logged.
  if (killSwitch && !killSwitch_) {
    // If an engine is running, this call restarts it by way of _startVPN itself. Back here, the
    // check for a running engine of the wanted kind then accepts the start without launching a
    // second one. On failure the reason is already recorded.
    const bool on = co_await _setKillSwitch(true);
    if (!self || !on) co_return false;
  }
  const VpnProtectionSnapshot protection = co_await getProtectionState();
  if (!self) co_return false;
  // Off is a valid answer and lets an unprotected start go on. Unconfirmed refuses even a start
  // that did not ask for protection, since the guard's state is then unknown.
  if (protection.phase == VpnProtectionPhase::unconfirmed) {
    const bool blocked = protection.message == kGuardBlockedMessage;
    lastError_ = blocked ? kGuardBlockedMessage : QStringLiteral("Kiv B2B protection service is unavailable.");
    _fail(Kind::unavailable, blocked ? guardBlockedText() : guardUnavailableText(), protection.message);
    co_return false;
  }

  // " XHTTP " becomes "xhttp", so case and surrounding spaces do not matter. "singbox" and
  // "direct" both lead to the sing-box path below.
  const QString normalized = mode.trimmed().toLower();
  if (normalized != QLatin1String("singbox") && normalized != QLatin1String("direct") &&
      normalized != QLatin1String("xhttp")) {
    lastError_ = QStringLiteral("Windows does not support ") + normalized + QStringLiteral(" yet. Use VLESS (direct).");
    _log(lastError_);
    _logEvent(QStringLiteral("windows_backend_unsupported_mode"), QStringLiteral("error"), lastError_,
              Json{{"mode", normalized}});
    _fail(Kind::config,
          QCoreApplication::translate(
              "Kiv", "This connection method is not available on this computer. Choose another one in Settings."),
          lastError_);
    co_return false;
  }
  // Never two engines: the other method's engine still running refuses the start.
  const EngineKind wanted = normalized == QLatin1String("xhttp") ? EngineKind::xray : EngineKind::singbox;
  const EngineKind other = wanted == EngineKind::xray ? EngineKind::singbox : EngineKind::xray;
  if (engines_->has(other)) {
    lastError_ = QStringLiteral("The VPN engine of the other method is still running. Disconnect first.");
    _log(lastError_);
    _fail(Kind::engine,
          QCoreApplication::translate("Kiv",
                                      "The other connection method is still running. Disconnect, then connect again."),
          lastError_);
    co_return false;
  }
  // An engine that never answered is not the tunnel asked for: it is stopped first (the guard
  // confirms the block), and the start refused while it cannot be.
  if (silentStopOwed_ && engines_->any() && !co_await _stopVPN()) co_return false;
  // A successful stop above also suspends this coroutine, so the backend has to be tested again
  // before its members are read.
  if (!self) co_return false;
  // The engine already runs: the start is accepted and its status reported again, so that the
  // listener settles on it instead of waiting for an event that will not come.
  if (engines_->has(wanted)) {
    _log(QStringLiteral("start requested while the engine runs — reporting ") + status_);
    // A start still awaiting its confirmation reports "Started" when it comes.
    if (status_ != kStarting) _emitStatus(status_);
    co_return true;
  }
  if (normalized == QLatin1String("xhttp")) co_return co_await _startXhttp(killSwitch);

  const auto executable = findSingboxExecutable(settings_.applicationDirectory, runtime_.path());
  if (!executable) {
    lastError_ = QStringLiteral("sing-box.exe not found. Bundle it with the Windows app or set KIVVPN_SINGBOX_EXECUTABLE.");
    _log(lastError_);
    _logEvent(QStringLiteral("windows_backend_binary_missing"), QStringLiteral("error"), lastError_);
    _fail(Kind::unavailable,
          QCoreApplication::translate("Kiv", "Part of Kiv B2B is missing (its VPN engine). Reinstall Kiv B2B."),
          lastError_);
    co_return false;
  }
  // The callee records its own message and failure, so a bare return is enough. The pointer is
  // tested after the wait, because the probe may outlive the backend.
  if (!co_await _engineVersionSupported(EngineKind::singbox, *executable) || !self) co_return false;
  const QString dir = runtime_.ensure();
  runtime_.stageRuleSets();
  const QString configPath = runtime_.singboxConfigPath();
  // This method does not create the configuration; it expects one already staged. Testing here,
  // before the try block, gives the user a hint to update the server list instead of the general
  // start failure.
  if (!QFileInfo::exists(configPath)) {
    lastError_ = QStringLiteral("Windows config is missing. Save config before starting.");
    _fail(Kind::config,
          QCoreApplication::translate(
              "Kiv", "The connection settings are not ready yet. Update the server list and connect again."),
          lastError_);
    co_return false;
  }

  // No deprecated feature is switched back on: the staged configuration uses current forms only.
  const QMap<QString, QString> env;
  // C++ does not allow co_await inside a catch handler. The exception is therefore carried out of
  // it, and the engine is stopped below.
  std::exception_ptr error;
  try {
    // With protection on, the fingerprint is taken from the text before the preparation.
    QByteArray fingerprint;
    if (killSwitch_) {
      // The probe host goes in for a guarded start and nullopt for a plain one, so the two are
      // fingerprinted from different inputs. _prepareGuard draws a new token for each call, which
      // is why the text it returns is no basis for recognising an unchanged configuration.
      fingerprint = StartCheck::fingerprint(*executable, dir, configPath, settings_.probeHost);
      QFile file(configPath);
      if (!file.open(QIODevice::ReadOnly)) throw KivError(ErrorKind::Os, QStringLiteral("Cannot read ") + configPath);
      const QString planned = co_await _prepareGuard(*executable, QString::fromUtf8(file.readAll()), false);
      if (!self) co_return false;
      // The prepared text replaces the staged file, so the check and the run below both read the
      // configuration that the guard was told about.
      writeStagedEngineConfig(configPath, planned.toUtf8(), EngineFormat::singbox);
    } else {
      fingerprint = StartCheck::fingerprint(*executable, dir, configPath, std::nullopt);
    }
    if (!startCheck_.accepted(fingerprint)) {
      // The old acceptance is dropped before the check runs and a new one stored after exit code
      // 0. A check that fails, throws or is cut short therefore leaves nothing accepted, and the
      // next start checks again.
      startCheck_.forget();
      const ProcessRunResult check = co_await StartCheck::run(*executable, dir, configPath, env);
      if (!self) co_return false;
      // "Starting" has not been reported yet at this point, so the refusal has no status to take
      // back. In a protected restart, _setKillSwitch reports "Stopped" for it.
      if (check.exitCode != 0) {
        lastError_ = StartCheck::failureText(check);
        _log(QStringLiteral("config check failed: ") + lastError_);
        _logEvent(QStringLiteral("windows_backend_config_check_failed"), QStringLiteral("error"), lastError_);
        _fail(Kind::config,
              QCoreApplication::translate(
                  "Kiv",
                  "The VPN engine refused the server's settings. Update the server list; if this stays, tell your "
                  "administrator."),
              lastError_);
        co_return false;
      }
      startCheck_.accept(fingerprint);
    } else {
      _log(QStringLiteral("config unchanged since its accepted check"));
    }
    engines_->setStopRequested(false);
    lastError_.clear();
    _log(QStringLiteral("starting sing-box from ") + *executable);
    _emitStatus(kStarting);
    // Completes the previous start's completion first, so that a waiter on it is not left hanging
    // when it is replaced. The new one is completed by _confirmWhenAnswering at the engine's first
    // answer.
    if (configRead_) configRead_->complete();
    configRead_ = makeCompletion();
    const qint64 pid = co_await engines_->start(EngineKind::singbox, *executable,
                                                {QStringLiteral("run"), QStringLiteral("-D"), dir, QStringLiteral("-c"), configPath},
                                                dir, env);
    if (!self) co_return false;
    // Attaching comes between the launch, which yields the pid, and the confirmation, which waits
    // for the guard to report forwarding. If it throws, the handler below ends the engine just
    // launched.
    if (killSwitch_) {
      co_await _attachGuard(pid, QStringLiteral("Kiv B2B"));
      if (!self) co_return false;
    }
    // The increment gives this start its number. With starts_ going from 3 to 4, a confirmation
    // still running for start 3 sees the difference and ends without reporting. It is spawned, not
    // awaited, so this method returns while the engine is still coming up.
    spawn(_confirmWhenAnswering(EngineKind::singbox, ++starts_, killSwitch_));
    _logEvent(QStringLiteral("windows_backend_process_started"), QStringLiteral("info"), QString(),
              Json{{"mode", mode}, {"kill_switch_requested", killSwitch}});
    clash_->startPolling();
    co_return true;
  } catch (...) {
    error = std::current_exception();
  }
  if (!self) co_return false;
  lastError_ = QStringLiteral("Failed to start Windows VPN backend: ") + describeError(error).text;
  _log(lastError_);
  _failFrom(error, Kind::engine,
            QCoreApplication::translate(
                "Kiv", "The VPN engine did not start. Try again; if this stays, send a report from Settings."));
  // Stop, forget, then report: the status goes out once the engine is no longer tracked, so a new
  // start made in response does not take it for a running one.
  co_await engines_->stop(EngineKind::singbox);
  if (!self) co_return false;
  engines_->forget(EngineKind::singbox);
  _emitStatus(kStopped);
  _capture(error, QStringLiteral("windows_backend_start_failed"), lastError_,
           Json{{"phase", "start_engine"}, {"method", "direct"}});
  co_return false;
}

// Reached from _startVPN after its guard, mode and other-engine checks, which are not repeated
// here. The configuration comes from the shared defaults, not from a staged file, and an absent or
// empty value refuses the start.
QCoro::Task<bool> WindowsSingboxBackend::_startXhttp(bool killSwitch) {
  QPointer<WindowsSingboxBackend> self(this);
  if (engines_->has(EngineKind::xray)) co_return true;
  co_await sharedDefaults_.load();
  if (!self) co_return false;
  const QString xrayConfig = sharedDefaults_.value(QStringLiteral("xray_config"));
  if (xrayConfig.isEmpty()) {
    lastError_ = QStringLiteral("Windows xhttp config missing. The app must prepare xray_config first.");
    _log(lastError_);
    _fail(Kind::config,
          QCoreApplication::translate(
              "Kiv", "The XHTTP settings are not ready yet. Update the server list and connect again."),
          lastError_);
    co_return false;
  }
  const auto executable = findXrayExecutable(settings_.applicationDirectory, runtime_.path());
  if (!executable) {
    lastError_ = QStringLiteral("xray.exe not found for xhttp. Bundle it next to the Windows app; will not launch leftover VLESS.");
    _log(lastError_);
    _logEvent(QStringLiteral("windows_backend_xray_binary_missing"), QStringLiteral("error"), lastError_);
    _fail(Kind::unavailable,
          QCoreApplication::translate("Kiv", "Part of Kiv B2B is missing (its XHTTP engine). Reinstall Kiv B2B."),
          lastError_);
    co_return false;
  }
#ifdef Q_OS_WIN
  constexpr bool windows = true;
#else
  constexpr bool windows = false;
#endif
  if (!co_await _engineVersionSupported(EngineKind::xray, *executable) || !self) co_return false;
  // Returns the message to show when the driver is missing and no value otherwise. The platform is
  // passed in as a flag, so the call compiles on other systems too.
  if (const auto missing = missingXrayTunDriver(*executable, windows)) {
    lastError_ = *missing;
    _log(lastError_);
    _logEvent(QStringLiteral("windows_backend_xray_binary_missing"), QStringLiteral("error"), lastError_);
    _fail(
        Kind::unavailable,
        QCoreApplication::translate("Kiv", "Part of Kiv B2B is missing (the XHTTP tunnel driver). Reinstall Kiv B2B."),
        lastError_);
    co_return false;
  }

  // Preparation has its own try block because a failure here is one of configuration: no process
  // exists yet to be stopped and "Starting" has not been reported. The second block below has both
  // to undo.
  std::exception_ptr error;
  QString dir, text, datDir;
  try {
    dir = runtime_.ensure();
    // The TUN inbound goes in before _prepareGuard, so the guarded plan is built on the complete
    // configuration and its result is written out unchanged.
    text = _withTunInbound(xrayConfig);
    if (killSwitch_) {
      text = co_await _prepareGuard(*executable, text, true);
      if (!self) co_return false;
    }
    datDir = runtime_.stageXrayGeodata();
  } catch (...) {
    error = std::current_exception();
  }
  if (!self) co_return false;
  if (error) {
    lastError_ = QStringLiteral("Windows xhttp runtime prepare failed: ") + describeError(error).text;
    _log(lastError_);
    _capture(error, QStringLiteral("windows_backend_xhttp_prepare_failed"), lastError_,
             Json{{"phase", "prepare_engine"}, {"method", "xhttp"}});
    _failFrom(error, Kind::config,
              QCoreApplication::translate(
                  "Kiv",
                  "The XHTTP settings could not be prepared. Update the server list; if this stays, send a report from "
                  "Settings."));
    co_return false;
  }

  const QString configPath = QDir(dir).filePath(QStringLiteral("xray.json"));
  try {
    writeStagedEngineConfig(configPath, text.toUtf8(), EngineFormat::xray);
    engines_->setStopRequested(false);
    lastError_.clear();
    _emitStatus(kStarting);
    // The asset variable points xray at the staged geodata, so it does not depend on data files
    // lying beside the executable.
    const qint64 pid = co_await engines_->start(EngineKind::xray, *executable, {QStringLiteral("run"), QStringLiteral("-c"), configPath},
                                                dir, {{QStringLiteral("XRAY_LOCATION_ASSET"), datDir}});
    if (!self) co_return false;
    if (killSwitch_) {
      co_await _attachGuard(pid, QStringLiteral("Kiv B2B XHTTP"));
      if (!self) co_return false;
    }
    // xray has no API here: without protection, living through its first moment is the answer.
    if (killSwitch_)
      spawn(_confirmWhenAnswering(EngineKind::xray, ++starts_, true));
    else
      engines_->confirmStart(EngineKind::xray);
    _logEvent(QStringLiteral("windows_backend_xhttp_started"), QStringLiteral("info"), QString(),
              Json{{"kill_switch_requested", killSwitch}});
    co_return true;
  } catch (...) {
    error = std::current_exception();
  }
  if (!self) co_return false;
  lastError_ = QStringLiteral("Failed to start Windows XHTTP (xray) backend: ") + describeError(error).text;
  _log(lastError_);
  _failFrom(error, Kind::engine,
            QCoreApplication::translate(
                "Kiv", "The XHTTP engine did not start. Try again; if this stays, send a report from Settings."));
  // The same order as in _startVPN: the engine is stopped and forgotten before "Stopped" is
  // reported.
  co_await engines_->stop(EngineKind::xray);
  if (!self) co_return false;
  engines_->forget(EngineKind::xray);
  _emitStatus(kStopped);
  _capture(error, QStringLiteral("windows_backend_xhttp_start_failed"), lastError_,
           Json{{"phase", "start_engine"}, {"method", "xhttp"}});
  co_return false;
}

// Runs beside the start that spawned it and ends in one of three ways: it reports "Started", hands
// a silent engine to _stopSilentEngine, or leaves quietly once its start is no longer the current
// one.
QCoro::Task<void> WindowsSingboxBackend::_confirmWhenAnswering(EngineKind kind, quint64 start, bool guarded) {
  QPointer<WindowsSingboxBackend> self(this);
  const auto deadline = std::chrono::steady_clock::now() + settings_.startAnswerLimit;
  // The pointer is tested first because the other terms read members. The lambda refers to this
  // coroutine's own variables, so it may be used only while this coroutine is alive;
  // _applyConfiguredSelection meets that by being awaited. It is asked again after each wait.
  const auto current = [&] { return self && !disposed_ && starts_ == start && engines_->has(kind); };
  bool answered = kind != EngineKind::singbox;  // xray has no API here
  while (!answered) {
    answered = co_await clash_->answers();
    if (!current()) co_return;
    // An answer is honoured before the deadline is looked at, so one that arrives just past the
    // limit still confirms the start.
    if (answered) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      // The limit is counted in milliseconds: a count of 1500 reads as 1.5 s in the message.
      lastError_ = QStringLiteral("The VPN engine did not answer within %1 s of its start")
                       .arg(settings_.startAnswerLimit.count() / 1000.0);
      _log(lastError_);
      _logEvent(QStringLiteral("windows_backend_engine_silent"), QStringLiteral("error"), lastError_,
                Json{{"phase", "confirm_start"}, {"guarded", guarded}});
      // Spawned with the same start number, so the stop can tell whether a newer start has taken
      // over.
      spawn(_stopSilentEngine(start));
      co_return;
    }
    co_await kiv::sleep(std::chrono::milliseconds(200));
    if (!current()) co_return;
  }
  // Outside the serial queue: a stop never waits behind the engine's API.
  if (kind == EngineKind::singbox) {
    // Completed before the selection is applied, so waiters do not also sit through its retries.
    if (configRead_) configRead_->complete();
    co_await _applyConfiguredSelection(runtime_.singboxConfigPath(), current);
    if (!current()) co_return;
  }
  // With protection, traffic flows once the guard's probe went through the engine's health
  // inbound; a probe that keeps failing leaves the engine up with the internet blocked, which the
  // status says (and the protection state shows), rather than a start that never ends.
  bool forwarding = false;
  if (guarded) {
    const auto probeDeadline = std::chrono::steady_clock::now() + settings_.forwardingWait;
    // The guard is asked at least once, even with a wait of zero. Later rounds follow 200 ms after
    // each reply until it reports forwarding or the time is up; an unconfirmed reply is simply
    // tried again.
    for (;;) {
      const VpnProtectionSnapshot protection = co_await getProtectionState();
      if (!current()) co_return;
      forwarding = protection.phase == VpnProtectionPhase::forwarding;
      if (forwarding || std::chrono::steady_clock::now() >= probeDeadline) break;
      co_await kiv::sleep(std::chrono::milliseconds(200));
      if (!current()) co_return;
    }
  }
  if (kind == EngineKind::singbox) _log(QStringLiteral("sing-box reported started"));
  // "probe" names the way a guarded start is confirmed, not its outcome: it is set even when the
  // wait ran out, and a listener has to read "forwarding" for the result. An unguarded xray start
  // does not come here, so "api" means sing-box.
  QVariantMap extra{{QStringLiteral("confirmedBy"), guarded ? QStringLiteral("probe") : QStringLiteral("api")}};
  if (guarded) extra.insert(QStringLiteral("forwarding"), forwarding);
  _emitStatus(kStarted, extra);
}

// Repeats the stop until it succeeds, the backend goes away, another start takes over or no engine
// is left. It goes through the public stopVPN, not the inner _stopVPN that _startVPN uses.
QCoro::Task<void> WindowsSingboxBackend::_stopSilentEngine(quint64 start) {
  QPointer<WindowsSingboxBackend> self(this);
  // QT_TRANSLATE_NOOP marks the text for the translators but yields it untranslated, so lastError_
  // and the status reason carry the source text.
  const QString owed = QString::fromUtf8(QT_TRANSLATE_NOOP(
      "Kiv", "The VPN engine did not answer. Kiv B2B stops it as soon as the protection service answers; then connect again."));
  auto wait = settings_.owedStopRetry;
  for (;;) {
    // The order matters: the stop is awaited first, and disposed_ is read only if the backend
    // still exists.
    if (co_await stopVPN() || !self || disposed_) co_return;
    // Another start or stop came meanwhile, or the engine ended: it decides from here.
    if (starts_ != start || !engines_->any()) co_return;
    lastError_ = owed;
    // Reported on the first failed attempt alone; later rounds just retry. The flag also makes
    // _startVPN stop this engine before it accepts a new start.
    if (!silentStopOwed_) {
      // The engine carries no tunnel the client can vouch for: the listener reads why and may
      // connect again (which stops it first); whether the internet is blocked is the guard's.
      silentStopOwed_ = true;
      _log(QStringLiteral("the engine did not answer and the guard did not confirm the block: its stop is owed"));
      _emitStatus(kStopped, {{QStringLiteral("stopOwed"), true}, {QStringLiteral("reason"), owed}});
    }
    co_await kiv::sleep(wait);
    if (!self || disposed_ || starts_ != start) co_return;
    // The wait doubles up to eight times the first one: from 1 s it runs 1, 2, 4, 8 and then stays
    // at 8.
    wait = std::min(wait * 2, settings_.owedStopRetry * 8);
  }
}

// Used by both starts before they touch the engine's files. On false the message, failure and log
// entry are already made, unless the backend is gone.
QCoro::Task<bool> WindowsSingboxBackend::_engineVersionSupported(EngineKind kind, QString executable) {
  QPointer<WindowsSingboxBackend> self(this);
  const EngineVersionResult found = co_await versions_.probe(kind, executable);
  if (!self) co_return false;
  if (found.supported) co_return true;
  lastError_ = found.message;
  _log(lastError_);
  _fail(
      Kind::unavailable,
      QCoreApplication::translate("Kiv", "This copy of Kiv B2B carries a VPN engine it cannot use. Reinstall Kiv B2B."),
      lastError_);
  _logEvent(QStringLiteral("windows_backend_engine_unsupported"), QStringLiteral("error"), lastError_,
            Json{{"engine", kind == EngineKind::xray ? "xray" : "sing-box"}, {"version", toStd(found.version)}});
  co_return false;
}

// Best effort: a file that cannot be read, a missing selector or a refused change ends it quietly,
// and the start goes on with the choice the engine has. The caller's test is repeated after the
// waits so that it does not act on a later start's engine.
QCoro::Task<void> WindowsSingboxBackend::_applyConfiguredSelection(QString configPath, std::function<bool()> current) {
  // The engine's cache file is kept across starts (it holds downloaded rule sets), and with it a
  // selector choice made live, which the engine prefers over the configuration's default: the
  // configuration decides, so a different stored choice is switched back right after the start.
  QPointer<WindowsSingboxBackend> self(this);
  QString selector, wanted;
  {
    QFile file(configPath);
    if (!file.open(QIODevice::ReadOnly)) co_return;
    // Reads at most 8 MiB. A longer file is cut off, does not parse as JSON and leaves the
    // selection as it is.
    const std::optional<Json> config = parseJson(file.read(8 * 1024 * 1024));
    if (!config || !config->is_object()) co_return;
    const auto tag = resolveSelectorTag(*config);
    if (!tag) co_return;
    for (const auto& outbound : (*config)["outbounds"])
      if (outbound.is_object() && jsonString(outbound, "tag") == fromStd(*tag)) wanted = jsonString(outbound, "default");
    selector = fromStd(*tag);
  }
  // A selector without a default names no server to enforce.
  if (wanted.isEmpty()) co_return;
  // Five tries with 200 ms after each unsuccessful one: about a second, plus the time of the
  // calls.
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::optional<QString> now;
    try {
      // An exception leaves the value unset, which counts as an unanswered try and leads to the
      // next one.
      now = co_await clash_->selected(selector);
    } catch (...) {
    }
    if (!self || !current()) co_return;
    if (now) {
      if (*now == wanted) co_return;
      try {
        // A false reply falls through to another try, while an exception below ends the attempts
        // at once.
        if (co_await clash_->select(selector, wanted)) {
          if (self) _log(QStringLiteral("stored choice ") + *now + QStringLiteral(" replaced by the configured ") + wanted);
          co_return;
        }
      } catch (...) {
        if (self) _log(QStringLiteral("configured server not selected: ") + currentErrorText());
        co_return;
      }
      if (!self || !current()) co_return;
    }
    co_await kiv::sleep(std::chrono::milliseconds(200));
    if (!self || !current()) co_return;
  }
}

// Deletes the whole cache, so downloaded rule sets go along with the stored choice. A missing file
// is fine, and a failed removal is logged without stopping the caller.
void WindowsSingboxBackend::_forgetStoredSelection(const QString& dir) {
  for (const char* name : {"cache.db", "cache.db.tmp"}) {
    const QString path = QDir(dir).filePath(QLatin1String(name));
    if (QFileInfo::exists(path) && !QFile::remove(path)) _log(QStringLiteral("could not remove ") + path);
  }
}

// Throws on text that is not a JSON object. _startXhttp calls it inside its preparation block, so
// that ends as a configuration failure before an engine is launched.
QString WindowsSingboxBackend::_withTunInbound(const QString& configText) {
  auto decoded = parseJson(configText);
  if (!decoded || !decoded->is_object()) throw KivError::plain(QStringLiteral("XHTTP configuration is not a JSON object"));
  return dumpJsonText(withXrayTunInbound(std::move(*decoded)));
}

}  // namespace kiv
