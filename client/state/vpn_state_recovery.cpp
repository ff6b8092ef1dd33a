// Automatic recovery: detecting a stalled
// tunnel from traffic and engine output, confirming it with a probe and restarting the tunnel,
// the check on returning to the foreground, and the one subscription refresh per connected period.
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <cmath>
#include <limits>

#include "core/telemetry.h"
#include "engines/egress_probe.h"
#include "state/vpn_state.h"

namespace kiv {

namespace {

// Stops and releases a timer slot at once (a stopped timer never fires).
void releaseTimer(QPointer<QTimer>& slot) {
  if (QTimer* t = slot.data()) {
    t->stop();
    t->disconnect();
    t->deleteLater();
  }
  slot = nullptr;
}

QTimer* startOneShot(QObject* owner, std::chrono::milliseconds delay) {
  auto* timer = new QTimer(owner);
  timer->setSingleShot(true);
  timer->setInterval(delay);
  return timer;
}

qint64 msSince(const QDateTime& then, const QDateTime& now) { return then.msecsTo(now); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// stall observers

std::optional<qint64> VpnStateRules::_parseSpeedBytesPerSecond(const QVariant& value) {
  // Rounds half away from zero; nothing for values outside the 64-bit range (or not finite).
  const auto whole = [](double v) -> std::optional<qint64> {
    if (!std::isfinite(v) || std::fabs(v) >= 9.2e18) return std::nullopt;
    return static_cast<qint64>(std::llround(v));
  };
  if (!value.isValid() || value.isNull()) return std::nullopt;
  switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
      return value.toLongLong();
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UShort: {
      const qulonglong u = value.toULongLong();
      if (u > static_cast<qulonglong>(std::numeric_limits<qint64>::max())) return std::nullopt;
      return static_cast<qint64>(u);
    }
    case QMetaType::Double:
    case QMetaType::Float:
      return whole(value.toDouble());
    default:
      break;
  }
  const QString text = value.toString().trimmed();
  if (text.isEmpty()) return std::nullopt;
  static const QRegularExpression pattern(QStringLiteral("^([0-9]+(?:[.,][0-9]+)?)\\s*([kmgt]?i?b)?(?:/s)?$"),
                                          QRegularExpression::CaseInsensitiveOption);
  const auto match = pattern.match(text);
  if (!match.hasMatch()) return std::nullopt;
  bool ok = false;
  const double number = match.captured(1).replace(QLatin1Char(','), QLatin1Char('.')).toDouble(&ok);
  if (!ok || !std::isfinite(number)) return std::nullopt;
  const QString unit = match.captured(2).isEmpty() ? QStringLiteral("b") : match.captured(2).toLower();
  double multiplier = 1;
  switch (unit.at(0).unicode()) {
    case 'k': multiplier = 1024.0; break;
    case 'm': multiplier = 1048576.0; break;
    case 'g': multiplier = 1073741824.0; break;
    case 't': multiplier = 1099511627776.0; break;
    default: break;
  }
  return whole(number * multiplier);
}

bool VpnStateRules::_isStreamOpenFailure(const QString& text) {
  if (!text.contains(QLatin1String("open connection to"))) return false;  // technical cause
  for (const char* cause : {"EOF", "connection reset by peer", "i/o timeout", "connection refused", "no route to host"})
    if (text.contains(QLatin1String(cause))) return true;
  return false;
}

void VpnState::_observeTrafficForStall(const QVariantMap& update) {
  if (!isConnected() || isConnecting() || isSwitching()) {
    stallSuspectedSince_.reset();
    return;
  }
  const auto speed = [&](const char* raw, const char* formatted) {
    const QString key = QString::fromLatin1(raw);
    return _parseSpeedBytesPerSecond(update.contains(key) ? update.value(key) : update.value(QLatin1String(formatted)));
  };
  const auto up = speed("uplinkSpeed", "formattedUplinkSpeed");
  const auto down = speed("downlinkSpeed", "formattedDownlinkSpeed");
  if (!up || !down) return;
  const QDateTime t = now();
  if (connectedAt_ && msSince(*connectedAt_, t) < timing_.stallGracePeriod.count()) {
    stallSuspectedSince_.reset();
    return;
  }
  if (*up <= 0 || *down > 0) {
    stallSuspectedSince_.reset();  // idle or healthy
    return;
  }
  if (!stallSuspectedSince_) stallSuspectedSince_ = t;
  if (msSince(*stallSuspectedSince_, t) >= timing_.stallUploadOnlyPeriod.count())
    spawn(_confirmStallAndRecover(QStringLiteral("traffic_counters")));
}

void VpnState::_observeEngineLogForStall(const QVariantMap& line) {
  if (!isConnected() || isConnecting() || isSwitching()) {
    streamFailureTimes_.clear();
    return;
  }
  QVariant message = line.value(QStringLiteral("message"));
  if (!message.isValid() || message.isNull()) {
    const QVariant fields = line.value(QStringLiteral("fields"));
    if (fields.typeId() == QMetaType::QVariantMap) message = fields.toMap().value(QStringLiteral("message"));
  }
  if (!message.isValid() || message.isNull()) return;
  if (!_isStreamOpenFailure(message.toString())) return;
  const QDateTime t = now();
  if (connectedAt_ && msSince(*connectedAt_, t) < timing_.stallGracePeriod.count()) {
    streamFailureTimes_.clear();
    return;
  }
  streamFailureTimes_.append(t);
  streamFailureTimes_.removeIf(
      [&](const QDateTime& at) { return msSince(at, t) > timing_.streamFailureWindow.count(); });
  if (streamFailureTimes_.size() < streamFailureThreshold_) return;
  streamFailureTimes_.clear();
  spawn(_confirmStallAndRecover(QStringLiteral("stream_errors")));
}

// ---------------------------------------------------------------------------------------------
// stall confirmation and recovery

std::chrono::milliseconds VpnState::_defaultStallRecoveryDelay() const {
  const qint64 jitter = timing_.stallRecoveryDelayJitter.count();
  const qint64 extra = jitter > 0 ? static_cast<qint64>(QRandomGenerator::global()->bounded(static_cast<quint64>(jitter))) : 0;
  return timing_.stallRecoveryDelayBase + std::chrono::milliseconds(extra);
}

QCoro::Task<void> VpnState::_probePhysicalReconnectEgress() {
  EgressProbeRequest request;
  request.url = deps_.egressProbeUrl;
  request.trust = deps_.egressProbeTrustSource ? deps_.egressProbeTrustSource() : deps_.egressProbeTrust;
  request.connectTimeout = timing_.probeConnectTimeout;
  request.requestTimeout = timing_.probeRequestTimeout;
  request.responseTimeout = timing_.probeResponseTimeout;
  co_await probeEgress(std::move(request));
}

QCoro::Task<void> VpnState::_confirmStallAndRecover(QString trigger) {
  if (work_.runs(tunnel::Work::stallCheck) || !isConnected() || isConnecting() || isSwitching() || pendingDisconnect_) co_return;
  if (lastStallRecoveryAt_ && msSince(*lastStallRecoveryAt_, now()) < timing_.stallRecoverySpacing.count()) co_return;

  QPointer<VpnState> self(this);
  work_.begin(tunnel::Work::stallCheck);
  // Cleared on every way out, also when a step fails unexpectedly or the object goes away.
  struct ClearRunning {
    QPointer<VpnState> state;
    ~ClearRunning() {
      if (state) state->work_.end(tunnel::Work::stallCheck);
    }
  } clearRunning{self};

  const qint64 suspectedMs = stallSuspectedSince_ ? std::max<qint64>(msSince(*stallSuspectedSince_, now()), 0) : 0;
  const QString method = bypassMethod();
  const QString server = selectedServerId();
  const int generation = userDisconnectGeneration_;
  const Json fields{{"trigger", trigger}, {"server", selectedServerId()}, {"method", activeMethod_}, {"network_type", networkType_}};
  const Json suspectedMetrics{{"suspected_for_ms", suspectedMs}};

  _log(QStringLiteral("in-tunnel stall suspected after ") + QString::number(suspectedMs) +
       QStringLiteral("ms of upload-only traffic; probing egress"));  // technical cause
  co_await telemetry().logEvent(QStringLiteral("tunnel_stall_suspected"),
                                {.level = QStringLiteral("warning"), .fields = fields, .metrics = suspectedMetrics});
  if (!self || disposed()) co_return;

  std::exception_ptr probeError;
  try {
    co_await _probePhysicalReconnectEgress();
  } catch (...) {
    probeError = std::current_exception();
  }
  if (!self || disposed()) co_return;

  if (!probeError) {
    stallSuspectedSince_.reset();
    _log(QStringLiteral("stall probe succeeded — tunnel is alive, no recovery needed"));
    co_await telemetry().logEvent(QStringLiteral("tunnel_stall_false_positive"),
                                  {.fields = fields, .metrics = suspectedMetrics});
    co_return;
  }

  const QString cause = describeError(probeError).text;
  _log(QStringLiteral("stall probe failed: ") + cause);
  Json confirmed = fields;
  confirmed["cause"] = cause;
  co_await telemetry().logEvent(QStringLiteral("tunnel_stall_confirmed"),
                                {.level = QStringLiteral("error"), .fields = confirmed, .metrics = suspectedMetrics});
  if (!self || disposed()) co_return;
  co_await telemetry().captureException(probeError, QStringLiteral("tunnel_stall_confirmed"),
                                        {.fields = fields, .message = QStringLiteral("Tunnel alive but egress dead")});  // technical cause
  if (!self || disposed()) co_return;

  if (userDisconnectGeneration_ != generation) {
    _log(QStringLiteral("stall recovery canceled by user disconnect"));
    co_return;
  }

  const auto delay = _defaultStallRecoveryDelay();
  lastStallRecoveryAt_ = now();
  ++stallRecoveryCount_;
  co_await telemetry().logEvent(
      QStringLiteral("tunnel_stall_recovery_started"),
      {.level = QStringLiteral("warning"),
       .fields = fields,
       .metrics = Json{{"recovery_count", stallRecoveryCount_}, {"delay_ms", delay.count()}}});
  if (!self || disposed()) co_return;
  co_await sleep(delay);
  if (!self || disposed()) co_return;

  if (userDisconnectGeneration_ != generation || bypassMethod() != method || selectedServerId() != server) {
    _log(QStringLiteral("stall recovery canceled: selection or user intent changed"));
    co_return;
  }
  if (!isConnected()) {
    _log(QStringLiteral("stall recovery unnecessary: tunnel already down"));
    co_return;
  }

  // Restart. While isSwitching is set the stop it causes is not treated as a drop.
  work_.begin(tunnel::Work::switching);
  notifyListeners();
  QElapsedTimer watch;
  watch.start();
  std::exception_ptr failure;
  try {
    co_await disconnect(/*requireNativeStop=*/true, /*userInitiated=*/false);
    if (!self) co_return;
    if (userDisconnectGeneration_ != generation) {
      _log(QStringLiteral("stall recovery canceled by user disconnect"));
    } else {
      co_await connect(/*autoReconnect=*/true);
      if (!self) co_return;
      if (statusCode_ == 0 && hasError()) throw _shownFailure();
      _log(QStringLiteral("stall recovery completed in ") + QString::number(watch.elapsed()) + QStringLiteral("ms"));
      co_await telemetry().logEvent(QStringLiteral("tunnel_stall_recovery_completed"),
                                    {.fields = fields, .metrics = Json{{"duration_ms", watch.elapsed()}}});
      if (!self) co_return;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (failure) {
    const QString text = describeError(failure).text;
    _log(QStringLiteral("stall recovery failed: ") + text);
    Json failed = fields;
    failed["cause"] = text;
    co_await telemetry().logEvent(QStringLiteral("tunnel_stall_recovery_failed"),
                                  {.level = QStringLiteral("error"),
                                   .fields = failed,
                                   .metrics = Json{{"duration_ms", watch.elapsed()}}});
    if (!self) co_return;
    co_await telemetry().captureException(failure, QStringLiteral("tunnel_stall_recovery_failed"), {.fields = fields});
    if (!self) co_return;
  }
  work_.end(tunnel::Work::switching);
  stallSuspectedSince_.reset();
  notifyListeners();
}

QCoro::Task<void> VpnState::verifyTunnelOnResume() {
  if (!isConnected() || isConnecting() || isSwitching()) co_return;
  if (connectedAt_ && msSince(*connectedAt_, now()) < timing_.stallGracePeriod.count()) co_return;
  co_await _confirmStallAndRecover(QStringLiteral("app_resume"));
}

// ---------------------------------------------------------------------------------------------
// post-connect subscription refresh

void VpnState::_schedulePostConnectSubscriptionRefresh() {
  if (work_.runs(tunnel::Work::postConnectRefresh) || !isActivated()) return;
  releaseTimer(postConnectRefreshTimer_);
  QTimer* timer = startOneShot(this, timing_.postConnectRefreshDelay);
  postConnectRefreshTimer_ = timer;
  QObject::connect(timer, &QTimer::timeout, this, [this, timer] {
    if (postConnectRefreshTimer_ == timer) postConnectRefreshTimer_ = nullptr;
    timer->deleteLater();
    spawn(_refreshSubscriptionThroughTunnel());
  });
  timer->start();
}

QCoro::Task<void> VpnState::_refreshSubscriptionThroughTunnel() {
  if (work_.runs(tunnel::Work::postConnectRefresh) || !isActivated() || !isConnected() || disposed()) co_return;
  QPointer<VpnState> self(this);
  work_.begin(tunnel::Work::postConnectRefresh);
  QElapsedTimer watch;
  watch.start();
  std::exception_ptr failure;
  try {
    auto panel = panel_;
    const Json document = co_await panel->fetchConfig(subscriptionUrl());
    if (!self) co_return;
    const bool cached = document.is_object() && document.contains("_warning");
    _log(QStringLiteral("post-connect subscription refresh ") + (cached ? QStringLiteral("still cached") : QStringLiteral("live")) +
         QStringLiteral(" in ") + QString::number(watch.elapsed()) + QStringLiteral("ms"));
    co_await telemetry().logEvent(QStringLiteral("subscription_refresh_after_connect"),
                                  {.level = cached ? QStringLiteral("warning") : QStringLiteral("info"),
                                   .fields = Json{{"outcome", cached ? "cached" : "live"},
                                                  {"method", activeMethod_},
                                                  {"network_type", networkType_}},
                                   .metrics = Json{{"duration_ms", watch.elapsed()}}});
    if (!self || disposed()) co_return;
    // The document itself is not applied to the running tunnel; only the offered methods follow it.
    if (!cached) co_await _refreshAvailableMethodsFromSubscription();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure || !self) co_return;
  const QString text = describeError(failure).text;
  _log(QStringLiteral("post-connect subscription refresh failed: ") + text);
  co_await telemetry().logEvent(
      QStringLiteral("subscription_refresh_after_connect_failed"),
      {.level = QStringLiteral("error"),
       .fields = Json{{"cause", text}, {"method", activeMethod_}, {"network_type", networkType_}},
       .metrics = Json{{"duration_ms", watch.elapsed()}}});
  if (!self) co_return;
  co_await telemetry().captureException(failure, QStringLiteral("subscription_refresh_after_connect_failed"),
                                        {.message = text});
}

void VpnState::_cancelPostConnectSubscriptionRefresh() {
  releaseTimer(postConnectRefreshTimer_);
  work_.end(tunnel::Work::postConnectRefresh);
}

}  // namespace kiv
