#pragma once

#include <QString>
#include <QVariantMap>

namespace kiv {

enum class VpnProtectionPhase { unconfirmed, off, blocked, forwarding, requiresAction };

QString phaseName(VpnProtectionPhase phase);

// The client's view of the guard.
struct VpnProtectionSnapshot {
  VpnProtectionPhase phase = VpnProtectionPhase::unconfirmed;
  QString message;

  bool operator==(const VpnProtectionSnapshot&) const = default;
  // Built from a guard reply map (see the protection plan).
  static VpnProtectionSnapshot fromMap(const QVariantMap& reply);
};

}  // namespace kiv
