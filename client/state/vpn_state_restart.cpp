// Internal restarts: the tunnel stops and comes back with what changed (a routing setting, the
// bypass list), while the user's word stands; a word said meanwhile wins over the restart.
#include "state/vpn_state.h"

namespace kiv {

QCoro::Task<void> VpnState::_restartTunnel(quint64 word) {
  QPointer<VpnState> self(this);
  co_await _internalStop(tunnel::After::reconnect, /*requireNativeStop=*/false);
  if (!self || disposed()) co_return;
  co_await _waitForConnectToEnd();
  if (!self || disposed()) co_return;
  if (!machine_.mayRestart(word)) {
    _log(QStringLiteral("restart: the user's word changed meanwhile — not connecting again"));
    co_return;
  }
  // A stop that did not go through leaves the engine running, with its reason on screen.
  if (statusCode_ != 0) co_return;
  co_await connect();
}

}  // namespace kiv
