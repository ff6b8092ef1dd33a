#include "telemetry/disconnect_reason.h"

#include <QStringList>
#include <initializer_list>
#include <utility>

namespace kiv {

QString disconnectReasonName(DisconnectReason r) {
  switch (r) {
    case DisconnectReason::userInitiated: return QStringLiteral("userInitiated");
    case DisconnectReason::networkChange: return QStringLiteral("networkChange");
    case DisconnectReason::engineCrash: return QStringLiteral("engineCrash");
    case DisconnectReason::timeout: return QStringLiteral("timeout");
    case DisconnectReason::systemStopped: return QStringLiteral("systemStopped");
    case DisconnectReason::realityFailed: return QStringLiteral("realityFailed");
    case DisconnectReason::dpiDetected: return QStringLiteral("dpiDetected");
    case DisconnectReason::killSwitch: return QStringLiteral("killSwitch");
    case DisconnectReason::proxyDied: return QStringLiteral("proxyDied");
    case DisconnectReason::unknown: return QStringLiteral("unknown");
  }
  return QStringLiteral("unknown");
}

DisconnectReason classifyDisconnect(const QString& text) {
  const QString t = text.toLower();
  const auto any = [&](std::initializer_list<const char*> words) {
    for (const char* w : words)
      if (t.contains(QLatin1String(w))) return true;
    return false;
  };
  if (any({"userinitiated", "user initiated", "user disconnected", "authenticationcanceled", "authentication canceled"}))
    return DisconnectReason::userInitiated;
  if (any({"network", "interface"})) return DisconnectReason::networkChange;
  if (any({"internalerror", "internal error", "providerfailed", "provider failed", "crash", "fatal"}))
    return DisconnectReason::engineCrash;
  if (any({"connectionfailed", "system: connection failed"})) return DisconnectReason::timeout;
  if (any({"stopped by system", "sleep", "superceded", "idletimeout", "idle timeout", "appupdate", "app update",
           "providerdisabled", "provider disabled", "configurationdisabled", "configuration disabled",
           "configurationfailed", "configuration failed", "configurationremoved", "configuration removed",
           "userlogout", "user logout", "userswitch", "user switch"}))
    return DisconnectReason::systemStopped;
  if (any({"timeout", "deadline"})) return DisconnectReason::timeout;
  if (any({"reality", "verification failed"})) return DisconnectReason::realityFailed;
  if (any({"frozen", "dpi", "blocked"})) return DisconnectReason::dpiDetected;
  if (any({"kill switch", "killswitch"})) return DisconnectReason::killSwitch;
  if (t.contains(QLatin1String("proxy")) && t.contains(QLatin1String("dead"))) return DisconnectReason::proxyDied;
  if (t.contains(QLatin1String("turn")) && t.contains(QLatin1String("dead"))) return DisconnectReason::proxyDied;
  return DisconnectReason::unknown;
}

namespace {
QString orEmpty(const QString& v) { return v.trimmed().isEmpty() ? QStringLiteral("(empty)") : v; }
}  // namespace

QString disconnectReasonSummary(const QString& reasonName, const QString& lifecycle, const QString& method,
                                const QString& engineError, const QString& networkType, const QString& rawReason) {
  return QStringLiteral("VPN connection interrupted: ") + reasonName + QStringLiteral(" ne_error=") +
         orEmpty(engineError) + QStringLiteral(" raw=") + orEmpty(rawReason) + QStringLiteral(" method=") + method +
         QStringLiteral(" network=") + networkType + QStringLiteral(" lifecycle=") + lifecycle;
}

QString toSentryMessage(DisconnectReason reason, const QString& lifecycle, const QString& method,
                        const QString& engineError, const QString& networkType, const QString& rawReason) {
  return disconnectReasonSummary(disconnectReasonName(reason), lifecycle, method, engineError, networkType, rawReason);
}

QString classifyDisconnectReason(const QString& text) { return disconnectReasonName(classifyDisconnect(text)); }

}  // namespace kiv
