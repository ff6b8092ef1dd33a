#include "state/vpn_state.h"

#include <QCoreApplication>
#include <QDebug>
#include <QUrl>

#include "core/startup_trace.h"
#include "core/telemetry.h"
#include "engine_config/bypass_domains.h"
#include "engine_config/engine_config.h"

namespace kiv {

VpnState::VpnState(VpnStateDeps deps, QObject* parent)
    : QObject(parent), VpnStateParts(std::move(deps)) {
  lastTrafficNotifyAt_ = now();
  serverModel_ = new ServerListModel(this);
  serverModel_->sync(servers(), selectedServerId(), latencies());
  if (diagnostics_) {
    diagnostics_->setMethod(QStringLiteral("vless_reality"));
    diagnostics_->setNetworkType(QStringLiteral("unknown"));
  }
  announcedConnection_ = _connectionGroup();
  announcedCatalog_ = _catalogGroup();
  announcedSettings_ = _settingsGroup();
  announcedSession_ = _sessionGroup();
}

VpnState::~VpnState() {
  if (!disposed()) dispose();
}

void VpnState::_log(const QString& message) const { log_(message); }

VpnState::ConnectionGroup VpnState::_connectionGroup() const {
  return {.status = status_,
          .statusCode = statusCode_,
          .isReasserting = isReasserting(),
          .isConnecting = isConnecting(),
          .isSwitching = isSwitching(),
          .autoReconnectPending = machine_.reconnectArmed(),
          .killSwitchBusy = killSwitchBusy(),
          .initialized = initialized(),
          .protectionPhase = protectionPhase(),
          .protectionMessage = protection_.message,
          .errorMessage = errorMessage_,
          .button = connectButtonView()};
}

VpnState::CatalogGroup VpnState::_catalogGroup() const {
  return {.servers = servers(), .selectedServerId = selectedServerId(), .latencies = latencies()};
}

VpnState::SettingsGroup VpnState::_settingsGroup() const {
  return {.killSwitch = killSwitch(),
          .ruBypass = ruBypass(),
          .aiBypass = aiBypass(),
          .adBlock = adBlock(),
          .debugLogging = debugLogging(),
          .isActivating = isActivating(),
          .privacyAccepted = privacyAccepted(),
          .bypassDomains = bypassDomains(),
          .availableMethods = availableMethods(),
          .bypassMethod = bypassMethod(),
          .subscriptionUrl = subscriptionUrl(),
          .userName = userName(),
          .activationError = activationError(),
          .managedSettings = settings_.policy().locked,
          .policyProblems = settings_.policy().problems,
          .managedBypassDomains = settings_.policyDomains(),
          .hideReset = hideReset()};
}

VpnState::SessionGroup VpnState::_sessionGroup() const {
  return {.uploadSpeed = uploadSpeed_,
          .downloadSpeed = downloadSpeed_,
          .networkType = networkType_,
          .activeMethod = activeMethod_,
          .liveTrafficDisplay = liveTrafficDisplay()};
}

void VpnState::notifyListeners() {
  if (disposed()) return;
  // Every group is compared, not only the one the caller touched: a value set earlier without a
  // notification goes out with the next one. All are recorded before any signal goes out, so
  // that a receiver that notifies again announces only what it changed itself.
  const auto record = [](auto& announced, auto current) {
    if (current == announced) return false;
    announced = std::move(current);
    return true;
  };
  const bool connection = record(announcedConnection_, _connectionGroup());
  const bool catalog = record(announcedCatalog_, _catalogGroup());
  const bool settings = record(announcedSettings_, _settingsGroup());
  const bool session = record(announcedSession_, _sessionGroup());
  if (catalog) serverModel_->sync(servers(), selectedServerId(), latencies());
  if (connection) emit connectionChanged();
  if (catalog) emit catalogChanged();
  if (settings) emit settingsChanged();
  if (session) emit sessionChanged();
}

tunnel::ShownError VpnState::_shownFailure() const {
  const QString shown = errorMessageText();
  const auto& cause = machine_.cause();
  const QString technical =
      machine_.phase() == tunnel::Phase::error && cause && !cause->technical.isEmpty() ? cause->technical : shown;
  return tunnel::ShownError(ErrorKind::Platform, technical, shown);
}

void VpnState::setError(const QString& message) {
  errorMessage_ = message;
  notifyListeners();
}

Json VpnState::_ctxFields() const {
  return Json{{"server", selectedServerId()}, {"method", activeMethod_}, {"network_type", networkType_}};
}

void VpnState::setLiveTrafficDisplay(bool on) {
  const TrafficDisplay want = on ? TrafficDisplay::live : TrafficDisplay::totals;
  if (trafficDisplay_ == want) return;
  trafficDisplay_ = want;
  notifyListeners();
}

QString VpnStateRules::methodForMode(const QString& mode) {
  if (mode == QLatin1String("singbox")) return QStringLiteral("vless_reality");
  return mode;  // "vkturn", "xhttp" and anything else pass through
}

// ---------------------------------------------------------------------------------------------
// listeners

void VpnState::_onTrafficUpdate(const QVariantMap& update) {
  const auto text = [&](const char* formatted, const char* raw) {
    const QString f = QString::fromLatin1(formatted), r = QString::fromLatin1(raw);
    if (update.contains(f) && !update.value(f).isNull()) return update.value(f).toString();
    if (update.contains(r) && !update.value(r).isNull()) return update.value(r).toString();
    return QStringLiteral("0 B/s");
  };
  const QString up = text("formattedUplinkSpeed", "uplinkSpeed");
  const QString down = text("formattedDownlinkSpeed", "downlinkSpeed");
  _observeTrafficForStall(update);
  if (up == uploadSpeed_ && down == downloadSpeed_) return;
  uploadSpeed_ = up;
  downloadSpeed_ = down;
  if (!liveTrafficDisplay()) return;
  const QDateTime t = now();
  if (lastTrafficNotifyAt_.msecsTo(t) >= timing_.trafficNotifyInterval.count()) {
    lastTrafficNotifyAt_ = t;
    notifyListeners();
  }
}

void VpnState::_onLatencyUpdate(const QVariantMap& report) {
  if (_storeLatencies(report)) notifyListeners();
}

void VpnState::_onLogMessage(const QVariantMap& line) {
  _observeEngineLogForStall(line);
  spawn(telemetry().recordNativeLog(line));
}

void VpnState::_onNetworkChanged(const QVariantMap& change) {
  const QString type = change.value(QStringLiteral("networkType")).toString().isEmpty()
                           ? QStringLiteral("unknown")
                           : change.value(QStringLiteral("networkType")).toString();
  if (type == networkType_) return;
  const QString old = networkType_;
  networkType_ = type;
  diagnostics_->setNetworkType(type);
  spawn(telemetry().updateContext(TelemetryContext{.networkType = type}));
  spawn(telemetry().logEvent(QStringLiteral("network_type_changed"),
                             {.fields = Json{{"old_type", old},
                                             {"new_type", type},
                                             {"vpn_status", status_},
                                             {"vpn_status_code", statusCode_},
                                             {"is_reasserting", isReasserting()},
                                             {"method", activeMethod_},
                                             {"server", selectedServerId()}}}));
  notifyListeners();
}

// ---------------------------------------------------------------------------------------------
// dispose

void VpnState::dispose() {
  if (disposed()) return;
  _cancelAutoReconnect(true);
  _cancelPostConnectSubscriptionRefresh();
  for (const auto& c : subscriptions_) QObject::disconnect(c);
  subscriptions_.clear();
  life_ = Life::disposed;
  QObject::disconnect(networkSubscription_);
  for (QTimer* t : {bypassLiveApplyTimer_.data(), settingsPushTimer_.data()})
    if (t) t->stop();
  if (backend_) backend_->dispose();
  for (auto signal : {&VpnState::connectionChanged, &VpnState::catalogChanged, &VpnState::settingsChanged,
                      &VpnState::sessionChanged})
    QObject::disconnect(this, signal, nullptr, nullptr);
}

}  // namespace kiv
