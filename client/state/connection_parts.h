#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <map>
#include <optional>

#include <QDateTime>
#include <QPointer>
#include <QTimer>

#include "core/async.h"
#include "core/log.h"
#include "models/server.h"
#include "models/server_list_model.h"
#include "protection/vpn_protection.h"
#include "state/enrollment.h"
#include "state/server_catalog.h"
#include "state/user_settings.h"
#include "state/vpn_state_deps.h"
#include "state/vpn_state_rules.h"
#include "tunnel/running_work.h"
#include "tunnel/tunnel_machine.h"

// What each of the state object's change signals announces: the state object compares the values
// it last announced with the current ones and emits only the groups that changed.
namespace kiv::announced {

struct Connection {
  QString status;
  int statusCode;
  bool isReasserting, isConnecting, isSwitching, autoReconnectPending, killSwitchBusy, initialized;
  QString protectionPhase, protectionMessage;
  std::optional<QString> errorMessage;
  ConnectButtonView button;
  bool operator==(const Connection&) const = default;
};
struct Catalog {
  QList<Server> servers;
  QString selectedServerId;
  std::map<QString, int> latencies;
  bool operator==(const Catalog&) const = default;
};
struct Settings {
  bool killSwitch, ruBypass, aiBypass, adBlock, debugLogging, isActivating, privacyAccepted;
  QStringList bypassDomains, availableMethods;
  QString bypassMethod, subscriptionUrl, userName;
  std::optional<QString> activationError;
  QStringList managedSettings, policyProblems, managedBypassDomains;
  bool hideReset;
  bool operator==(const Settings&) const = default;
};
struct Session {
  QString uploadSpeed, downloadSpeed, networkType, activeMethod;
  bool liveTrafficDisplay;
  bool operator==(const Session&) const = default;
};

}  // namespace kiv::announced

namespace kiv {

// What the state object holds: its collaborators, the parts its values are computed from (the
// catalog, the settings, the enrollment, the connection's machine and running work), timers and
// the values last announced. The state object's operations read and change them.
class VpnStateParts {
 public:
  // ---- getters of the state object's properties and of its parts ----
  const QString& status() const { return status_; }
  int statusCode() const { return statusCode_; }
  const QString& uploadSpeed() const { return uploadSpeed_; }
  const QString& downloadSpeed() const { return downloadSpeed_; }
  const QString& selectedServerId() const { return catalog_.selectedId(); }
  Server selectedServer() const { return catalog_.selected(); }
  QList<Server> selectableServersForCurrentMethod() const { return catalog_.servers(); }
  const QList<Server>& servers() const { return catalog_.servers(); }
  bool killSwitch() const { return settings_.killSwitch(); }
  bool killSwitchBusy() const { return work_.runs(tunnel::Work::killSwitchChange); }
  const VpnProtectionSnapshot& protection() const { return protection_; }
  QString protectionPhase() const { return phaseName(protection_.phase); }
  QString protectionMessage() const { return protection_.message; }
  bool ruBypass() const { return settings_.ruBypass(); }
  bool aiBypass() const { return settings_.aiBypass(); }
  const QStringList& bypassDomains() const { return settings_.bypassDomains(); }
  bool adBlock() const { return settings_.adBlock(); }
  bool debugLogging() const { return settings_.debugLogging(); }
  const QString& bypassMethod() const { return settings_.bypassMethod(); }
  // The subscription's methods, within those the managed policy allows.
  QStringList availableMethods() const { return settings_.availableMethods(); }
  bool isSwitching() const { return work_.runs(tunnel::Work::switching); }
  const QString& subscriptionUrl() const { return enrollment_.subscriptionUrl(); }
  const QString& userName() const { return enrollment_.userName(); }
  const std::optional<QString>& errorMessage() const { return errorMessage_; }
  QString errorMessageText() const { return errorMessage_.value_or(QString()); }
  bool hasError() const { return errorMessage_.has_value() && !errorMessage_->isEmpty(); }
  const std::map<QString, int>& latencies() const { return catalog_.latencies(); }
  // The catalog for list views, kept in step on every notification.
  ServerListModel* serverModel() const { return serverModel_; }
  bool isActivating() const { return enrollment_.isActivating(); }
  const std::optional<QString>& activationError() const { return enrollment_.activationError(); }
  QString activationErrorText() const { return activationError().value_or(QString()); }
  bool initialized() const { return enrollment_.initialized(); }
  bool privacyAccepted() const { return enrollment_.privacyAccepted(); }
  const QString& selectorTag() const { return catalog_.selectorTag(); }
  bool isConnecting() const { return work_.runs(tunnel::Work::connect); }
  const QString& networkType() const { return networkType_; }
  const QString& activeMethod() const { return activeMethod_; }
  bool isReasserting() const { return machine_.reasserting(); }
  const ManagedPolicy& policy() const { return settings_.policy(); }
  QStringList managedSettings() const { return policy().locked; }
  QStringList policyProblems() const { return policy().problems; }
  bool hideReset() const { return settings_.hideReset(); }
  // The policy's bypass domains: listed, never removable.
  const QStringList& managedBypassDomains() const { return settings_.policyDomains(); }
  // "Organisation policy: " and the problems, or empty.
  QString policyProblemsText() const { return settings_.policyProblemsText(); }
  bool killSwitchManaged() const { return settings_.isLocked(QStringLiteral("kill_switch")); }
  bool ruBypassManaged() const { return settings_.isLocked(QStringLiteral("ru_bypass")); }
  bool aiBypassManaged() const { return settings_.isLocked(QStringLiteral("ai_bypass")); }
  bool adBlockManaged() const { return settings_.isLocked(QStringLiteral("ad_block")); }
  bool bypassDomainsManaged() const { return settings_.isLocked(QStringLiteral("bypass_domains")); }
  bool methodManaged() const { return settings_.isLocked(QStringLiteral("method")); }
  bool autoReconnectPending() const { return machine_.reconnectArmed(); }
  bool liveTrafficDisplay() const { return trafficDisplay_ == TrafficDisplay::live; }
  bool disposed() const { return life_ == Life::disposed; }
  const QStringList& remoteAiBypassDomains() const { return enrollment_.remoteAiBypassDomains(); }
  std::optional<QDateTime> connectedAt() const { return connectedAt_; }
  int autoReconnectAttempt() const { return machine_.attempt(); }
  int maxAutoReconnectAttempts() const { return machine_.maxAttempts(); }
  bool stallCheckRunning() const { return work_.runs(tunnel::Work::stallCheck); }
  int stallRecoveryCount() const { return stallRecoveryCount_; }
  std::optional<QDateTime> stallSuspectedSince() const { return stallSuspectedSince_; }
  std::optional<QDateTime> lastStallRecoveryAt() const { return lastStallRecoveryAt_; }
  int connectAttempts() const { return connectAttempts_; }
  int currentConnectAttempt() const { return currentConnectAttempt_; }

  bool isActivated() const {
    return !subscriptionUrl().isEmpty() && subscriptionUrl() != deps_.defaultSubscriptionUrl;
  }
  // The parts the screens' values are computed from.
  const ServerCatalog& catalog() const { return catalog_; }
  const UserSettings& userSettings() const { return settings_; }
  const Enrollment& enrollment() const { return enrollment_; }
  // Connected means code 2 with the reasserting flag clear.
  bool isConnected() const { return statusCode_ == 2 && !isReasserting(); }

  VpnBackend& backend() const { return *backend_; }
  Diagnostics& diagnostics() const { return *diagnostics_; }
  PanelClient& subscriptionService() const { return *panel_; }
  // Shared handles for work that may outlive a screen (the diagnostics screen's test run).
  std::shared_ptr<Diagnostics> diagnosticsService() const { return diagnostics_; }
  std::shared_ptr<PanelClient> panelClient() const { return panel_; }

 protected:
  explicit VpnStateParts(VpnStateDeps deps)
      : deps_(std::move(deps)), backend_(deps_.backend), panel_(deps_.panel), diagnostics_(deps_.diagnostics) {}

  VpnStateDeps deps_;
  VpnStateTiming timing_;
  ComponentLog log_{QStringLiteral("VpnState"), QStringLiteral("vpn_state")};

  // ---- items, in declaration order ----
  QString status_ = QStringLiteral("Disconnected");
  int statusCode_ = 0;
  QString uploadSpeed_ = QStringLiteral("0 B/s");
  QString downloadSpeed_ = QStringLiteral("0 B/s");
  // The server catalog, the user's settings and the enrollment: each says when it changed.
  ServerCatalog catalog_;
  UserSettings settings_;
  Enrollment enrollment_{deps_.serviceBaseUrl};
  SerialChain killSwitchQueue_;
  SerialChain operations_;  // user operations that restart or change the tunnel, one after another
  VpnProtectionSnapshot protection_;
  int protectionGeneration_ = 0;
  // The guard query itself, which may outlive a refresh that stopped waiting for it.
  std::shared_ptr<detail::Race<VpnProtectionSnapshot>> protectionQuery_;
  std::optional<QString> errorMessage_;
  ServerListModel* serverModel_ = nullptr;  // child of this object
  CompletionPtr pendingDisconnect_;
  CompletionPtr connectRunning_;  // completes when the running connect sequence ends
  // The phase, the user's last word and the back-off.
  tunnel::Machine machine_;
  // Start-up, the stall check, the protection refresh and the post-connect refresh, each once.
  tunnel::RunningWork work_;
  QPointer<QTimer> guardAskTimer_;
  int guardAsksLeft_ = 0;  // asks until the guard answers (about a minute), then the watch alone
  // Set while an abandoned operation cancels its connect: the cancel keeps this as the error.
  QString cancelReason_;
  int methodSwitchGeneration_ = 0;
  std::optional<QString> keptMethod_;  // chosen while a switch ran: carried out after it
  QString networkType_ = QStringLiteral("unknown");
  QString activeMethod_ = QStringLiteral("vless_reality");
  int connectAttempts_ = 0;
  int currentConnectAttempt_ = 0;
  std::optional<QDateTime> connectedAt_;
  std::optional<QDateTime> stallSuspectedSince_;
  std::optional<QDateTime> lastStallRecoveryAt_;
  int stallRecoveryCount_ = 0;
  int streamFailureThreshold_ = 6;
  QList<QDateTime> streamFailureTimes_;
  QPointer<QTimer> postConnectRefreshTimer_;
  QPointer<QTimer> autoReconnectTimer_;
  QPointer<QTimer> autoReconnectStableTimer_;
  int userDisconnectGeneration_ = 0;
  std::shared_ptr<VpnBackend> backend_;
  std::shared_ptr<PanelClient> panel_;
  std::shared_ptr<Diagnostics> diagnostics_;
  QList<QMetaObject::Connection> subscriptions_;  // status, traffic, latency, log, deep link
  QMetaObject::Connection networkSubscription_;
  QDateTime lastTrafficNotifyAt_;
  // Whether the home screen shows live speeds (a screen's wish) and whether dispose() ran.
  enum class TrafficDisplay { totals, live } trafficDisplay_ = TrafficDisplay::totals;
  enum class Life { live, disposed } life_ = Life::live;
  QPointer<QTimer> bypassLiveApplyTimer_;
  QPointer<QTimer> settingsPushTimer_;

  // What each change signal announces, as last announced; the state object compares against it.
  using ConnectionGroup = announced::Connection;
  using CatalogGroup = announced::Catalog;
  using SettingsGroup = announced::Settings;
  using SessionGroup = announced::Session;
  ConnectionGroup announcedConnection_{};
  CatalogGroup announcedCatalog_{};
  SettingsGroup announcedSettings_{};
  SessionGroup announcedSession_{};

};

}  // namespace kiv
