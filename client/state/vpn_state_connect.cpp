// The connect sequence: network, method, subscription, engine configuration, save and start, and
// what the screen shows once the start was accepted or refused.
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>

#include "core/telemetry.h"
#include "engine_config/engine_config.h"
#include "state/connect_run.h"
#include "tunnel/user_text.h"

namespace kiv {

namespace {
// A start the backend refused: the log keeps what it said, the user reads what to do.
tunnel::ShownError startFailure(const QString& what, const QString& reason, const BackendFailure& failure) {
  const QString technical = reason.isEmpty() ? what : what + QStringLiteral(": ") + reason;
  const QString fallback =
      reason.isEmpty()
          ? QCoreApplication::translate("Kiv", "Could not start the VPN. Try again; if it keeps failing, send a diagnostics report.")
          //: %1 is what the tunnel engine reported.
          : QCoreApplication::translate("Kiv", "Could not start the VPN: %1").arg(tunnel::withoutErrorNumber(reason));
  return tunnel::ShownError(technical, tunnel::shownText(failure, fallback));
}
}  // namespace


// ---------------------------------------------------------------------------------------------
// connect

void VpnState::toggleConnection() {
  if (machine_.reconnectArmed()) {
    // The button offers to cancel an armed reconnect: the failure stays on screen.
    _log(QStringLiteral("auto-reconnect cancelled by the user"));
    machine_.userDisconnect();
    ++userDisconnectGeneration_;
    _cancelAutoReconnect(true);
    spawn(telemetry().logEvent(QStringLiteral("auto_reconnect_cancelled"), {.fields = _ctxFields()}));
    notifyListeners();
    return;
  }
  if (isConnected()) spawn(disconnect());
  else spawn(connect());
}

QCoro::Task<void> VpnState::connect(bool autoReconnect) {
  QPointer<VpnState> self(this);
  // Nothing connects before the privacy notice was accepted.
  if (!privacyAccepted()) {
    setError(QCoreApplication::translate("Kiv", "Please review the privacy notice before connecting."));
    co_return;
  }
  // The user's word stands even when there is nothing to do now; an automatic attempt goes on only
  // while the user has not said Disconnect.
  if (!autoReconnect) machine_.userConnect();
  else if (machine_.userStopped()) co_return;
  if (isConnecting()) co_return;
  // A disconnect still running finishes first; whatever it left decides whether to go on.
  if (CompletionPtr pending = pendingDisconnect_) {
    _log(QStringLiteral("connect() waiting for in-flight disconnect to finish"));
    co_await waitFor(pending);
    if (!self || disposed()) co_return;
    if (isConnecting() || isConnected()) co_return;
  }
  // An engine still starting is the connect under way: its answer, or its silence, decides.
  if (statusCode_ == 1) {
    _log(QStringLiteral("connect() joins the engine that is starting"));
    co_return;
  }
  if (isConnected()) {
    _log(QStringLiteral("connect() ignored because VPN is already connected"));
    spawn(telemetry().logEvent(QStringLiteral("connect_ignored_already_connected"), {.fields = _ctxFields()}));
    co_return;
  }
  // A pending automatic attempt is superseded; only a user's connect starts the count afresh.
  _cancelAutoReconnect(!autoReconnect);
  work_.begin(tunnel::Work::connect);
  machine_.connecting();
  CompletionPtr running = makeCompletion();
  connectRunning_ = running;
  ConnectRun run;
  run.generation = machine_.stopSerial();
  currentConnectAttempt_ = ++connectAttempts_;
  run.overall.start();
  errorMessage_.reset();
  status_ = QStringLiteral("Connecting");
  statusCode_ = 1;
  notifyListeners();
  // The phases; a failure is reported before the connecting flag drops.
  std::exception_ptr failure;
  try {
    co_await _runConnectPhases(run);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) {
    running->complete();
    co_return;
  }
  const bool cancelled = machine_.stopSerial() != run.generation;
  // An engine that ended while it was starting reported its stop while this connect still ran, when
  // nobody read why: the connect fails with the engine's reason, as a refused start would.
  if (!failure && !cancelled && run.stopsBeforeStart && machine_.engineStops() != *run.stopsBeforeStart &&
      statusCode_ == 0) {
    const QString reason = co_await _backendReason(QString());
    if (!self) {
      running->complete();
      co_return;
    }
    failure = std::make_exception_ptr(
        startFailure(QStringLiteral("The VPN engine stopped while it was starting"), reason, backend_->lastFailure()));  // technical cause
  }
  if (failure) {
    try {
      co_await _connectFailed(run, failure);
    } catch (...) {
      if (self) _log(QStringLiteral("connect failure report failed: ") + currentErrorText());
    }
    if (!self) {
      running->complete();
      co_return;
    }
  }
  work_.end(tunnel::Work::connect);
  if (connectRunning_ == running) connectRunning_.reset();
  notifyListeners();
  // The start was accepted (or refused): the screen settles on what the engine reports, also
  // when the start found its engine already running.
  co_await _reconcileFromBackend();
  if (!self) {
    running->complete();
    co_return;
  }
  // An automatic attempt that failed is followed by the next one, while attempts remain.
  if (failure && autoReconnect && !cancelled && statusCode_ == 0 &&
      machine_.attemptFailed(isActivated(), isSwitching() || killSwitchBusy()) == tunnel::Machine::Decision::reconnect)
    _scheduleAutoReconnect();
  running->complete();
}

QCoro::Task<void> VpnState::_runConnectPhases(ConnectRun& run) {
  QPointer<VpnState> self(this);
  auto backend = backend_;
  // "pre_check"
  if (subscriptionUrl().isEmpty())
    throw KivError::plain(
        QString::fromUtf8(QT_TRANSLATE_NOOP("Kiv", "No subscription configured. Activate the app before connecting.")));

  // "detect_network"
  run.phase = QStringLiteral("detect_network");
  const QString type = co_await backend->getNetworkType();
  if (!self) co_return;
  networkType_ = type;
  diagnostics_->setNetworkType(type);
  if (co_await _cancelConnectIfUserDisconnected(run.generation, run.phase)) co_return;
  if (!self) co_return;

  // "resolve_mode"
  run.phase = QStringLiteral("resolve_mode");
  const QString mode = _resolveMode();
  const bool xhttp = mode == QLatin1String("xhttp");
  activeMethod_ = xhttp ? QStringLiteral("xhttp") : QStringLiteral("vless_reality");
  diagnostics_->setMethod(activeMethod_);
  co_await telemetry().startSession(activeMethod_, networkType_, selectedServerId(),
                                    isActivated() ? subscriptionUrl() : QString(), userName());
  if (!self) co_return;
  co_await telemetry().logEvent(QStringLiteral("connect_requested"),
                                {.fields = Json{{"server", selectedServerId()},
                                                {"method", activeMethod_},
                                                {"network_type", networkType_},
                                                {"kill_switch", killSwitch()},
                                                {"ru_bypass", ruBypass()},
                                                {"ad_block", adBlock()}}});
  if (!self) co_return;
  _log(QStringLiteral("connect() — server=") + selectedServerId() + QStringLiteral(" method=") + activeMethod_ +
       QStringLiteral(" network=") + networkType_);
  diagnostics_->onConnectStart(activeMethod_, networkType_, selectedServerId());

  // "fetch_subscription"
  run.phase = QStringLiteral("fetch_subscription");
  const QString url = xhttp ? _xhttpSubscriptionUrl(subscriptionUrl()) : subscriptionUrl();
  _log(QStringLiteral("fetching subscription from ") + _redactSubscriptionUrl(url));
  QElapsedTimer fetchWatch;
  fetchWatch.start();
  Json document = co_await _fetchConfigWithDeadline(url);
  if (!self) co_return;
  const qint64 fetchMs = fetchWatch.elapsed();
  if (co_await _cancelConnectIfUserDisconnected(run.generation, run.phase)) co_return;
  if (!self) co_return;
  co_await telemetry().logEvent(QStringLiteral("config_fetched"),
                                {.fields = Json{{"source", "network"}, {"config_version", xhttp ? "v2" : "legacy"}},
                                 .metrics = Json{{"fetch_ms", fetchMs}}});
  if (!self) co_return;
  if (!document.is_object())
    throw KivError::plain(QStringLiteral("Invalid subscription config: the document is not a JSON object"));  // technical cause

  if (auto warning = document.find("_warning"); warning != document.end()) {
    const QString text = warning->is_string() ? fromStd(warning->get<std::string>()) : QString();
    document.erase("_warning");
    if (!text.isEmpty()) {
      _log(QStringLiteral("config warning: ") + text);
      setError(text);
    }
  }
  if (document.contains("_vk_turn")) {
    document.erase("_vk_turn");
    _log(QStringLiteral("ignoring legacy embedded _vk_turn payload"));
  }
  _applyRemoteSettings(document);
  co_await _applyAvailableMethodsFromConfig(document);
  if (!self) co_return;

  if (xhttp) {
    co_await _updateServersFromConfig(document, QStringLiteral("subscription_v2"));
    if (!self) co_return;
    const QString tag = _xhttpOutboundTag(document, selectedServerId());
    const QString xrayText = dumpJsonText(_buildXhttpRuntimeConfig(document, tag));
    co_await backend->setSharedDefault(QStringLiteral("xray_config"), xrayText);
    if (!self) co_return;
    co_await backend->setSharedDefault(QStringLiteral("xray_selected_outbound_tag"), tag);
    if (!self) co_return;
    co_await backend->setSharedDefault(QStringLiteral("xray_server_id"), selectedServerId());
    if (!self) co_return;
    if (co_await _cancelConnectIfUserDisconnected(run.generation, QStringLiteral("prepare_xhttp"))) co_return;
    if (!self) co_return;
    _log(QStringLiteral("xhttp config prepared: ") + QString::number(xrayText.size()) +
         QStringLiteral(" bytes outbound=") + tag);  // technical cause
    run.phase = QStringLiteral("start_vpn");
    run.stopsBeforeStart = machine_.engineStops();
    const bool started = co_await backend->startVPN(killSwitch(), QStringLiteral("xhttp"));
    if (!self) co_return;
    if (co_await _cancelConnectIfUserDisconnected(run.generation, run.phase, started)) co_return;
    if (!self) co_return;
    if (!started) {
      const QString reason = co_await _backendReason(QString());
      if (!self) co_return;
      throw startFailure(QStringLiteral("Failed to start XHTTP tunnel"), reason, backend->lastFailure());  // technical cause
    }
    co_await telemetry().logEvent(
        QStringLiteral("vpn_start_requested"),
        {.fields = Json{{"engine", "xray"}, {"xhttp_outbound", tag}},
         .metrics = Json{{"config_bytes", xrayText.size()}, {"connect_request_ms", run.overall.elapsed()}}});
    if (!self) co_return;
    _log(QStringLiteral("XHTTP VPN start sent"));
    run.phase = QStringLiteral("verify_egress");
    co_return;
  }

  co_await _updateServersFromConfig(document, QStringLiteral("subscription"));
  if (!self) co_return;
  _applySettings(document);
  _validatePatchedConfig(document);
  const QString text = dumpJsonText(document);
  const QString hash = QString::fromLatin1(
      QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha1).toHex());
  _log(QStringLiteral("config patched: ") + QString::number(text.size()) + QStringLiteral(" bytes, hash=") + hash);
  _log(QStringLiteral("config saved → starting VPN"));

  // "save_config"
  run.phase = QStringLiteral("save_config");
  const bool saved = co_await backend->saveConfig(text);
  if (!self) co_return;
  if (co_await _cancelConnectIfUserDisconnected(run.generation, run.phase)) co_return;
  if (!self) co_return;
  if (!saved) {
    QString lastError;
    try {
      lastError = co_await backend->getLastError();
    } catch (...) {
      const auto error = std::current_exception();
      if (!self) co_return;
      const QString errorText = describeError(error).text;
      _log(QStringLiteral("saveConfig diagnostic read failed: ") + errorText);
      spawn(telemetry().captureException(error, QStringLiteral("save_config_diagnostic_read_failed"),
                                         {.fields = _ctxFields(), .message = errorText}));
      lastError.clear();
    }
    if (!self) co_return;
    const QString technical = lastError.isEmpty() ? QStringLiteral("Failed to save VPN configuration")  // technical cause
                                                  : QStringLiteral("Failed to save VPN configuration: ") + lastError;  // technical cause
    const QString fallback =
        lastError.isEmpty()
            ? QCoreApplication::translate("Kiv", "Could not save the VPN configuration. Try again.")
            : QCoreApplication::translate("Kiv", "Could not save the VPN configuration: %1")
                  .arg(tunnel::withoutErrorNumber(lastError));
    throw tunnel::ShownError(technical, tunnel::shownText(backend->lastFailure(), fallback));
  }

  // "start_vpn"
  run.phase = QStringLiteral("start_vpn");
  run.stopsBeforeStart = machine_.engineStops();
  const bool started = co_await backend->startVPN(killSwitch(), QStringLiteral("singbox"));
  if (!self) co_return;
  if (co_await _cancelConnectIfUserDisconnected(run.generation, run.phase, started)) co_return;
  if (!self) co_return;
  if (!started) {
    const QString reason = co_await _backendReason(QString());
    if (!self) co_return;
    throw startFailure(QStringLiteral("Failed to start VPN tunnel"), reason, backend->lastFailure());  // technical cause
  }

  // "awaiting_handshake"
  run.phase = QStringLiteral("awaiting_handshake");
  co_await telemetry().logEvent(
      QStringLiteral("vpn_start_requested"),
      {.metrics = Json{{"config_bytes", text.size()}, {"connect_request_ms", run.overall.elapsed()}}});
  if (!self) co_return;
  _log(QStringLiteral("VPN start sent"));

  // "verify_egress": nothing is checked at start-up in this version.
  run.phase = QStringLiteral("verify_egress");
}

}  // namespace kiv
