// Start-up of the state object: preferences read, migrations, the backend's subscriptions and the
// first reconciliation with what runs.
#include <QCoreApplication>
#include <QDebug>
#include <QUrl>

#include "core/startup_trace.h"
#include "core/telemetry.h"
#include "engine_config/bypass_domains.h"
#include "engine_config/engine_config.h"
#include "state/vpn_state.h"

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

// ---------------------------------------------------------------------------------------------
// init

QCoro::Task<void> VpnState::init() {
  if (initialized() || !work_.begin(tunnel::Work::init)) co_return;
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
    work_.end(tunnel::Work::init);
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
  if (initialized() || work_.runs(tunnel::Work::init) || disposed()) return;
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

}  // namespace kiv
