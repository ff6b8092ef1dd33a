#include "state/vpn_state.h"

#include <QCoreApplication>
#include <QDebug>
#include <QUrl>

#include "core/startup_trace.h"
#include "core/telemetry.h"
#include "engine_config/bypass_domains.h"
#include "engine_config/engine_config.h"

namespace kiv {

namespace {
const QString kMigrationKey = QStringLiteral("migration_reset_defaults_20260414_grpc");
const QStringList kRetiredMethods{QStringLiteral("vkturn"), QStringLiteral("dnstunnel"), QStringLiteral("dns_tunnel")};

QStringList builtInAiDomains() {
  QStringList out;
  for (auto d : kBuiltInAiBypassDomains) out << QString::fromUtf8(d.data(), static_cast<qsizetype>(d.size()));
  return out;
}
}  // namespace

VpnState::VpnState(VpnStateDeps deps, QObject* parent)
    : QObject(parent),
      deps_(std::move(deps)),
      backend_(deps_.backend),
      panel_(deps_.panel),
      diagnostics_(deps_.diagnostics) {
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
  if (!disposed_) dispose();
}

void VpnState::_log(const QString& message) const { log_(message); }

VpnState::ConnectionGroup VpnState::_connectionGroup() const {
  return {.status = status_,
          .statusCode = statusCode_,
          .isReasserting = isReasserting_,
          .isConnecting = isConnecting_,
          .isSwitching = isSwitching_,
          .autoReconnectPending = machine_.reconnectArmed(),
          .killSwitchBusy = killSwitchBusy_,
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
          .liveTrafficDisplay = liveTrafficDisplay_};
}

void VpnState::notifyListeners() {
  if (disposed_) return;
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
  if (liveTrafficDisplay_ == on) return;
  liveTrafficDisplay_ = on;
  notifyListeners();
}

QString VpnState::methodForMode(const QString& mode) {
  if (mode == QLatin1String("singbox")) return QStringLiteral("vless_reality");
  return mode;  // "vkturn", "xhttp" and anything else pass through
}

// ---------------------------------------------------------------------------------------------
// init

QCoro::Task<void> VpnState::init() {
  if (initialized() || initStarted_) co_return;
  initStarted_ = true;
  QPointer<VpnState> self(this);
  std::exception_ptr failure;
  try {
    co_await _initOnce();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (self && !initialized()) {
    // A failed start may be retried: drop what this attempt connected.
    for (const auto& c : subscriptions_) QObject::disconnect(c);
    subscriptions_.clear();
    QObject::disconnect(networkSubscription_);
    initStarted_ = false;
  }
  std::rethrow_exception(failure);
}

namespace {
QCoro::Task<void> initFromScreen(QPointer<VpnState> state) {
  try {
    co_await state->init();
  } catch (...) {
    if (state) state->setError(currentErrorText());
  }
}
}  // namespace

void VpnState::requestInit() {
  if (initialized() || initStarted_ || disposed_) return;
  if (errorMessage_) {
    errorMessage_.reset();
    notifyListeners();
  }
  spawn(initFromScreen(QPointer<VpnState>(this)));
}

QCoro::Task<void> VpnState::_initOnce() {
  QPointer<VpnState> self(this);

  // Enrollment codes from deep links.
  subscriptions_ << connect(backend_.get(), &VpnBackend::deepLink, this, [this](const QString& code) {
    _log(QStringLiteral("deep link received"));
    spawn(activateWithCode(code.toUpper()));
  });

  // The organisation's policy, read again whenever it changes.
  if (deps_.policy) {
    settings_.setPolicy(deps_.policy->read());
    subscriptions_ << connect(deps_.policy.get(), &PolicySource::changed, this, [this] { spawn(reloadPolicy()); });
  }

  // Stored preferences.
  auto store = prefs();

  // Privacy notice: uploads wait for it.
  enrollment_.setPrivacyAccepted(store->getBool(QStringLiteral("privacy_disclosure_v1")).value_or(false));
  telemetry().setRemoteDeliveryAllowed(privacyAccepted());

  // Subscription URL; an unusable stored one is dropped.
  const QString storedUrl = store->getString(QStringLiteral("subscription_url")).value_or(deps_.defaultSubscriptionUrl);
  if (isAcceptableSubscriptionUrl(storedUrl)) {
    enrollment_.setSubscriptionUrl(storedUrl);
  } else {
    const QUrl parsed(storedUrl);
    const QString scheme = parsed.isValid() ? parsed.scheme() : QString();
    _log(QStringLiteral("discarding persisted subscription URL with scheme=") + scheme);
    spawn(telemetry().logEvent(QStringLiteral("subscription_url_rejected"),
                               {.level = QStringLiteral("warning"),
                                .fields = Json{{"scheme", scheme.isEmpty() ? QStringLiteral("(unparseable)") : scheme},
                                               {"source", "persisted"}}}));
    enrollment_.setSubscriptionUrl(QString());
    store->remove(QStringLiteral("subscription_url"));
  }

  // Account name and routing flags.
  enrollment_.setUserName(store->getString(QStringLiteral("user_name")).value_or(QString()));
  settings_.setKillSwitch(store->getBool(QStringLiteral("kill_switch")).value_or(false));
  settings_.setRuBypass(store->getBool(QStringLiteral("ru_bypass")).value_or(true));
  settings_.setAiBypass(store->getBool(QStringLiteral("ai_bypass")).value_or(true));

  // Bypass domains; the legacy custom list only counts while the new key is absent.
  if (auto stored = store->getStringList(QStringLiteral("bypass_domains"))) {
    settings_.setBypassDomains(*stored);
  } else {
    settings_.setBypassDomains(builtInAiDomains());
    if (auto legacy = store->getStringList(QStringLiteral("custom_bypass_domains"))) settings_.setBypassDomains(settings_.bypassDomains() + *legacy);
  }

  // Ad blocking; the service's stored settings are fetched without waiting.
  settings_.setAdBlock(store->getBool(QStringLiteral("ad_block")).value_or(true));
  // Changes never pushed (a failed push, or quitting within the debounce) are sent now; until
  // then the restore keeps the local values.
  if (store->getBool(QStringLiteral("settings_dirty")).value_or(false)) _scheduleSettingsPush();
  spawn(restoreSettingsFromServer());
  if (!self) co_return;

  // Selected server; a retired one falls back to the default.
  catalog_.setSelectedId(store->getString(QStringLiteral("selected_server")).value_or(kDefaultServerId));
  if (_isRetiredServerTag(selectedServerId())) {
    catalog_.setSelectedId(kDefaultServerId);
    store->setString(QStringLiteral("selected_server"), selectedServerId());
  }

  // Offered methods; the retired DNS-tunnel key goes.
  settings_.setOfferedMethods(_normalizeAvailableMethods(
      store->getStringList(QStringLiteral("available_methods"))
          .value_or(QStringList{QStringLiteral("direct"), QStringLiteral("xhttp")}),
      true));
  store->remove(QStringLiteral("dns_tunnel_enabled"));

  // Bypass method; a retired or unoffered one is migrated to "direct".
  const std::optional<QString> storedMethod = store->getString(QStringLiteral("bypass_method"));
  QString method = _normalizeBypassMethod(storedMethod.value_or(QStringLiteral("direct")));
  if (!availableMethods().contains(method)) method = _fallbackMethod();
  const QString oldMethod = storedMethod.value_or(QStringLiteral("direct"));
  if (method != oldMethod) {
    store->setString(QStringLiteral("bypass_method"), method);
    if (kRetiredMethods.contains(oldMethod)) {
      _log(QStringLiteral("migrating retired method ") + oldMethod + QStringLiteral(" → ") + method);
      spawn(telemetry().logEvent(QStringLiteral("bypass_method_retired_migrated"),
                                 {.fields = Json{{"from", oldMethod}, {"to", method}}}));
    }
  }
  settings_.setBypassMethod(method);

  // Debug logging.
  settings_.setDebugLogging(store->getBool(QStringLiteral("debug_logging")).value_or(false));

  // What the organisation presets or locks wins over the stored values.
  _applyPolicyValues();

  // Legacy-default reset, then the shared defaults the engine side reads.
  const bool migrated = co_await _runDefaultResetMigration();
  if (!self) co_return;
  co_await _syncSharedDefaults();
  if (!self) co_return;

  // One summary line, token redacted.
  _log(QStringLiteral("init — url=") + fromStd(redactSubscriptionUrl(toStd(subscriptionUrl()))) +
       QStringLiteral(" server=") + selectedServerId() + QStringLiteral(" method=") + bypassMethod() +
       QStringLiteral(" debug=") + (debugLogging() ? QStringLiteral("true") : QStringLiteral("false")));

  // Telemetry context, not awaited.
  spawn(_startTelemetry());

  // Offered methods from the subscription, not awaited.
  spawn(_refreshAvailableMethodsFromSubscription());

  // Server catalog from the preferences; "auto" is no longer a server.
  const bool catalogRestored = _restoreServerCatalogFromPrefs();
  if (selectedServerId() == QLatin1String("auto")) {
    catalog_.setSelectedId(kDefaultServerId);
    store->setString(QStringLiteral("selected_server"), selectedServerId());
  }

  // The test app never bypasses the tunnel.
  co_await backend_->setSharedDefault(QStringLiteral("allow_test_app_through_vpn"), QStringLiteral("false"));
  if (!self) co_return;

  // The backend's event streams.
  _subscribeToBackend();

  // Initial network type.
  try {
    const QString type = co_await backend_->getNetworkType();
    if (!self) co_return;
    networkType_ = type;
    diagnostics_->setNetworkType(type);
    co_await telemetry().updateContext(TelemetryContext{.networkType = type});
    if (!self) co_return;
    _log(QStringLiteral("initial network type: ") + type);
  } catch (...) {
    if (!self) co_return;
    _log(QStringLiteral("initial getNetworkType failed: ") + currentErrorText());
  }

  // Engine status, native runtime state, and the catalog from the engine's config if none was stored.
  co_await refreshStatus();
  if (!self) co_return;
  co_await _reconcileNativeRuntimeState(migrated);
  if (!self) co_return;
  if (!catalogRestored) {
    co_await _restoreServerCatalogFromNativeConfig();
    if (!self) co_return;
  }

  // Stale session: "connected" with a last error and no answer to a ping is disconnected.
  if (statusCode_ == 2) {
    const QString lastError = co_await backend_->getLastError();
    if (!self) co_return;
    if (!lastError.isEmpty()) {
      std::optional<QString> pong;
      try {
        pong = co_await withTimeLimit(backend_->pingNE(), timing_.pingLimit);
      } catch (...) {
        pong.reset();  // a time-out counts as no answer
      }
      if (!self) co_return;
      if (!pong || !pong->startsWith(QLatin1String("pong"))) {
        _log(QStringLiteral("Stale VPN session detected, forcing disconnect"));
        co_await disconnect();
        if (!self) co_return;
        errorMessage_ = QCoreApplication::translate("Kiv", "Previous VPN session ended. Please reconnect.");
        status_ = QStringLiteral("Disconnected");
        statusCode_ = 0;
      } else {
        _log(QStringLiteral("NE still alive, ignoring stale error file"));
      }
    }
  }

  // Ready: the router leaves the spinner.
  enrollment_.setInitialized(true);
  notifyListeners();
  startup::mark("state object init done");

  // The organisation's kill switch and enrollment, once the screens can show their progress.
  _enforcePolicyKillSwitch();
  spawn(_enrollFromPolicy());
}

QCoro::Task<void> VpnState::_startTelemetry() {
  TelemetryContext ctx;
  if (isActivated()) ctx.subscriptionUrl = subscriptionUrl();
  if (!userName().isEmpty()) ctx.userId = userName();
  ctx.selectedServer = selectedServerId();
  ctx.method = activeMethod_;
  ctx.networkType = networkType_;
  try {
    co_await telemetry().init(ctx);
  } catch (...) {
    log_(QStringLiteral("telemetry init failed: ") + currentErrorText());
  }
}

QCoro::Task<bool> VpnState::_runDefaultResetMigration() {
  auto store = prefs();
  if (store->getBool(kMigrationKey).value_or(false)) co_return false;
  const QString oldServer = selectedServerId();
  const QString oldMethod = bypassMethod();
  bool changed = false;
  if (selectedServerId() == QLatin1String("auto") || selectedServerId() == QLatin1String("il-telaviv")) {
    catalog_.setSelectedId(kDefaultServerId);
    store->setString(QStringLiteral("selected_server"), selectedServerId());
    changed = true;
  }
  if (bypassMethod() == QLatin1String("auto")) {
    settings_.setBypassMethod(QStringLiteral("direct"));
    store->setString(QStringLiteral("bypass_method"), bypassMethod());
    changed = true;
  }
  store->setBool(kMigrationKey, true);
  if (changed) {
    _log(QStringLiteral("reset legacy defaults — server:") + oldServer + QStringLiteral("->") + selectedServerId() +
         QStringLiteral(" method:") + oldMethod + QStringLiteral("->") + bypassMethod());
  }
  co_return changed;
}

QCoro::Task<void> VpnState::_syncSharedDefaults() {
  QPointer<VpnState> self(this);
  const auto flag = [](bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); };
  const QList<QPair<QString, QString>> entries{
      {QStringLiteral("selected_server"), selectedServerId()}, {QStringLiteral("bypass_method"), bypassMethod()},
      {QStringLiteral("subscription_url"), subscriptionUrl()}, {QStringLiteral("user_name"), userName()},
      {QStringLiteral("kill_switch"), flag(killSwitch())},     {QStringLiteral("ru_bypass"), flag(ruBypass())},
      {QStringLiteral("ad_block"), flag(adBlock())},           {QStringLiteral("debug_logging"), flag(debugLogging())}};
  auto backend = backend_;
  std::exception_ptr error;
  try {
    for (const auto& [key, value] : entries) {
      const bool ok = co_await backend->setSharedDefault(key, value);
      if (!ok) throw KivError::plain(QStringLiteral("could not store shared default ") + key);  // technical cause
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    log_(QStringLiteral("shared defaults sync failed: ") + describeError(error).text);
    co_await telemetry().captureException(error, QStringLiteral("shared_defaults_sync_failed"));
  }
  Q_UNUSED(self);
}

void VpnState::_subscribeToBackend() {
  auto* b = backend_.get();
  subscriptions_ << connect(b, &VpnBackend::statusChanged, this,
                            [this](const QVariantMap& event) { spawn(_onStatusEvent(event)); });
  subscriptions_ << connect(b, &VpnBackend::trafficUpdate, this, &VpnState::_onTrafficUpdate);
  subscriptions_ << connect(b, &VpnBackend::latencyUpdate, this, &VpnState::_onLatencyUpdate);
  subscriptions_ << connect(b, &VpnBackend::logMessage, this, &VpnState::_onLogMessage);
  subscriptions_ << connect(b, &VpnBackend::streamError, this, &VpnState::_onStreamError);
  networkSubscription_ = connect(b, &VpnBackend::networkChanged, this, &VpnState::_onNetworkChanged);
}

void VpnState::_onStreamError(const QString& stream, const QString& error) {
  if (stream == QLatin1String("status")) {
    setError(error);
  } else if (stream == QLatin1String("deepLink")) {
    _log(QStringLiteral("deepLink stream error: ") + error);
  } else {
    _log(stream + QStringLiteral(" stream error: ") + error);
  }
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
  if (!liveTrafficDisplay_) return;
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
                                             {"is_reasserting", isReasserting_},
                                             {"method", activeMethod_},
                                             {"server", selectedServerId()}}}));
  notifyListeners();
}

// ---------------------------------------------------------------------------------------------
// dispose

void VpnState::dispose() {
  if (disposed_) return;
  _cancelAutoReconnect(true);
  _cancelPostConnectSubscriptionRefresh();
  for (const auto& c : subscriptions_) QObject::disconnect(c);
  subscriptions_.clear();
  disposed_ = true;
  QObject::disconnect(networkSubscription_);
  for (QTimer* t : {bypassLiveApplyTimer_.data(), settingsPushTimer_.data()})
    if (t) t->stop();
  if (backend_) backend_->dispose();
  for (auto signal : {&VpnState::connectionChanged, &VpnState::catalogChanged, &VpnState::settingsChanged,
                      &VpnState::sessionChanged})
    QObject::disconnect(this, signal, nullptr, nullptr);
}

}  // namespace kiv
