// The one test door into the state object's private members, shared by every test that needs it
// (two classes of this name in one binary would be two definitions of one class).
#pragma once

#include <QCoro/QCoroTask>
#include <optional>

#include "state/vpn_state.h"

namespace kiv {
class VpnStateTestAccess {
 public:
  static void setServers(VpnState& state, QList<Server> servers) {
    state.catalog_.setServers(std::move(servers));
    state.notifyListeners();
  }
  static void setLastStallRecoveryAt(VpnState& s, std::optional<QDateTime> at) { s.lastStallRecoveryAt_ = at; }
  static QCoro::Task<void> confirmStall(VpnState& s, QString trigger) { return s._confirmStallAndRecover(trigger); }
  static void scheduleAutoReconnect(VpnState& s) { s._scheduleAutoReconnect(); }
};
}  // namespace kiv
