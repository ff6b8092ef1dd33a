#pragma once

#include <QString>

namespace kiv {

enum class DisconnectReason {
  userInitiated,
  networkChange,
  engineCrash,
  timeout,
  systemStopped,
  realityFailed,
  dpiDetected,
  killSwitch,
  proxyDied,
  unknown,
};

QString disconnectReasonName(DisconnectReason reason);
// The first rule whose substring occurs in the lower-cased text decides.
DisconnectReason classifyDisconnect(const QString& text);
// The one-line summary recorded for an interruption the user did not ask for.
QString toSentryMessage(DisconnectReason reason, const QString& lifecycle, const QString& method,
                        const QString& engineError, const QString& networkType, const QString& rawReason);

// Name-based forms used by the status handling.
QString classifyDisconnectReason(const QString& text);
QString disconnectReasonSummary(const QString& reasonName, const QString& lifecycle, const QString& method,
                                const QString& engineError, const QString& networkType, const QString& rawReason);

}  // namespace kiv
