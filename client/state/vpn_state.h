#pragma once

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QUrl>
#include <QStringList>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>
#include <QCoro/QCoroTask>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "core/async.h"
#include "core/json.h"
#include "core/log.h"
#include "core/managed_policy.h"
#include "core/preferences.h"
#include "models/server.h"
#include "models/server_list_model.h"
#include "telemetry/diagnostics.h"
#include "panel/panel_client.h"
#include "engines/vpn_backend.h"
#include "protection/vpn_protection.h"
#include "telemetry/disconnect_reason.h"
#include "state/enrollment.h"
#include "state/server_catalog.h"
#include "state/user_settings.h"
#include "tunnel/running_work.h"
#include "tunnel/tunnel_machine.h"
#include "tunnel/user_text.h"
#include "state/connection_parts.h"
#include "state/vpn_state_deps.h"
#include "state/vpn_state_rules.h"

namespace kiv {

// The one connection state object: everything the screens show, and every operation they call.
class VpnState : public QObject, public VpnStateRules, public VpnStateParts {
  Q_OBJECT
  Q_PROPERTY(QString status READ status NOTIFY connectionChanged)
  Q_PROPERTY(int statusCode READ statusCode NOTIFY connectionChanged)
  Q_PROPERTY(QString uploadSpeed READ uploadSpeed NOTIFY sessionChanged)
  Q_PROPERTY(QString downloadSpeed READ downloadSpeed NOTIFY sessionChanged)
  Q_PROPERTY(QString selectedServerId READ selectedServerId NOTIFY catalogChanged)
  Q_PROPERTY(kiv::Server selectedServer READ selectedServer NOTIFY catalogChanged)
  Q_PROPERTY(QVariantList servers READ serversVariant NOTIFY catalogChanged)
  Q_PROPERTY(kiv::ServerListModel* serverModel READ serverModel CONSTANT)
  Q_PROPERTY(bool killSwitch READ killSwitch NOTIFY settingsChanged)
  Q_PROPERTY(bool killSwitchBusy READ killSwitchBusy NOTIFY connectionChanged)
  Q_PROPERTY(QString protectionPhase READ protectionPhase NOTIFY connectionChanged)
  Q_PROPERTY(QString protectionMessage READ protectionMessage NOTIFY connectionChanged)
  Q_PROPERTY(bool ruBypass READ ruBypass NOTIFY settingsChanged)
  Q_PROPERTY(bool aiBypass READ aiBypass NOTIFY settingsChanged)
  Q_PROPERTY(QStringList bypassDomains READ bypassDomains NOTIFY settingsChanged)
  Q_PROPERTY(bool adBlock READ adBlock NOTIFY settingsChanged)
  Q_PROPERTY(bool debugLogging READ debugLogging NOTIFY settingsChanged)
  Q_PROPERTY(QString bypassMethod READ bypassMethod NOTIFY settingsChanged)
  Q_PROPERTY(QStringList availableMethods READ availableMethods NOTIFY settingsChanged)
  Q_PROPERTY(bool isSwitching READ isSwitching NOTIFY connectionChanged)
  Q_PROPERTY(QString subscriptionUrl READ subscriptionUrl NOTIFY settingsChanged)
  Q_PROPERTY(QString userName READ userName NOTIFY settingsChanged)
  Q_PROPERTY(QString errorMessage READ errorMessageText NOTIFY connectionChanged)
  Q_PROPERTY(bool hasError READ hasError NOTIFY connectionChanged)
  Q_PROPERTY(QVariantMap latencies READ latenciesVariant NOTIFY catalogChanged)
  Q_PROPERTY(bool isActivating READ isActivating NOTIFY settingsChanged)
  Q_PROPERTY(QString activationError READ activationErrorText NOTIFY settingsChanged)
  Q_PROPERTY(bool initialized READ initialized NOTIFY connectionChanged)
  Q_PROPERTY(bool privacyAccepted READ privacyAccepted NOTIFY settingsChanged)
  Q_PROPERTY(bool isConnecting READ isConnecting NOTIFY connectionChanged)
  Q_PROPERTY(QString networkType READ networkType NOTIFY sessionChanged)
  Q_PROPERTY(QString activeMethod READ activeMethod NOTIFY sessionChanged)
  Q_PROPERTY(bool isReasserting READ isReasserting NOTIFY connectionChanged)
  Q_PROPERTY(bool isActivated READ isActivated NOTIFY settingsChanged)
  Q_PROPERTY(bool autoReconnectPending READ autoReconnectPending NOTIFY connectionChanged)
  Q_PROPERTY(bool liveTrafficDisplay READ liveTrafficDisplay WRITE setLiveTrafficDisplay NOTIFY sessionChanged)
  Q_PROPERTY(kiv::ConnectButtonView connectButton READ connectButtonView NOTIFY connectionChanged)
  // The managed policy: the settings it locks, what was wrong with it, whether reset and sign-out
  // actions are hidden, and the text a locked control shows.
  Q_PROPERTY(QStringList managedSettings READ managedSettings NOTIFY settingsChanged)
  Q_PROPERTY(QStringList policyProblems READ policyProblems NOTIFY settingsChanged)
  Q_PROPERTY(bool hideReset READ hideReset NOTIFY settingsChanged)
  Q_PROPERTY(QString managedText READ managedText CONSTANT)
  Q_PROPERTY(QStringList managedBypassDomains READ managedBypassDomains NOTIFY settingsChanged)
  Q_PROPERTY(QString policyProblemsText READ policyProblemsText NOTIFY settingsChanged)
  // One flag per lockable setting, for the controls that show it.
  Q_PROPERTY(bool killSwitchManaged READ killSwitchManaged NOTIFY settingsChanged)
  Q_PROPERTY(bool ruBypassManaged READ ruBypassManaged NOTIFY settingsChanged)
  Q_PROPERTY(bool aiBypassManaged READ aiBypassManaged NOTIFY settingsChanged)
  Q_PROPERTY(bool adBlockManaged READ adBlockManaged NOTIFY settingsChanged)
  Q_PROPERTY(bool bypassDomainsManaged READ bypassDomainsManaged NOTIFY settingsChanged)
  Q_PROPERTY(bool methodManaged READ methodManaged NOTIFY settingsChanged)

 public:
  explicit VpnState(VpnStateDeps deps, QObject* parent = nullptr);
  ~VpnState() override;

  void setTiming(const VpnStateTiming& timing) { timing_ = timing; }

  // ---- life cycle ----
  QCoro::Task<void> init();
  // Starts init without waiting; its failure becomes the error message. After a failed start it
  // runs init again (the spinner route's retry).
  Q_INVOKABLE void requestInit();
  void dispose();
  void notifyListeners();
  Q_INVOKABLE void setError(const QString& message);

  // ---- operations the screens call (never fail towards the screen) ----
  // The connect sequence; completes once the engine start was accepted, failed or was cancelled.
  QCoro::Task<void> connect(bool autoReconnect = false);
  using QObject::connect;
  QCoro::Task<void> disconnect(bool requireNativeStop = false, bool userInitiated = true);
  QCoro::Task<void> refreshStatus();
  QCoro::Task<void> refreshProtection();
  QCoro::Task<void> verifyTunnelOnResume();
  QCoro::Task<void> restoreSettingsFromServer();
  QCoro::Task<void> acceptPrivacyDisclosure();
  // Completes when this change has been processed (changes run one after another).
  QCoro::Task<void> setKillSwitch(bool enabled);

  Q_INVOKABLE void requestConnect() { spawn(connect()); }
  // The home screen's button: disconnect when connected, otherwise connect.
  Q_INVOKABLE void toggleConnection();
  Q_INVOKABLE void requestDisconnect() { spawn(disconnect()); }
  Q_INVOKABLE void requestRefreshStatus() { spawn(refreshStatus()); }

  // ---- user settings ----
  QCoro::Task<void> setRuBypass(bool enabled);
  QCoro::Task<void> setAiBypass(bool enabled);
  QCoro::Task<void> setAdBlock(bool enabled);
  // False when the text is not a valid domain; true otherwise (also when it is already listed).
  QCoro::Task<bool> addBypassDomain(QString text);
  QCoro::Task<void> removeBypassDomain(QString domain);
  QCoro::Task<void> setDebugLogging(bool enabled);
  QCoro::Task<void> openProtectionSettings();

  Q_INVOKABLE void requestSetKillSwitch(bool enabled) { spawn(setKillSwitch(enabled)); }
  Q_INVOKABLE void requestSetRuBypass(bool enabled) { spawn(setRuBypass(enabled)); }
  Q_INVOKABLE void requestSetAiBypass(bool enabled) { spawn(setAiBypass(enabled)); }
  Q_INVOKABLE void requestSetAdBlock(bool enabled) { spawn(setAdBlock(enabled)); }
  Q_INVOKABLE void requestRemoveBypassDomain(const QString& domain) { spawn(removeBypassDomain(domain)); }
  Q_INVOKABLE void requestSetDebugLogging(bool enabled) { spawn(setDebugLogging(enabled)); }
  Q_INVOKABLE void requestOpenProtectionSettings() { spawn(openProtectionSettings()); }

  // ---- enrollment and privacy notice ----
  QCoro::Task<void> activateWithCode(QString code);
  QCoro::Task<void> setSubscriptionUrl(QString url);
  // The enrollment URL for a code: service base URL + "/activate/" + the code as one encoded segment.
  QString enrollmentUrlFor(const QString& code) const;
  // Removes "_kiv_settings" from the document and applies it (throws when it is not an object).
  void _applyRemoteSettings(Json& document);
  QCoro::Task<void> _applySettingsFromConfig(Json settings);
  // The enrollment screen's action: trimmed, upper-cased; an empty code sends nothing.
  Q_INVOKABLE void requestActivate(const QString& code);
  // The privacy screen's action: on a failure to save, records it and emits privacyAcceptFailed.
  Q_INVOKABLE void requestAcceptPrivacy();
  Q_INVOKABLE QString privacyPolicyUrl() const;
  // The code field's formatter: every edit shows in upper case.
  Q_INVOKABLE static QString upperCaseCode(const QString& text) { return text.toUpper(); }

  // ---- server choice, latency and connection methods ----
  QCoro::Task<void> selectServer(QString id);
  // One group test of the whole selector; every server's result comes from it.
  QCoro::Task<void> testAllLatencies();
  // The delay of one server's own outbound.
  QCoro::Task<void> testLatency(QString id);
  QCoro::Task<void> switchMethod(QString method);
  // The locations screen's tile and action, and the settings screen's method row (not awaited).
  Q_INVOKABLE void requestSelectServer(const QString& id) { spawn(selectServer(id)); }
  Q_INVOKABLE void requestTestAllLatencies() { spawn(testAllLatencies()); }
  Q_INVOKABLE void requestSwitchMethod(const QString& method) { spawn(switchMethod(method)); }
  // Whether the locations screen offers the latency test; read once when the screen opens.
  Q_INVOKABLE bool offersLatencyTest() const {
    return statusCode_ == 2 && !isReasserting() && activeMethod_ == QLatin1String("vless_reality");
  }

  // ---- reads the screens use beyond the properties' getters (VpnStateParts has the getters) ----
  static QString managedText() { return kiv::managedText(); }
  // False for the policy's domains and for every domain while the list is locked.
  Q_INVOKABLE bool canRemoveBypassDomain(const QString& domain) const { return settings_.canRemoveBypassDomain(domain); }
  // Reads the policy again and applies what changed (the policy source's change signal).
  QCoro::Task<void> reloadPolicy();
  void setLiveTrafficDisplay(bool on);

  bool _nativeConfigLooksStale(const QString& configText) const;
  QString _resolveMode() const;

  // Any item of the state record by its name, for scenarios and diagnostics: times as ISO 8601
  // text, timers and completion signals as whether they are armed or running, the protection
  // snapshot as "protection" {"phase", "message"} and "protectionPhase". Invalid for other names.
  Q_INVOKABLE QVariant item(const QString& name) const;
  static QStringList itemNames();

  // ---- presentation rules of the home screen ----
  using VpnStateRules::connectButtonView;
  ConnectButtonView connectButtonView() const;
  // The home screen's content column: at most 760 wide above a window of 820, else the window less 32.
  Q_INVOKABLE static int homeContentWidth(int windowWidth);

  // Delay before a stall recovery restarts the tunnel.
  std::chrono::milliseconds _defaultStallRecoveryDelay() const;

  // ---- engine configuration (thin wrappers over the configuration library) ----
  // Rewrites a version 1 document with the user's settings; may move the selected server.
  void _applySettings(Json& document);
  void _showDataNotices(const std::vector<std::string>& notices);
  // Refuses a patched document with a broken reference; may adopt a new selector tag.
  void _validatePatchedConfig(const Json& document);
  Json _buildXhttpRuntimeConfig(const Json& document, const QString& selectedTag);

 signals:
  // One signal per group of properties that change together, each emitted only when a value of
  // its group changed: a latency report or a traffic tick leaves the other groups' bindings alone.
  void connectionChanged();  // status, protection, error and the connect button
  void catalogChanged();     // servers, the selected server and latencies
  void settingsChanged();    // user settings, enrollment and privacy
  void sessionChanged();     // traffic, network type, active method, live display
  void privacyAcceptFailed(const QString& message);

 private:
  friend class VpnStateTestAccess;
  friend class CatalogTestAccess;

  // init helpers
  QCoro::Task<bool> _runDefaultResetMigration();
  QCoro::Task<void> _syncSharedDefaults();
  void _subscribeToBackend();
  QCoro::Task<void> _startTelemetry();

  // listeners
  QCoro::Task<void> _onStatusEvent(QVariantMap event);
  void _onTrafficUpdate(const QVariantMap& update);
  void _onLatencyUpdate(const QVariantMap& latencies);
  void _onLogMessage(const QVariantMap& line);
  void _onNetworkChanged(const QVariantMap& change);
  void _onStreamError(const QString& stream, const QString& error);
  QCoro::Task<void> _reportInterruption(QVariantMap event, ParsedStatus parsed, int previousCode,
                                        bool previousReasserting);
  QCoro::Task<void> _onTunnelEstablished();

  // status and reconciliation
  QCoro::Task<void> _runDisconnect(bool requireNativeStop, bool userInitiated,
                                   tunnel::After then = tunnel::After::reconnect);
  // A stop of the client's own (a switch, a restart): the user's word stays, `then` follows.
  QCoro::Task<void> _internalStop(tunnel::After then, bool requireNativeStop);
  // Stops the tunnel and starts it again with what changed, while the word said at `word` stands.
  QCoro::Task<void> _restartTunnel(quint64 word);
  // Reads the engine's status and, when it differs from the screen, takes it as a status event.
  // Leaves a running connect alone (it owns the screen until it ends).
  QCoro::Task<void> _reconcileFromBackend();
  // The backend's reason for a refused operation, or the fallback text.
  QCoro::Task<QString> _backendReason(QString fallback);
  // What the screen shows for a reason the backend gave: its own user text where it filled one.
  QString _shownBackendReason(const QString& reason) const;
  // The failure on screen as an error: the machine's technical cause where it holds one, the
  // shown text unchanged.
  tunnel::ShownError _shownFailure() const;
  // Waits until no connect sequence runs.
  QCoro::Task<void> _waitForConnectToEnd();
  // Runs a user operation that restarts or changes the tunnel after the ones before it ended,
  // and reconciles from the backend when it ends.
  QCoro::Task<void> _serial(std::function<QCoro::Task<void>()> operation);
  bool _operationRunning() const { return isConnecting() || isSwitching() || killSwitchBusy() || pendingDisconnect_ != nullptr; }
  QCoro::Task<void> _initOnce();
  void _markUserDisconnectRequested();
  // After an answer the guard did not give, its state is asked again soon, whatever the kill switch.
  void _askGuardSoon();
  // The user's disconnect that the guard did not let through, carried out once it answers.
  void _carryOutOwedStop();
  QCoro::Task<void> _readLastError(int attempt);
  QCoro::Task<void> _readResolvedMode();
  QCoro::Task<void> _logDebugTail();
  QCoro::Task<void> _autoLatencyAfterConnect();
  QCoro::Task<void> _reconcileNativeRuntimeState(bool force);
  QCoro::Task<QString> _readSharedDefaultLimited(QString key);
  QCoro::Task<void> _updateTelemetryContext();

  // catalog and methods
  bool _restoreServerCatalogFromPrefs();
  QCoro::Task<bool> _restoreServerCatalogFromNativeConfig();
  void _persistServerCatalog(const QString& source);
  QCoro::Task<void> _refreshAvailableMethodsFromSubscription();
  QCoro::Task<void> _applyAvailableMethodsFromConfig(Json document);
  QCoro::Task<void> _updateServersFromConfig(const Json& document, QString source);
  void _persistSelectedServerId();
  // Selected server and its copies: preferences, shared defaults, telemetry context.
  QCoro::Task<void> _adoptSelectedServer(std::shared_ptr<Preferences> store, QString id);
  QCoro::Task<void> _switchServerWithReconnect(std::shared_ptr<Preferences> store, QString oldId, QString newId,
                                               QString trigger, QString triggerMessage = {});
  // Stores positive delays of a report; true when something changed.
  bool _storeLatencies(const QVariantMap& report) { return catalog_.storeLatencies(report); }
  // The failure a restart left behind: connect reports its own failures as the error message.
  std::exception_ptr _restartFailure() const;
  QCoro::Task<void> _runMethodRestart(QString oldMethod, QString newMethod);
  QCoro::Task<void> _prepareXhttpEngineBoundaryRestart(QString to, QString from);
  QCoro::Task<void> _waitForNativeStoppedBeforeModeRestart(QString to, QString from);

  // connect sequence
  struct ConnectRun;
  QCoro::Task<void> _runConnectPhases(ConnectRun& run);
  QCoro::Task<void> _connectFailed(ConnectRun& run, std::exception_ptr error);
  QCoro::Task<bool> _cancelConnectIfUserDisconnected(quint64 generation, QString phase, bool stopNative = false);
  QCoro::Task<Json> _fetchConfigWithDeadline(QString url);
  QCoro::Task<void> _runKillSwitchChange(bool requested);

  // managed policy
  // Applies the policy's values (of the one just read, when given): locked ones always, the
  // others where the user has no stored choice yet. True when a routing setting changed.
  bool _applyPolicyValues(const ManagedPolicy* read = nullptr);
  // Turns the kill switch to the policy's value when it is locked or not chosen yet.
  void _enforcePolicyKillSwitch();
  QCoro::Task<void> _enrollFromPolicy();
  // Adds the policy's domains missing from the list; true when it added any.
  bool _mergePolicyDomains() { return settings_.mergePolicyDomains(); }
  // Refuses a change of a locked setting: the managed text as the error. True when refused.
  bool _refuseManaged(const QString& setting);
  QString _fallbackMethod() const { return settings_.fallbackMethod(); }

  // user settings
  QCoro::Task<void> _saveBypassDomains();
  void _scheduleBypassLiveApply();
  QCoro::Task<void> _runBypassLiveApply();
  void _scheduleSettingsPush();
  QCoro::Task<void> _pushSettingsToServer();
  QCoro::Task<void> _afterRoutingSettingChanged();

  // automatic recovery (auto-reconnect, stall detection, post-connect refresh)
  void _cancelAutoReconnect(bool resetAttempts = true);
  void _scheduleAutoReconnect();
  QCoro::Task<void> _fireAutoReconnect(int attempt, int generation);
  void _markAutoReconnectConnected();
  void _observeTrafficForStall(const QVariantMap& update);
  void _observeEngineLogForStall(const QVariantMap& line);
  QCoro::Task<void> _confirmStallAndRecover(QString trigger);
  QCoro::Task<void> _probePhysicalReconnectEgress();
  void _schedulePostConnectSubscriptionRefresh();
  QCoro::Task<void> _refreshSubscriptionThroughTunnel();
  void _cancelPostConnectSubscriptionRefresh();

  void _log(const QString& message) const;
  QDateTime now() const { return deps_.now(); }
  Json _ctxFields() const;  // {"server", "method", "network_type"}
  std::shared_ptr<Preferences> prefs() const { return deps_.preferences(); }

  // The parts' notices reach the screens through the group signals (the parts are made first).
  QList<QMetaObject::Connection> partLinks_ = _linkParts();

  ConnectionGroup _connectionGroup() const;
  CatalogGroup _catalogGroup() const;
  SettingsGroup _settingsGroup() const;
  SessionGroup _sessionGroup() const;

  // QML views
  QVariantList serversVariant() const { return catalog_.serversVariant(); }
  QVariantMap latenciesVariant() const { return catalog_.latenciesVariant(); }
  QList<QMetaObject::Connection> _linkParts();
};

}  // namespace kiv
