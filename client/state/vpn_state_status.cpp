// Engine status events: what the screen shows of them, interruptions and what follows a tunnel up.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>

#include "core/telemetry.h"
#include "state/vpn_state.h"
#include "tunnel/user_text.h"

namespace kiv {

QString VpnStateRules::_eventString(const QVariantMap& event, const QString& key) {
  const QVariant v = event.value(key);
  if (v.typeId() != QMetaType::QString) return {};
  return v.toString();
}

int VpnStateRules::_statusToCode(const QString& s) {
  if (s == QLatin1String("Stopped") || s == QLatin1String("Disconnected") || s == QLatin1String("Invalid")) return 0;
  if (s == QLatin1String("Starting") || s == QLatin1String("Connecting") || s == QLatin1String("Reasserting")) return 1;
  if (s == QLatin1String("Started") || s == QLatin1String("Connected")) return 2;
  if (s == QLatin1String("Stopping") || s == QLatin1String("Disconnecting")) return 3;
  return 0;
}

QString VpnStateRules::_mapStatus(const QString& s) {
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

std::optional<VpnStateRules::ParsedStatus> VpnStateRules::_parseStatusEvent(const QVariantMap& event) {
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
      TelemetryContext{.selectedServer = selectedServerId(), .method = activeMethod_, .networkType = networkType_});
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
  const bool previousReasserting = isReasserting();
  machine_.setReasserting(parsed->reasserting);
  statusCode_ = parsed->code;
  status_ = _mapStatus(parsed->text);
  if (statusCode_ == 2 && !isReasserting()) errorMessage_.reset();
  // Log the transition and refresh the telemetry context.
  _log(QStringLiteral("status: ") + previousStatus + QStringLiteral(" → ") + status_ + QStringLiteral(" (") +
       QString::number(statusCode_) + QStringLiteral(") reasserting=") +  // technical cause
       (isReasserting() ? QStringLiteral("true") : QStringLiteral("false")) + QStringLiteral(" @ ") +
       now().toString(Qt::ISODateWithMs));
  co_await _updateTelemetryContext();
  if (!self || disposed()) co_return;
  notifyListeners();
  // Remember a disconnect that followed a connection (auto-reconnect may follow).
  if (previousCode == 2 && parsed->code == 3) machine_.engineStopping(true);
  // The engine stopped: read its last error, or schedule a reconnect unless the user asked.
  if (parsed->code == 0 && previousCode >= 1 && previousCode <= 3) {
    machine_.engineReportedStop();
    const bool eligible = previousCode == 2 || (previousCode == 3 && machine_.stopFromConnected());
    machine_.engineStopping(false);
    // The user's word decides: an internal stop or a crash after a refused stop is a drop.
    const bool userRequested = machine_.userStopped();
    const bool suppressed = userRequested || killSwitchBusy() || isSwitching();
    if (!suppressed) {
      spawn(_readLastError(currentConnectAttempt_));
    } else if (userRequested) {
      errorMessage_.reset();
      notifyListeners();
    }
    if (eligible && !suppressed && !isConnecting() &&
        machine_.engineDropped(isActivated()) == tunnel::Machine::Decision::reconnect)
      _scheduleAutoReconnect();
  }
  // An engine that never answered and could not be stopped yet (the guard did not confirm the
  // block): the user reads why; the backend stops it once the guard answers.
  if (const QVariant owed = event.value(QStringLiteral("stopOwed"));
      parsed->code == 0 && owed.typeId() == QMetaType::Bool && owed.toBool() && !machine_.userStopped()) {
    QString reason = _eventString(event, QStringLiteral("reason"));
    if (reason.isEmpty())
      reason = QString::fromUtf8(
          QT_TRANSLATE_NOOP("Kiv", "The VPN engine did not start. Try again; if this stays, send a report from Settings."));
    errorMessage_ = QCoreApplication::translate("Kiv", reason.toUtf8().constData());
    machine_.failed({*errorMessage_, protection_.phase == VpnProtectionPhase::blocked, reason});
    notifyListeners();
  }
  // A connection starts reasserting.
  if (previousCode == 2 && !previousReasserting && parsed->reasserting) {
    spawn(telemetry().logEvent(QStringLiteral("connection_reconnecting"), {.fields = _ctxFields()}));
  }
  // Report an interrupted connection.
  if (previousCode == 2 && (parsed->code != 2 || (!previousReasserting && parsed->reasserting))) {
    co_await _reportInterruption(event, *parsed, previousCode, previousReasserting);
    if (!self || disposed()) co_return;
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
    }(panel_, subscriptionUrl(), record->toJson(), self));
  }
  std::optional<qint64> totalSeconds;
  if (connectedAt_) totalSeconds = connectedAt_->secsTo(now());
  else if (record) totalSeconds = record->sessionDurationS;
  Json fields{{"disconnect_reason", reasonName},
              {"raw_reason", parsed.text},
              {"ne_error", engineError.isEmpty() ? QStringLiteral("(none)") : engineError},
              {"server", selectedServerId()},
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
  if (!self || disposed()) co_return;
  if (statusCode_ != 2 || activeMethod_ != QLatin1String("vless_reality")) co_return;
  _log(QStringLiteral("auto-latency test after connect"));
  // The group test of the selector: one request gives every server's latency.
  co_await testAllLatencies();
}

QCoro::Task<void> VpnState::_readLastError(int attempt) {
  QPointer<VpnState> self(this);
  const int generation = userDisconnectGeneration_;
  co_await sleep(timing_.lastErrorDelay);
  if (!self || disposed()) co_return;
  if (attempt != currentConnectAttempt_ || statusCode_ == 2 || isSwitching() || isConnecting() || killSwitchBusy())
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
  if (!self || disposed()) co_return;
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

}  // namespace kiv
