// Engine status events, disconnect, status and protection refreshes, stale-state reconciliation.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>

#include "core/telemetry.h"
#include "state/vpn_state.h"
#include "tunnel/user_text.h"

namespace kiv {

namespace {
// Reads that may outlive their wait keep the backend alive until they end.
QCoro::Task<QString> statusKeepingBackend(std::shared_ptr<VpnBackend> backend) { co_return co_await backend->getVPNStatus(); }
QString stopBeforeRestartText() {
  return QCoreApplication::translate("Kiv", "The VPN did not stop, so it could not restart. Disconnect and connect again.");
}

// The engine still ran when a restart needed it stopped: the code stays in the log.
tunnel::ShownError notStoppedBeforeRestart(int statusCode) {
  return tunnel::ShownError(ErrorKind::State,
                            QStringLiteral("Native VPN did not report stopped before reconnect (statusCode=") +  // technical cause
                                QString::number(statusCode) + QStringLiteral(")"),
                            stopBeforeRestartText());
}

QCoro::Task<QString> lastErrorKeepingBackend(std::shared_ptr<VpnBackend> backend) {
  co_return co_await backend->getLastError();
}
}  // namespace

QString VpnState::_eventString(const QVariantMap& event, const QString& key) {
  const QVariant v = event.value(key);
  if (v.typeId() != QMetaType::QString) return {};
  return v.toString();
}

int VpnState::_statusToCode(const QString& s) {
  if (s == QLatin1String("Stopped") || s == QLatin1String("Disconnected") || s == QLatin1String("Invalid")) return 0;
  if (s == QLatin1String("Starting") || s == QLatin1String("Connecting") || s == QLatin1String("Reasserting")) return 1;
  if (s == QLatin1String("Started") || s == QLatin1String("Connected")) return 2;
  if (s == QLatin1String("Stopping") || s == QLatin1String("Disconnecting")) return 3;
  return 0;
}

QString VpnState::_mapStatus(const QString& s) {
  switch (_statusToCode(s)) {
    case 1: return QStringLiteral("Connecting");
    case 2: return QStringLiteral("Connected");
    case 3: return QStringLiteral("Disconnecting");
    default: break;
  }
  if (s == QLatin1String("Stopped") || s == QLatin1String("Disconnected") || s == QLatin1String("Invalid"))
    return QStringLiteral("Disconnected");
  return s;
}

std::optional<VpnState::ParsedStatus> VpnState::_parseStatusEvent(const QVariantMap& event) {
  const QString status = _eventString(event, QStringLiteral("status"));
  if (!status.isEmpty()) {
    const QVariant r = event.value(QStringLiteral("isReasserting"));
    const bool reasserting = r.typeId() == QMetaType::Bool && r.toBool();
    const QString text = reasserting ? QStringLiteral("Reasserting") : status;
    const QVariant c = event.value(QStringLiteral("statusCode"));
    const bool isInt = c.typeId() == QMetaType::Int || c.typeId() == QMetaType::LongLong;
    const int code = (isInt && !reasserting) ? c.toInt() : _statusToCode(text);
    return ParsedStatus{text, code, reasserting};
  }
  const QString message = _eventString(event, QStringLiteral("message"));
  if (_eventString(event, QStringLiteral("type")) == QLatin1String("status") && !message.isEmpty())
    return ParsedStatus{message, _statusToCode(message), false};
  return std::nullopt;
}

QCoro::Task<void> VpnState::_updateTelemetryContext() {
  co_await telemetry().updateContext(
      TelemetryContext{.selectedServer = selectedServerId_, .method = activeMethod_, .networkType = networkType_});
}

QCoro::Task<void> VpnState::_onStatusEvent(QVariantMap event) {
  QPointer<VpnState> self(this);
  const auto parsed = _parseStatusEvent(event);
  // Not a status: an alert or error becomes the error message.
  if (!parsed) {
    QString alert = _eventString(event, QStringLiteral("alert"));
    if (alert.isEmpty()) alert = _eventString(event, QStringLiteral("error"));
    if (alert.isEmpty() && _eventString(event, QStringLiteral("type")) == QLatin1String("error"))
      alert = _eventString(event, QStringLiteral("message"));
    if (!alert.isEmpty()) {
      _log(QStringLiteral("NE alert: ") + alert);
      setError(alert);
    }
    co_return;
  }
  // New status; a settled connection clears the error.
  const int previousCode = statusCode_;
  const QString previousStatus = status_;
  const bool previousReasserting = isReasserting_;
  isReasserting_ = parsed->reasserting;
  statusCode_ = parsed->code;
  status_ = _mapStatus(parsed->text);
  if (statusCode_ == 2 && !isReasserting_) errorMessage_.reset();
  // Log the transition and refresh the telemetry context.
  _log(QStringLiteral("status: ") + previousStatus + QStringLiteral(" → ") + status_ + QStringLiteral(" (") +
       QString::number(statusCode_) + QStringLiteral(") reasserting=") +  // technical cause
       (isReasserting_ ? QStringLiteral("true") : QStringLiteral("false")) + QStringLiteral(" @ ") +
       now().toString(Qt::ISODateWithMs));
  co_await _updateTelemetryContext();
  if (!self || disposed_) co_return;
  notifyListeners();
  // Remember a disconnect that followed a connection (auto-reconnect may follow).
  if (previousCode == 2 && parsed->code == 3) disconnectFollowedConnected_ = true;
  // The engine stopped: read its last error, or schedule a reconnect unless the user asked.
  if (parsed->code == 0 && previousCode >= 1 && previousCode <= 3) {
    machine_.engineReportedStop();
    const bool eligible = previousCode == 2 || (previousCode == 3 && disconnectFollowedConnected_);
    disconnectFollowedConnected_ = false;
    // The user's word decides: an internal stop or a crash after a refused stop is a drop.
    const bool userRequested = machine_.userStopped();
    const bool suppressed = userRequested || killSwitchBusy_ || isSwitching_;
    if (!suppressed) {
      spawn(_readLastError(currentConnectAttempt_));
    } else if (userRequested) {
      errorMessage_.reset();
      notifyListeners();
    }
    if (eligible && !suppressed && !isConnecting_ &&
        machine_.engineDropped(isActivated()) == tunnel::Machine::Decision::reconnect)
      _scheduleAutoReconnect();
  }
  // A connection starts reasserting.
  if (previousCode == 2 && !previousReasserting && parsed->reasserting) {
    spawn(telemetry().logEvent(QStringLiteral("connection_reconnecting"), {.fields = _ctxFields()}));
  }
  // Report an interrupted connection.
  if (previousCode == 2 && (parsed->code != 2 || (!previousReasserting && parsed->reasserting))) {
    co_await _reportInterruption(event, *parsed, previousCode, previousReasserting);
    if (!self || disposed_) co_return;
  }
  // No post-connect refresh unless connected.
  if (parsed->code != 2) _cancelPostConnectSubscriptionRefresh();
  // Connected and settled: the tunnel is established (once; a repeated report changes nothing).
  if (parsed->code == 2 && !parsed->reasserting && !(previousCode == 2 && !previousReasserting))
    co_await _onTunnelEstablished();
}

QCoro::Task<void> VpnState::_reportInterruption(QVariantMap event, ParsedStatus parsed, int previousCode,
                                                bool previousReasserting) {
  Q_UNUSED(previousCode);
  QPointer<VpnState> self(this);
  auto backend = backend_;
  QString engineError;
  try {
    engineError = co_await backend->getLastError();
  } catch (...) {
    const auto error = std::current_exception();
    if (!self) co_return;
    _log(QStringLiteral("NE error read at disconnect failed: ") + describeError(error).text);
    spawn(telemetry().captureException(error, QStringLiteral("disconnect_error_read_failed"),
                                       {.fields = _ctxFields(), .message = describeError(error).text}));
    engineError.clear();
  }
  if (!self) co_return;
  if (!engineError.isEmpty()) _log(QStringLiteral("NE error at disconnect: ") + engineError);
  const QString rawReason = engineError.isEmpty() ? parsed.text : engineError;
  const bool userInitiated = machine_.userStopped();
  const QString reasonName = userInitiated ? QStringLiteral("userInitiated") : classifyDisconnectReason(rawReason);
  QString lifecycle = QStringLiteral("unavailable");
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    switch (app->applicationState()) {
      case Qt::ApplicationActive: lifecycle = QStringLiteral("resumed"); break;
      case Qt::ApplicationInactive: lifecycle = QStringLiteral("inactive"); break;
      case Qt::ApplicationHidden: lifecycle = QStringLiteral("hidden"); break;
      case Qt::ApplicationSuspended: lifecycle = QStringLiteral("paused"); break;
    }
  }
  auto diagnostics = diagnostics_;
  const std::optional<SessionDiagnostics> record = co_await diagnostics->onDisconnected(rawReason);
  if (!self) co_return;
  if (record && isActivated()) {
    spawn([](std::shared_ptr<PanelClient> panel, QString url, Json body, QPointer<VpnState> s) -> QCoro::Task<void> {
      try {
        co_await panel->submitDiagnostics(url, body);
      } catch (...) {
        if (s) s->_log(QStringLiteral("diagnostics upload failed: ") + currentErrorText());
      }
    }(panel_, subscriptionUrl_, record->toJson(), self));
  }
  std::optional<qint64> totalSeconds;
  if (connectedAt_) totalSeconds = connectedAt_->secsTo(now());
  else if (record) totalSeconds = record->sessionDurationS;
  Json fields{{"disconnect_reason", reasonName},
              {"raw_reason", parsed.text},
              {"ne_error", engineError.isEmpty() ? QStringLiteral("(none)") : engineError},
              {"server", selectedServerId_},
              {"method", activeMethod_},
              {"network_type", networkType_},
              {"was_reasserting", previousReasserting},
              {"is_reasserting", parsed.reasserting},
              {"app_lifecycle", lifecycle}};
  Json sessionMetrics = Json::object();
  if (record) {
    sessionMetrics["connect_time_ms"] = record->connectTimeMs;
    sessionMetrics["session_duration_s"] = record->sessionDurationS;
  }
  Json metrics = sessionMetrics;
  if (totalSeconds) metrics["total_session_s"] = *totalSeconds;
  co_await telemetry().logEvent(QStringLiteral("connection_interrupted"),
                                {.level = userInitiated ? QStringLiteral("info") : QStringLiteral("warning"),
                                 .fields = fields,
                                 .metrics = metrics});
  if (!self) co_return;
  if (!userInitiated) {
    Json unexpected = fields;
    unexpected["ne_error"] = engineError.isEmpty() ? QStringLiteral("(empty)") : engineError;
    const QString summary =
        disconnectReasonSummary(reasonName, lifecycle, activeMethod_, engineError, networkType_, parsed.text);
    co_await telemetry().captureMessage(summary, QStringLiteral("connection_interrupted_unexpected"), unexpected,
                                        QStringLiteral("warning"), metrics);
    if (!self) co_return;
  }
  co_await telemetry().endSession(parsed.code == 0 ? QStringLiteral("disconnected") : QStringLiteral("reasserting"),
                                  reasonName, sessionMetrics);
  if (!self) co_return;
  spawn(telemetry().flushQueue(QStringLiteral("status:") + parsed.text));
  Q_UNUSED(event);
}

QCoro::Task<void> VpnState::_onTunnelEstablished() {
  QPointer<VpnState> self(this);
  machine_.connected();
  connectedAt_ = now();
  _markAutoReconnectConnected();
  diagnostics_->onConnected();
  Json metrics{{"connect_time_ms", diagnostics_->connectTimeMs()}};
  co_await telemetry().logEvent(QStringLiteral("tunnel_established"), {.fields = _ctxFields(), .metrics = metrics});
  if (!self) co_return;
  spawn(telemetry().flushQueue(QStringLiteral("connected")));
  _schedulePostConnectSubscriptionRefresh();
  spawn(_readResolvedMode());
  spawn(_logDebugTail());
  if (activeMethod_ == QLatin1String("vless_reality")) spawn(_autoLatencyAfterConnect());
}

QCoro::Task<void> VpnState::_autoLatencyAfterConnect() {
  QPointer<VpnState> self(this);
  co_await sleep(timing_.autoLatencyDelay);
  if (!self || disposed_) co_return;
  if (statusCode_ != 2 || activeMethod_ != QLatin1String("vless_reality")) co_return;
  _log(QStringLiteral("auto-latency test after connect"));
  // The group test of the selector: one request gives every server's latency.
  co_await testAllLatencies();
}

QCoro::Task<void> VpnState::_readLastError(int attempt) {
  QPointer<VpnState> self(this);
  const int generation = userDisconnectGeneration_;
  co_await sleep(timing_.lastErrorDelay);
  if (!self || disposed_) co_return;
  if (attempt != currentConnectAttempt_ || statusCode_ == 2 || isSwitching_ || isConnecting_ || killSwitchBusy_)
    co_return;
  // The user disconnected meanwhile: their disconnect cleared the error, and it stays cleared.
  if (generation != userDisconnectGeneration_ || machine_.userStopped() || pendingDisconnect_) co_return;
  QString text;
  try {
    text = co_await backend_->getLastError();
  } catch (...) {
    const auto error = std::current_exception();
    if (!self) co_return;
    spawn(telemetry().captureException(error, QStringLiteral("vpn_last_error_read_failed"),
                                       {.fields = _ctxFields(), .message = describeError(error).text}));
    text.clear();
  }
  if (!self) co_return;
  if (text.isEmpty()) text = QString::fromUtf8(QT_TRANSLATE_NOOP("Kiv", "VPN stopped unexpectedly."));
  const QString reason = classifyDisconnectReason(text);
  errorMessage_ = QCoreApplication::translate("Kiv", tunnel::withoutErrorNumber(text).toUtf8().constData());
  Json fields{{"disconnect_reason", reason}};
  fields.update(_ctxFields());
  spawn(telemetry().logEvent(QStringLiteral("vpn_error_read"),
                             {.level = QStringLiteral("warning"), .message = text, .fields = fields}));
  notifyListeners();
}

QCoro::Task<void> VpnState::_readResolvedMode() {
  QPointer<VpnState> self(this);
  try {
    const QString mode = co_await backend_->getSharedDefault(QStringLiteral("resolved_mode"));
    if (!self) co_return;
    if (!mode.isEmpty()) {
      activeMethod_ = methodForMode(mode);
      diagnostics_->setMethod(activeMethod_);
    }
    const QString type = co_await backend_->getNetworkType();
    if (!self) co_return;
    networkType_ = type;
    diagnostics_->setNetworkType(type);
    co_await telemetry().updateContext(TelemetryContext{.method = activeMethod_, .networkType = networkType_});
    if (!self) co_return;
    notifyListeners();
  } catch (...) {
    if (self) _log(QStringLiteral("_readResolvedMode failed: ") + currentErrorText());
  }
}

QCoro::Task<void> VpnState::_logDebugTail() {
  QPointer<VpnState> self(this);
  co_await sleep(timing_.debugTailDelay);
  if (!self || disposed_) co_return;
  try {
    const QString log = co_await backend_->getDebugLog();
    if (!self) co_return;
    if (log.isEmpty()) co_return;
    QStringList lines = log.trimmed().split(QLatin1Char('\n'));
    if (lines.size() > 30) lines = lines.mid(lines.size() - 30);
    _log(QStringLiteral("NE debug tail:\n") + lines.join(QLatin1Char('\n')));
  } catch (...) {
  }
}

// ---------------------------------------------------------------------------------------------
// disconnect

void VpnState::_markUserDisconnectRequested() {
  machine_.userDisconnect();
  ++userDisconnectGeneration_;
  _cancelAutoReconnect(true);
}


QCoro::Task<void> VpnState::disconnect(bool requireNativeStop, bool userInitiated) {
  if (pendingDisconnect_) {
    if (userInitiated) _markUserDisconnectRequested();
    QPointer<VpnState> self(this);
    co_await waitFor(pendingDisconnect_);
    if (!self) co_return;
    if (requireNativeStop && statusCode_ != 0)
      throw notStoppedBeforeRestart(statusCode_);
    co_return;
  }
  co_await _runDisconnect(requireNativeStop, userInitiated);
}

QCoro::Task<void> VpnState::_runDisconnect(bool requireNativeStop, bool userInitiated) {
  QPointer<VpnState> self(this);
  const bool wasConnected = isConnected();
  _log(QStringLiteral("disconnect() — was connected=") + (wasConnected ? QStringLiteral("true") : QStringLiteral("false")));
  if (userInitiated) _markUserDisconnectRequested();
  else _cancelAutoReconnect(true);
  machine_.disconnecting(userInitiated ? tunnel::After::nothing : tunnel::After::reconnect);
  CompletionPtr pending = makeCompletion();
  pendingDisconnect_ = pending;
  errorMessage_.reset();
  cancelReason_.clear();
  if (bypassLiveApplyTimer_) bypassLiveApplyTimer_->stop();  // it belonged to the session that ends
  std::exception_ptr failure;
  co_await telemetry().logEvent(QStringLiteral("disconnect_requested"),
                                {.fields = Json{{"was_connected", wasConnected},
                                                {"server", selectedServerId_},
                                                {"method", activeMethod_},
                                                {"network_type", networkType_}}});
  if (!self) {
    pending->complete();
    co_return;
  }
  try {
    QElapsedTimer watch;
    watch.start();
    auto backend = backend_;
    const bool stopped = co_await backend->stopVPN();
    if (!self) throw KivError::state(QStringLiteral("disposed"));
    _log(QStringLiteral("disconnect: stopVPN returned ") + (stopped ? QStringLiteral("true") : QStringLiteral("false")) +
         QStringLiteral(" in ") + QString::number(watch.elapsed()) + QStringLiteral("ms"));
    if (!stopped && !requireNativeStop) {
      // The engine still runs: the screen keeps what the backend reports, with its reason.
      const QString reason = co_await _backendReason(QString::fromUtf8(QT_TRANSLATE_NOOP("Kiv", "The VPN could not be stopped. Try again.")));
      if (!self) throw KivError::state(QStringLiteral("disposed"));
      _log(QStringLiteral("disconnect: stop refused: ") + reason);
      spawn(telemetry().logEvent(QStringLiteral("disconnect_refused"),
                                 {.level = QStringLiteral("error"), .message = reason, .fields = _ctxFields()}));
      if (!isConnecting_) {
        co_await _reconcileFromBackend();
        if (!self) throw KivError::state(QStringLiteral("disposed"));
      }
      errorMessage_ = _shownBackendReason(reason);
      if (userInitiated) {
        machine_.stopRefused({*errorMessage_, protection_.phase == VpnProtectionPhase::blocked});
        _askGuardSoon();
      }
      notifyListeners();
    } else if (!stopped && requireNativeStop) {
      co_await telemetry().logEvent(QStringLiteral("disconnect_native_stop_failed"),
                                    {.level = QStringLiteral("error"),
                                     .message = QStringLiteral("Native stopVPN returned false before reconnect"),  // technical cause
                                     .fields = Json{{"server", selectedServerId_},
                                                    {"method", activeMethod_},
                                                    {"status_code", statusCode_},
                                                    {"network_type", networkType_}},
                                     .metrics = Json{{"wait_ms", watch.elapsed()}}});
      throw tunnel::ShownError(ErrorKind::State, QStringLiteral("Native VPN stop failed before reconnect"),  // technical cause
                               stopBeforeRestartText());
    }
    if (self && stopped && statusCode_ != 0) {
      // Wait for a code-0 event; the status listener keeps statusCode current meanwhile.
      auto stoppedSignal = makeCompletion();
      auto conn = connect(backend.get(), &VpnBackend::statusChanged, stoppedSignal.get(),
                          [stoppedSignal](const QVariantMap& event) {
                            const auto p = _parseStatusEvent(event);
                            if (p && p->code == 0) stoppedSignal->complete();
                          });
      co_await waitFor(stoppedSignal, timing_.disconnectConfirmLimit);
      QObject::disconnect(conn);
      // Let the status listener run for the event that ended the wait.
      co_await sleep(0ms);
    }
    if (!self) throw KivError::state(QStringLiteral("disposed"));
    if (stopped && statusCode_ != 0 && !isConnecting_) {
      // No event arrived in time: the backend's own answer decides.
      co_await _reconcileFromBackend();
      if (!self) throw KivError::state(QStringLiteral("disposed"));
    }
    if (stopped && statusCode_ != 0 && !isConnecting_) {
      _log(QStringLiteral("disconnect: VPN still statusCode=") + QString::number(statusCode_) + QStringLiteral(" after ") +
           QString::number(watch.elapsed()) + QStringLiteral("ms — forcing state"));  // technical cause
      spawn(telemetry().logEvent(QStringLiteral("disconnect_timeout"),
                                 {.level = QStringLiteral("warning"),
                                  .fields = Json{{"final_status_code", statusCode_},
                                                 {"server", selectedServerId_},
                                                 {"method", activeMethod_}},
                                  .metrics = Json{{"wait_ms", watch.elapsed()}}}));
      if (requireNativeStop)
        throw notStoppedBeforeRestart(statusCode_);
      errorMessage_ = QCoreApplication::translate("Kiv", "The VPN did not confirm that it stopped (%1).").arg(status_);
      notifyListeners();
    }
    if (stopped) connectedAt_.reset();
    spawn(telemetry().flushQueue(QStringLiteral("disconnect")));
  } catch (...) {
    failure = std::current_exception();
  }
  if (self && !failure && statusCode_ == 0 && machine_.phase() == tunnel::Phase::disconnecting)
    machine_.disconnected();
  if (failure && self) {
    const QString text = describeError(failure).text;
    machine_.failed({tunnel::shownText(failure), protection_.phase == VpnProtectionPhase::blocked});
    co_await telemetry().logEvent(QStringLiteral("disconnect_failed"),
                                  {.level = QStringLiteral("error"), .message = text, .fields = _ctxFields()});
    co_await telemetry().captureException(failure, QStringLiteral("disconnect_failed"), {.message = text});
    if (self) setError(tunnel::shownText(failure));
  }
  // State first: waiters resume inside complete(), and a disconnect one of them starts must find
  // none running.
  if (self) {
    if (pendingDisconnect_ == pending) pendingDisconnect_.reset();
    disconnectFollowedConnected_ = false;
  }
  pending->complete();
  if (failure && requireNativeStop) std::rethrow_exception(failure);
}

void VpnState::_askGuardSoon() {
  if (disposed_ || (guardAskTimer_ && guardAskTimer_->isActive())) return;
  if (guardAsksLeft_ <= 0) guardAsksLeft_ = 60;
  auto* timer = new QTimer(this);
  timer->setSingleShot(true);
  timer->setInterval(timing_.guardAskInterval);
  guardAskTimer_ = timer;
  QObject::connect(timer, &QTimer::timeout, this, [this, timer] {
    timer->deleteLater();
    --guardAsksLeft_;
    spawn(refreshProtection());
  });
  timer->start();
}

void VpnState::_carryOutOwedStop() {
  if (!machine_.stopOwed() || disposed_) return;
  if (statusCode_ == 0 && !isReasserting_) {
    machine_.disconnected();
    return;
  }
  if (_operationRunning() || operations_.busy()) return;
  _log(QStringLiteral("protection service answers — carrying out the user's disconnect"));
  machine_.disconnecting(tunnel::After::nothing);
  QPointer<VpnState> self(this);
  spawn(_serial([self]() -> QCoro::Task<void> {
    return [](QPointer<VpnState> s) -> QCoro::Task<void> {
      if (!s || s->disposed_ || !s->machine_.userStopped()) co_return;
      co_await s->disconnect();
    }(self);
  }));
}

// ---------------------------------------------------------------------------------------------
// refreshes

QCoro::Task<void> VpnState::refreshStatus() {
  QPointer<VpnState> self(this);
  try {
    const QString engineStatus = co_await backend_->getVPNStatus();
    if (!self) co_return;
    // A running operation owns the screen until it ends (and then reconciles itself).
    if (_operationRunning() || operations_.busy()) {
      co_await refreshProtection();
      co_return;
    }
    isReasserting_ = engineStatus == QLatin1String("Reasserting");
    status_ = _mapStatus(engineStatus);
    statusCode_ = _statusToCode(engineStatus);
    co_await refreshProtection();
    if (!self) co_return;
    notifyListeners();
  } catch (...) {
    if (self) setError(currentErrorText());
  }
}

QCoro::Task<void> VpnState::refreshProtection() {
  if (killSwitchBusy_ || protectionRefreshRunning_ || disposed_) co_return;
  QPointer<VpnState> self(this);
  protectionRefreshRunning_ = true;
  const int generation = protectionGeneration_;
  std::exception_ptr failure;
  const VpnProtectionPhase before = protection_.phase;
  try {
    // One guard query at a time: a query this refresh stops waiting for runs on, and later
    // refreshes wait for it instead of sending another.
    auto query = protectionQuery_;
    if (!query || query->done) {
      query = std::make_shared<detail::Race<VpnProtectionSnapshot>>();
      protectionQuery_ = query;
      detail::runInto<VpnProtectionSnapshot>(
          [](std::shared_ptr<VpnBackend> backend) -> QCoro::Task<VpnProtectionSnapshot> {
            co_return co_await backend->getProtectionState();
          }(backend_),
          query);
    }
    if (!query->done) co_await waitFor(query->signal, timing_.protectionLimit);
    if (!self) co_return;
    if (!query->done) throw KivError::timeout(timing_.protectionLimit, kFutureNotCompleted);
    if (query->error) std::rethrow_exception(query->error);
    const VpnProtectionSnapshot snapshot = *query->value;
    if (self && !disposed_ && generation == protectionGeneration_) {
      const bool changed = snapshot.phase != protection_.phase || snapshot.message != protection_.message;
      protection_ = snapshot;
      if (snapshot.phase == VpnProtectionPhase::blocked || snapshot.phase == VpnProtectionPhase::forwarding ||
          snapshot.phase == VpnProtectionPhase::off) {
        const bool guardOn = snapshot.phase != VpnProtectionPhase::off;
        if (guardOn != killSwitch_) {
          killSwitch_ = guardOn;
          // The guard did answer: a preference that cannot be saved does not unsettle its snapshot.
          try {
            prefs()->setBool(QStringLiteral("kill_switch"), killSwitch_);
          } catch (...) {
            const auto error = std::current_exception();
            _log(QStringLiteral("kill switch setting not saved: ") + describeError(error).text);
            spawn(telemetry().captureException(error, QStringLiteral("kill_switch_persist_failed")));
          }
        }
      }
      if (changed) notifyListeners();
      // An unconfirmed snapshot is no answer: the asking goes on until the guard says its state.
      if (snapshot.phase != VpnProtectionPhase::unconfirmed) guardAsksLeft_ = 0;
      else if (guardAsksLeft_ > 0) _askGuardSoon();
      _carryOutOwedStop();
      // The guard answers again after it was gone: a user who was connected is connected again
      // (a tunnel it left blocked is restarted through the protected start).
      if (before == VpnProtectionPhase::unconfirmed && snapshot.phase != VpnProtectionPhase::unconfirmed &&
          snapshot.phase != VpnProtectionPhase::requiresAction && machine_.wantsUp() && !isReasserting_ &&
          !machine_.reconnectArmed() && !_operationRunning() && !operations_.busy() && isActivated()) {
        if (statusCode_ == 0) {
          _log(QStringLiteral("protection service answers again — reconnecting"));
          spawn(telemetry().logEvent(QStringLiteral("guard_returned_reconnect"), {.fields = _ctxFields()}));
          spawn(connect(true));
        } else if (statusCode_ == 2 && snapshot.phase == VpnProtectionPhase::blocked) {
          _log(QStringLiteral("protection service answers again — restarting the blocked tunnel"));
          spawn(telemetry().logEvent(QStringLiteral("guard_returned_restart"), {.fields = _ctxFields()}));
          spawn(_serial([self]() -> QCoro::Task<void> {
            return [](QPointer<VpnState> s) -> QCoro::Task<void> {
              if (!s || s->statusCode_ != 2) co_return;
              co_await s->disconnect(false, /*userInitiated=*/false);
              if (!s || s->disposed_ || s->statusCode_ != 0) co_return;
              co_await s->connect(true);
            }(self);
          }));
        }
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && self) {
    if (!disposed_ && generation == protectionGeneration_) {
      protection_ = VpnProtectionSnapshot{};
      notifyListeners();
    }
    if (guardAsksLeft_ > 0) _askGuardSoon();
    co_await telemetry().captureException(failure, QStringLiteral("kill_switch_status_failed"));
  }
  if (self) protectionRefreshRunning_ = false;
}

// ---------------------------------------------------------------------------------------------
// one serial path for user operations, and reconciling from the backend

QCoro::Task<void> VpnState::_reconcileFromBackend() {
  if (disposed_ || isConnecting_) co_return;
  QPointer<VpnState> self(this);
  QString engineStatus;
  try {
    engineStatus = co_await withTimeLimit(statusKeepingBackend(backend_), timing_.nativeStatusQueryLimit);
  } catch (...) {
    if (self) _log(QStringLiteral("status reconcile failed: ") + currentErrorText());
    co_return;
  }
  if (!self || disposed_ || isConnecting_) co_return;
  const int code = _statusToCode(engineStatus);
  const bool reasserting = engineStatus == QLatin1String("Reasserting");
  if (code == statusCode_ && reasserting == isReasserting_) co_return;
  // An accepted start is ended by the engine's own exit report, not by a status read that may
  // predate the start.
  if (statusCode_ == 1 && code == 0) co_return;
  _log(QStringLiteral("reconcile: screen ") + status_ + QStringLiteral(", engine ") + engineStatus);
  co_await _onStatusEvent(QVariantMap{{QStringLiteral("status"), engineStatus}, {QStringLiteral("statusCode"), code}});
}

QCoro::Task<QString> VpnState::_backendReason(QString fallback) {
  QPointer<VpnState> self(this);
  QString reason;
  try {
    reason = co_await withTimeLimit(lastErrorKeepingBackend(backend_), timing_.nativeStatusQueryLimit);
  } catch (...) {
    reason.clear();
  }
  if (!self) co_return QString();
  co_return reason.trimmed().isEmpty() ? fallback : reason;
}

QString VpnState::_shownBackendReason(const QString& reason) const {
  const QString text = tunnel::withoutErrorNumber(reason);
  return tunnel::shownText(backend_->lastFailure(), QCoreApplication::translate("Kiv", text.toUtf8().constData()));
}

QCoro::Task<void> VpnState::_waitForConnectToEnd() {
  QPointer<VpnState> self(this);
  while (self && isConnecting_ && connectRunning_) {
    CompletionPtr running = connectRunning_;
    co_await waitFor(running);
  }
}

QCoro::Task<void> VpnState::_serial(std::function<QCoro::Task<void>()> operation) {
  QPointer<VpnState> self(this);
  co_await operations_.run<void>([self, operation]() -> QCoro::Task<void> {
    return [](QPointer<VpnState> s, std::function<QCoro::Task<void>()> op) -> QCoro::Task<void> {
      if (!s || s->disposed_) co_return;
      std::exception_ptr failure;
      try {
        co_await op();
      } catch (...) {
        failure = std::current_exception();
      }
      if (!s || s->disposed_) co_return;
      // Each operation ends showing what the backend reports.
      co_await s->_reconcileFromBackend();
      if (failure) std::rethrow_exception(failure);
    }(self, operation);
  });
}

// ---------------------------------------------------------------------------------------------
// reconciliation

bool VpnState::_nativeConfigLooksStale(const QString& configText) const {
  if (configText.isEmpty() || configText == QLatin1String("{}")) return false;
  const auto doc = parseJson(configText);
  if (!doc || !doc->is_object()) return true;
  const auto outbounds = doc->find("outbounds");
  if (outbounds == doc->end() || !outbounds->is_array()) return true;
  const std::string selected = toStd(selectedServerId_);
  for (const auto& ob : *outbounds) {
    if (!ob.is_object()) continue;
    const QString type = jsonString(ob, "type");
    if (type != QLatin1String("selector") && type != QLatin1String("urltest")) continue;
    const auto members = ob.find("outbounds");
    if (members == ob.end() || !members->is_array()) continue;
    bool contains = false;
    for (const auto& m : *members)
      if (m.is_string() && m.get<std::string>() == selected) contains = true;
    if (!contains) continue;
    const auto def = ob.find("default");
    if (def != ob.end() && def->is_string()) return def->get<std::string>() != selected;
    return true;
  }
  return false;
}

QCoro::Task<QString> VpnState::_readSharedDefaultLimited(QString key) {
  co_return co_await withTimeLimit(backend_->getSharedDefault(key), timing_.sharedDefaultReadLimit);
}

QCoro::Task<void> VpnState::_reconcileNativeRuntimeState(bool force) {
  if (statusCode_ == 1 || statusCode_ == 2 || isReasserting_ || machine_.reconnectArmed()) co_return;
  QPointer<VpnState> self(this);
  try {
    const QString storedMethod = co_await _readSharedDefaultLimited(QStringLiteral("bypass_method"));
    if (!self) co_return;
    const QString storedServer = co_await _readSharedDefaultLimited(QStringLiteral("selected_server"));
    if (!self) co_return;
    const QString storedConfig = co_await _readSharedDefaultLimited(QStringLiteral("singbox_config"));
    if (!self) co_return;
    bool stale = force || (!storedMethod.isEmpty() && storedMethod != bypassMethod_) ||
                 (!storedServer.isEmpty() && storedServer != selectedServerId_) || _nativeConfigLooksStale(storedConfig);
    if (!stale) {
      for (const char* key : {"vk_turn_link", "vk_turn_exit_addr", "vk_turn_wg_server_pubkey",
                              "vk_turn_wg_client_privkey", "vk_turn_wg_client_ip"}) {
        const QString v = co_await _readSharedDefaultLimited(QString::fromLatin1(key));
        if (!self) co_return;
        if (!v.isEmpty()) {
          stale = true;
          break;
        }
      }
    }
    if (!stale) co_return;
    _log(QStringLiteral("clearing stale native runtime payloads — server=") + selectedServerId_ +
         QStringLiteral(" method=") + bypassMethod_);
    const bool cleared = co_await backend_->clearRuntimeState();
    if (!self) co_return;
    if (!cleared) throw KivError::plain(QStringLiteral("clearing the runtime state failed"));  // technical cause
    co_await _syncSharedDefaults();
  } catch (...) {
    const auto error = std::current_exception();
    if (!self) co_return;
    _log(QStringLiteral("native runtime reconciliation failed: ") + describeError(error).text);
    spawn(telemetry().captureException(error, QStringLiteral("native_reconciliation_failed")));
  }
}

}  // namespace kiv
