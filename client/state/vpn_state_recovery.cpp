// Timers of automatic recovery owned by the state object. Scheduling of reconnect attempts, the
// stall checks and the post-connect refresh build on these cancellation points.
#include "state/vpn_state.h"

namespace kiv {

void VpnState::_cancelAutoReconnect(bool resetAttempts) {
  if (autoReconnectTimer_) {
    autoReconnectTimer_->stop();
    autoReconnectTimer_->deleteLater();
  }
  if (autoReconnectStableTimer_) {
    autoReconnectStableTimer_->stop();
    autoReconnectStableTimer_->deleteLater();
  }
  autoReconnectPending_ = false;
  if (resetAttempts) autoReconnectAttempt_ = 0;
}

void VpnState::_cancelPostConnectRefresh() {
  if (postConnectRefreshTimer_) {
    postConnectRefreshTimer_->stop();
    postConnectRefreshTimer_->deleteLater();
  }
  postConnectRefreshStarted_ = false;
}

void VpnState::_scheduleAutoReconnect() {
  // Reconnecting needs the connect sequence; until it exists the drop is only reported.
  _log(QStringLiteral("auto-reconnect not scheduled: connect sequence unavailable"));
}

void VpnState::_markAutoReconnectConnected() {}

void VpnState::_schedulePostConnectRefresh() {}

void VpnState::_observeTrafficForStall(const QVariantMap&) {}

void VpnState::_observeLogForStreamFailure(const QVariantMap&) {}

QCoro::Task<void> VpnState::verifyTunnelOnResume() { co_return; }

}  // namespace kiv
