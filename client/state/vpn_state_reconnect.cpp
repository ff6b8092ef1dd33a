// The automatic reconnect after an unexpected drop: its back-off timer, the attempt it fires and
// the count that restarts once a tunnel stayed up.
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <cmath>
#include <limits>

#include "core/telemetry.h"
#include "state/vpn_state.h"
#include "tunnel/commands.h"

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
}  // namespace

// ---------------------------------------------------------------------------------------------
// auto-reconnect

void VpnState::_cancelAutoReconnect(bool resetAttempts) {
  releaseTimer(autoReconnectTimer_);
  releaseTimer(autoReconnectStableTimer_);
  machine_.disarm(resetAttempts);
}

void VpnState::_scheduleAutoReconnect() {
  const int maxAttempts = machine_.maxAttempts();
  const int attempts = machine_.attempt();
  // The error phase's back-off: 5 s × 2^n, or nothing once the attempts are used up.
  const auto next = machine_.nextAttempt(timing_.autoReconnectBaseDelay);
  if (!next) {
    _log(QStringLiteral("auto-reconnect exhausted after ") + QString::number(attempts) + QStringLiteral(" attempts"));
    machine_.disarm(true);
    Json fields{{"attempt", attempts}, {"max_attempts", maxAttempts}};
    fields.update(_ctxFields());
    spawn(telemetry().captureMessage(
        QStringLiteral("Auto-reconnect exhausted after ") + QString::number(attempts) + QStringLiteral(" attempts"),  // technical cause
        QStringLiteral("connection_auto_reconnect_exhausted"), fields, QStringLiteral("error"), Json::object()));
    notifyListeners();
    return;
  }
  const auto delay = *next;
  const int generation = userDisconnectGeneration_;
  const int attempt = machine_.attempt();
  _log(QStringLiteral("auto-reconnect attempt ") + QString::number(attempt) + QLatin1Char('/') +
       QString::number(maxAttempts) + QStringLiteral(" in ") + QString::number(delay.count()) + QStringLiteral("ms"));
  Json fields{{"attempt", attempt}, {"max_attempts", maxAttempts}, {"delay_ms", delay.count()}};
  fields.update(_ctxFields());
  spawn(telemetry().logEvent(QStringLiteral("connection_auto_reconnect"), {.fields = fields}));

  releaseTimer(autoReconnectTimer_);
  machine_.arm();
  notifyListeners();
  QTimer* timer = startOneShot(this, delay);
  autoReconnectTimer_ = timer;
  QObject::connect(timer, &QTimer::timeout, this, [this, timer, attempt, generation] {
    if (autoReconnectTimer_ == timer) autoReconnectTimer_ = nullptr;
    timer->deleteLater();
    spawn(_fireAutoReconnect(attempt, generation));
  });
  timer->start();
}

QCoro::Task<void> VpnState::_fireAutoReconnect(int attempt, int generation) {
  machine_.disarm(false);
  notifyListeners();
  // The timer is the machine's command like any other: where it does not fire, the log says why.
  if (disposed() || isConnecting() || statusCode_ != 0 || !isActivated()) {
    const tunnel::Decision d = tunnel::decide(machine_, tunnel::Command::reconnectTimer);
    if (!disposed())
      _log(QStringLiteral("auto-reconnect not fired in ") + tunnel::stateName(machine_) + QStringLiteral(": ") +
           (d.verdict == tunnel::Verdict::refuse ? QString::fromUtf8(d.happens)
                                                 : QStringLiteral("the engine is up or starting, or the app is not activated")));  // not shown
    co_return;
  }
  if (generation != userDisconnectGeneration_) {
    _log(QStringLiteral("auto-reconnect canceled by user disconnect"));
    co_return;
  }
  _log(QStringLiteral("auto-reconnect firing — attempt ") + QString::number(attempt));
  co_await connect(true);
}

void VpnState::_markAutoReconnectConnected() {
  releaseTimer(autoReconnectTimer_);
  releaseTimer(autoReconnectStableTimer_);
  machine_.disarm(false);
  if (machine_.attempt() == 0) return;
  QTimer* timer = startOneShot(this, timing_.autoReconnectStablePeriod);
  autoReconnectStableTimer_ = timer;
  QObject::connect(timer, &QTimer::timeout, this, [this, timer] {
    if (isConnected()) {
      _log(QStringLiteral("auto-reconnect stable — resetting attempt counter"));
      machine_.resetAttempts();
    }
    if (autoReconnectStableTimer_ == timer) autoReconnectStableTimer_ = nullptr;
    timer->deleteLater();
  });
  timer->start();
}

}  // namespace kiv
