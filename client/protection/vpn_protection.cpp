#include "protection/vpn_protection.h"

namespace kiv {

QString phaseName(VpnProtectionPhase phase) {
  switch (phase) {
    case VpnProtectionPhase::unconfirmed: return QStringLiteral("unconfirmed");
    case VpnProtectionPhase::off: return QStringLiteral("off");
    case VpnProtectionPhase::blocked: return QStringLiteral("blocked");
    case VpnProtectionPhase::forwarding: return QStringLiteral("forwarding");
    case VpnProtectionPhase::requiresAction: return QStringLiteral("requiresAction");
  }
  return QStringLiteral("unconfirmed");
}

VpnProtectionSnapshot VpnProtectionSnapshot::fromMap(const QVariantMap& reply) {
  const auto isBool = [&](const char* k) { return reply.value(QLatin1String(k)).typeId() == QMetaType::Bool; };
  const auto flag = [&](const char* k) { return isBool(k) && reply.value(QLatin1String(k)).toBool(); };
  VpnProtectionSnapshot s;
  const QVariant message = reply.value(QStringLiteral("message"));
  s.message = message.typeId() == QMetaType::QString ? message.toString() : QString();
  if (flag("requiresAction")) {
    s.phase = VpnProtectionPhase::requiresAction;
  } else if (isBool("enabled") && !flag("enabled") && isBool("enforced") && !flag("enforced")) {
    s.phase = VpnProtectionPhase::off;
  } else if (flag("enabled") && flag("enforced") && isBool("blocked")) {
    s.phase = flag("blocked") ? VpnProtectionPhase::blocked : VpnProtectionPhase::forwarding;
  } else {
    s.phase = VpnProtectionPhase::unconfirmed;
  }
  return s;
}

}  // namespace kiv
