// The state record read by item name (scenarios wait on these).
#include "state/vpn_state.h"

namespace kiv {

namespace {
QVariant timeValue(const std::optional<QDateTime>& t) {
  return t ? QVariant(t->toString(Qt::ISODateWithMs)) : QVariant::fromValue(nullptr);
}
QVariant optionalText(const std::optional<QString>& t) { return t ? QVariant(*t) : QVariant::fromValue(nullptr); }
}  // namespace

QStringList VpnState::itemNames() {
  return {"status", "statusCode", "uploadSpeed", "downloadSpeed", "selectedServerId", "servers", "killSwitch",
          "killSwitchBusy", "killSwitchQueue", "protection", "protectionPhase", "protectionGeneration",
          "protectionRefreshRunning", "ruBypass", "aiBypass", "bypassDomains", "adBlock", "debugLogging",
          "bypassMethod", "availableMethods", "isSwitching", "subscriptionUrl", "userName", "errorMessage",
          "latencies", "isActivating", "activationError", "initialized", "privacyAccepted", "selectorTag",
          "isConnecting", "pendingDisconnect", "networkType", "activeMethod", "connectAttempts",
          "currentConnectAttempt", "isReasserting", "connectedAt", "maxAutoReconnectAttempts", "stallSuspectedSince",
          "lastStallRecoveryAt", "stallCheckRunning", "stallRecoveryCount", "streamFailureThreshold",
          "streamFailureTimes", "postConnectRefreshTimer", "postConnectRefreshStarted", "autoReconnectAttempt",
          "autoReconnectTimer", "autoReconnectStableTimer", "autoReconnectPending", "userDisconnectRequested",
          "userDisconnectRequestedAt", "userDisconnectGeneration", "disconnectFollowedConnected",
          "lastTrafficNotifyAt", "liveTrafficDisplay", "disposed", "bypassLiveApplyTimer", "remoteAiBypassDomains",
          "settingsPushTimer", "settingsPushRunning", "settingsPushPending", "selectedServer", "isActivated"};
}

QVariant VpnState::item(const QString& name) const {
  const auto armed = [](const QPointer<QTimer>& t) { return t && t->isActive(); };
  if (name == QLatin1String("killSwitchQueue")) return killSwitchQueue_.busy();
  if (name == QLatin1String("protection"))
    return QVariantMap{{QStringLiteral("phase"), protectionPhase()}, {QStringLiteral("message"), protection_.message}};
  if (name == QLatin1String("protectionGeneration")) return protectionGeneration_;
  if (name == QLatin1String("protectionRefreshRunning")) return work_.runs(tunnel::Work::protectionRefresh);
  if (name == QLatin1String("errorMessage")) return optionalText(errorMessage_);
  if (name == QLatin1String("activationError")) return optionalText(activationError());
  if (name == QLatin1String("selectorTag")) return selectorTag();
  if (name == QLatin1String("pendingDisconnect")) return static_cast<bool>(pendingDisconnect_);
  if (name == QLatin1String("connectAttempts")) return connectAttempts_;
  if (name == QLatin1String("currentConnectAttempt")) return currentConnectAttempt_;
  if (name == QLatin1String("connectedAt")) return timeValue(connectedAt_);
  if (name == QLatin1String("maxAutoReconnectAttempts")) return machine_.maxAttempts();
  if (name == QLatin1String("stallSuspectedSince")) return timeValue(stallSuspectedSince_);
  if (name == QLatin1String("lastStallRecoveryAt")) return timeValue(lastStallRecoveryAt_);
  if (name == QLatin1String("stallCheckRunning")) return work_.runs(tunnel::Work::stallCheck);
  if (name == QLatin1String("stallRecoveryCount")) return stallRecoveryCount_;
  if (name == QLatin1String("streamFailureThreshold")) return streamFailureThreshold_;
  if (name == QLatin1String("streamFailureTimes")) {
    QStringList out;
    for (const auto& t : streamFailureTimes_) out << t.toString(Qt::ISODateWithMs);
    return out;
  }
  if (name == QLatin1String("postConnectRefreshTimer")) return armed(postConnectRefreshTimer_);
  if (name == QLatin1String("postConnectRefreshStarted")) return work_.runs(tunnel::Work::postConnectRefresh);
  if (name == QLatin1String("autoReconnectAttempt")) return machine_.attempt();
  if (name == QLatin1String("autoReconnectTimer")) return armed(autoReconnectTimer_);
  if (name == QLatin1String("autoReconnectStableTimer")) return armed(autoReconnectStableTimer_);
  if (name == QLatin1String("userDisconnectRequested")) return machine_.userStopped();
  if (name == QLatin1String("userDisconnectRequestedAt")) return QVariant(QString());
  if (name == QLatin1String("userDisconnectGeneration")) return userDisconnectGeneration_;
  if (name == QLatin1String("disconnectFollowedConnected")) return machine_.stopFromConnected();
  if (name == QLatin1String("lastTrafficNotifyAt")) return lastTrafficNotifyAt_.toString(Qt::ISODateWithMs);
  if (name == QLatin1String("disposed")) return disposed();
  if (name == QLatin1String("bypassLiveApplyTimer")) return armed(bypassLiveApplyTimer_);
  if (name == QLatin1String("remoteAiBypassDomains")) return remoteAiBypassDomains();
  if (name == QLatin1String("settingsPushTimer")) return armed(settingsPushTimer_);
  if (name == QLatin1String("settingsPushRunning")) return settings_.pushRunning();
  if (name == QLatin1String("settingsPushPending")) return settings_.pushPending();
  // A map, as before the property became a typed value: scenarios compare it as JSON.
  if (name == QLatin1String("selectedServer")) return selectedServer().toVariant();
  // Everything else is a property the screens bind to.
  if (!itemNames().contains(name)) return {};
  return property(name.toUtf8().constData());
}

}  // namespace kiv
