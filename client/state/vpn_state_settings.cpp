// User settings: the kill switch, routing switches, bypass domains, debug logging; their live
// apply and their sync with the service; the privacy notice.
#include <QCoreApplication>

#include "core/telemetry.h"
#include "engine_config/bypass_domains.h"
#include "state/vpn_state.h"
#include "tunnel/user_text.h"

namespace kiv {

namespace {
QString flagText(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

const QString kDirtyKey = QStringLiteral("settings_dirty");
const QString kSyncedAtKey = QStringLiteral("settings_synced_at");
}  // namespace

// ---------------------------------------------------------------------------------------------
// kill switch

QCoro::Task<void> VpnState::setKillSwitch(bool enabled) {
  QPointer<VpnState> self(this);
  if (settings_.refuses(QStringLiteral("kill_switch"), enabled) && _refuseManaged(QStringLiteral("kill_switch")))
    co_return;
  // With an engine running the change restarts it: it waits for the operations before it.
  co_await _serial([self, enabled]() -> QCoro::Task<void> {
    if (self) return self->_runKillSwitchChange(enabled);
    return []() -> QCoro::Task<void> { co_return; }();
  });
}

QCoro::Task<void> VpnState::_runKillSwitchChange(bool requested) {
  QPointer<VpnState> self(this);
  work_.begin(tunnel::Work::killSwitchChange);
  ++protectionGeneration_;  // a protection refresh that started earlier discards its answer
  notifyListeners();
  _log(QStringLiteral("killSwitch requested: ") + flagText(killSwitch()) + QStringLiteral(" → ") + flagText(requested));
  auto backend = backend_;
  const bool tunnelWasUp = statusCode_ == 2 || isReasserting();
  bool guardAnswered = false;
  try {
    const bool accepted = co_await backend->setKillSwitch(requested);
    if (!self) co_return;
    const VpnProtectionSnapshot snapshot =
        co_await withTimeLimit(backend->getProtectionState(), timing_.protectionLimit);
    if (!self) co_return;
    protection_ = snapshot;
    guardAnswered = snapshot.phase != VpnProtectionPhase::unconfirmed;
    if (snapshot.phase == VpnProtectionPhase::requiresAction) {
      // The user finishes the setup; the setting stays as it was, without an error.
      errorMessage_.reset();
      spawn(telemetry().logEvent(QStringLiteral("kill_switch_setup_required"),
                                 {.fields = Json{{"requested", requested}}}));
    } else {
      if (!accepted) {
        const QString lastError = co_await backend->getLastError();
        if (!self) co_return;
        throw KivError::state(lastError.isEmpty()
                                  ? QString::fromUtf8(QT_TRANSLATE_NOOP("Kiv", "Kill Switch could not be changed. Protection is unconfirmed."))
                                  : lastError);
      }
      const bool confirmed = requested ? (snapshot.phase == VpnProtectionPhase::blocked ||
                                          snapshot.phase == VpnProtectionPhase::forwarding)
                                       : snapshot.phase == VpnProtectionPhase::off;
      if (!confirmed)
        throw KivError::state(snapshot.message.isEmpty()
                                  ? QString::fromUtf8(QT_TRANSLATE_NOOP("Kiv", "The system has not confirmed Kill Switch protection."))
                                  : snapshot.message);
      settings_.setKillSwitch(requested);
      prefs()->setBool(QStringLiteral("kill_switch"), requested);
      co_await _syncSharedDefaults();
      if (!self) co_return;
      errorMessage_.reset();
      spawn(telemetry().logEvent(QStringLiteral("kill_switch_applied"), {.fields = Json{{"enabled", requested}}}));
    }
  } catch (...) {
    const auto error = std::current_exception();
    if (!self) co_return;
    errorMessage_ = tunnel::shownText(error);
    if (!guardAnswered) {
      // The request may yet be carried out (or dropped): the guard's state is unknown until it
      // answers, and the screen follows what it then reports.
      protection_ = VpnProtectionSnapshot{};
      const BackendFailure& failure = backend->lastFailure();
      errorMessage_ = tunnel::shownText(
          failure, QCoreApplication::translate(
                       "Kiv", "The protection service did not answer. Kiv checks again when it answers."));
      _log(QStringLiteral("kill switch change unconfirmed: ") + describeError(error).text);
      _askGuardSoon();
    }
    spawn(telemetry().captureException(error, QStringLiteral("kill_switch_change_failed"),
                                       {.fields = Json{{"requested", requested}, {"previous", killSwitch()}}}));
  }
  if (!self) co_return;
  work_.end(tunnel::Work::killSwitchChange);
  // The change may have restarted the engine (through the protected start): a tunnel that did
  // not come back shows why, and reconnects.
  co_await _reconcileFromBackend();
  if (!self) co_return;
  if (tunnelWasUp && statusCode_ == 0 && !isConnecting()) {
    const QString reason = co_await _backendReason(QString::fromUtf8(QT_TRANSLATE_NOOP("Kiv", "The tunnel did not restart with the new protection.")));
    if (!self) co_return;
    errorMessage_ = _shownBackendReason(reason);
    spawn(telemetry().logEvent(QStringLiteral("kill_switch_restart_failed"),
                               {.level = QStringLiteral("error"), .message = reason, .fields = _ctxFields()}));
    if (machine_.attemptFailed(isActivated(), false) == tunnel::Machine::Decision::reconnect) _scheduleAutoReconnect();
  }
  notifyListeners();
}

QCoro::Task<void> VpnState::openProtectionSettings() {
  QPointer<VpnState> self(this);
  auto backend = backend_;
  try {
    const bool opened = co_await backend->openProtectionSettings();
    if (!self) co_return;
    if (!opened) throw KivError::state(QString::fromUtf8(QT_TRANSLATE_NOOP("Kiv", "Open system VPN settings to finish Kill Switch setup.")));
    spawn(telemetry().logEvent(QStringLiteral("kill_switch_settings_opened")));
  } catch (...) {
    const auto error = std::current_exception();
    if (!self) co_return;
    errorMessage_ = tunnel::shownText(error);
    spawn(telemetry().captureException(error, QStringLiteral("kill_switch_settings_failed")));
    notifyListeners();
  }
}

// ---------------------------------------------------------------------------------------------
// routing switches and debug logging

QCoro::Task<void> VpnState::_afterRoutingSettingChanged() {
  QPointer<VpnState> self(this);
  co_await _syncSharedDefaults();
  if (!self) co_return;
  notifyListeners();
  if (isConnecting() || statusCode_ == 1) {
    // The running connect built its configuration before the change: once it ends, the tunnel
    // restarts with the new value (the user asked to be connected).
    const quint64 word = machine_.wordSerial();
    co_await _serial([self, word]() -> QCoro::Task<void> {
      return [](QPointer<VpnState> s, quint64 word) -> QCoro::Task<void> {
        if (!s) co_return;
        co_await s->_waitForConnectToEnd();
        if (!s || s->disposed() || s->statusCode_ == 0) co_return;
        s->_log(QStringLiteral("routing changed during connect — restarting with the new value"));
        co_await s->_restartTunnel(word);
      }(self, word);
    });
    co_return;
  }
  // The user connects again to use the new value.
  if (isConnected()) co_await disconnect();
}

QCoro::Task<void> VpnState::setRuBypass(bool enabled) {
  if (settings_.refuses(QStringLiteral("ru_bypass"), enabled) && _refuseManaged(QStringLiteral("ru_bypass")))
    co_return;
  _log(QStringLiteral("ruBypass: ") + flagText(ruBypass()) + QStringLiteral(" → ") + flagText(enabled));
  spawn(telemetry().logEvent(QStringLiteral("setting_changed"),
                             {.fields = Json{{"setting", "ru_bypass"}, {"value", enabled}}}));
  settings_.setRuBypass(enabled);
  prefs()->setBool(QStringLiteral("ru_bypass"), enabled);
  co_await _afterRoutingSettingChanged();
}

QCoro::Task<void> VpnState::setAdBlock(bool enabled) {
  if (settings_.refuses(QStringLiteral("ad_block"), enabled) && _refuseManaged(QStringLiteral("ad_block")))
    co_return;
  _log(QStringLiteral("adBlock: ") + flagText(adBlock()) + QStringLiteral(" → ") + flagText(enabled));
  spawn(telemetry().logEvent(QStringLiteral("setting_changed"),
                             {.fields = Json{{"setting", "ad_block"}, {"value", enabled}}}));
  settings_.setAdBlock(enabled);
  prefs()->setBool(QStringLiteral("ad_block"), enabled);
  co_await _afterRoutingSettingChanged();
}

QCoro::Task<void> VpnState::setDebugLogging(bool enabled) {
  _log(QStringLiteral("debugLogging: ") + flagText(debugLogging()) + QStringLiteral(" → ") + flagText(enabled));
  spawn(telemetry().logEvent(QStringLiteral("setting_changed"),
                             {.fields = Json{{"setting", "debug_logging"}, {"value", enabled}}}));
  settings_.setDebugLogging(enabled);
  prefs()->setBool(QStringLiteral("debug_logging"), enabled);
  co_await _afterRoutingSettingChanged();
}

// ---------------------------------------------------------------------------------------------
// extended bypass and its domains (synced with the service, applied live)

QCoro::Task<void> VpnState::setAiBypass(bool enabled) {
  if (settings_.refuses(QStringLiteral("ai_bypass"), enabled) && _refuseManaged(QStringLiteral("ai_bypass")))
    co_return;
  QPointer<VpnState> self(this);
  _log(QStringLiteral("aiBypass: ") + flagText(aiBypass()) + QStringLiteral(" → ") + flagText(enabled));
  spawn(telemetry().logEvent(QStringLiteral("setting_changed"),
                             {.fields = Json{{"setting", "ai_bypass"}, {"value", enabled}}}));
  settings_.setAiBypass(enabled);
  auto store = prefs();
  store->setBool(QStringLiteral("ai_bypass"), enabled);
  store->setBool(kDirtyKey, true);
  co_await _syncSharedDefaults();
  if (!self) co_return;
  notifyListeners();
  _scheduleSettingsPush();
  _scheduleBypassLiveApply();
}

QCoro::Task<bool> VpnState::addBypassDomain(QString text) {
  if (settings_.isLocked(QStringLiteral("bypass_domains")) && _refuseManaged(QStringLiteral("bypass_domains")))
    co_return true;  // not an invalid domain: the managed text says why nothing changed
  // The one normalisation rule, shared with the configuration patcher.
  const auto normalized = normalizeDomainSuffix(toStd(text));
  if (!normalized) co_return false;
  const QString domain = fromStd(*normalized);
  if (bypassDomains().contains(domain)) co_return true;
  settings_.setBypassDomains(bypassDomains() + QStringList{domain});
  co_await _saveBypassDomains();
  co_return true;
}

QCoro::Task<void> VpnState::removeBypassDomain(QString domain) {
  if (!bypassDomains().contains(domain)) co_return;
  if (!settings_.canRemoveBypassDomain(domain) && _refuseManaged(QStringLiteral("bypass_domains"))) co_return;
  QStringList kept = bypassDomains();
  kept.removeAll(domain);
  settings_.setBypassDomains(kept);
  co_await _saveBypassDomains();
}

QCoro::Task<void> VpnState::_saveBypassDomains() {
  QPointer<VpnState> self(this);
  auto store = prefs();
  store->setStringList(QStringLiteral("bypass_domains"), bypassDomains());
  store->setBool(kDirtyKey, true);
  spawn(telemetry().logEvent(QStringLiteral("setting_changed"),
                             {.fields = Json{{"setting", "bypass_domains"}, {"count", bypassDomains().size()}}}));
  co_await _syncSharedDefaults();
  if (!self) co_return;
  notifyListeners();
  _scheduleSettingsPush();
  _scheduleBypassLiveApply();
}

void VpnState::_scheduleBypassLiveApply() {
  if (disposed() || !isConnected()) return;
  if (!bypassLiveApplyTimer_) {
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, [this] { spawn(_runBypassLiveApply()); });
    bypassLiveApplyTimer_ = timer;
  }
  // A burst of changes leads to one reconnect after the last one.
  bypassLiveApplyTimer_->start(timing_.bypassLiveApplyDelay);
}

QCoro::Task<void> VpnState::_runBypassLiveApply() {
  if (disposed() || !isConnected() || isConnecting()) co_return;
  spawn(telemetry().logEvent(QStringLiteral("bypass_live_apply"),
                             {.fields = Json{{"server", selectedServerId()}, {"method", activeMethod_}}}));
  co_await _restartTunnel(machine_.wordSerial());
}

void VpnState::_scheduleSettingsPush() {
  if (disposed()) return;
  if (!settingsPushTimer_) {
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, [this] { spawn(_pushSettingsToServer()); });
    settingsPushTimer_ = timer;
  }
  // After failures the wait doubles, up to 64 times the debounce.
  settingsPushTimer_->start(timing_.settingsPushDelay * (qint64{1} << std::min(settings_.pushFailures(), 6)));
}

QCoro::Task<void> VpnState::_pushSettingsToServer() {
  if (disposed() || subscriptionUrl().isEmpty() || !isActivated()) co_return;
  if (!settings_.beginPush()) co_return;  // the running one is followed by another
  QPointer<VpnState> self(this);
  auto panel = panel_;
  auto store = prefs();
  const Json body = settings_.pushBody();
  try {
    const std::optional<QString> updatedAt = co_await panel->pushSettings(subscriptionUrl(), body);
    if (!self) co_return;
    if (updatedAt) {
      store->setString(kSyncedAtKey, *updatedAt);
      // Changes made during this push are not in it: they stay dirty until the next push lands.
      if (!settings_.pushPending()) store->setBool(kDirtyKey, false);
      spawn(telemetry().logEvent(QStringLiteral("settings_synced"), {.fields = Json{{"direction", "push"}}}));
    }
    settings_.pushSucceeded();
  } catch (...) {
    const auto error = std::current_exception();
    if (!self) co_return;
    const QString text = describeError(error).text;
    _log(QStringLiteral("settings push failed: ") + text);
    spawn(telemetry().captureException(error, QStringLiteral("settings_push_failed"), {.message = text}));
    // Tried again with back-off; the unpushed mark stays until a push lands.
    settings_.pushFailed();
  }
  if (settings_.endPush()) _scheduleSettingsPush();
}

// ---------------------------------------------------------------------------------------------
// restore from the service

QCoro::Task<void> VpnState::restoreSettingsFromServer() {
  if (subscriptionUrl().isEmpty()) co_return;
  QPointer<VpnState> self(this);
  auto store = prefs();
  const QString skipped = QStringLiteral("settings restore skipped: local changes not yet pushed");  // technical cause
  if (store->getBool(kDirtyKey).value_or(false)) {
    _log(skipped);
    co_return;
  }
  try {
    auto panel = panel_;
    const auto fetched = co_await panel->fetchSettings(subscriptionUrl());
    if (!self || !fetched) co_return;
    // A change made while the fetch ran wins as well.
    if (store->getBool(kDirtyKey).value_or(false)) {
      _log(skipped);
      co_return;
    }
    const QString syncedAt = store->getString(kSyncedAtKey).value_or(QString());
    if (fetched->updatedAt && !syncedAt.isEmpty() && !(*fetched->updatedAt > syncedAt)) co_return;
    settings_.takeRestored(fetched->aiBypass, fetched->bypassDomains);
    store->setBool(QStringLiteral("ai_bypass"), aiBypass());
    store->setStringList(QStringLiteral("bypass_domains"), bypassDomains());
    if (fetched->updatedAt) store->setString(kSyncedAtKey, *fetched->updatedAt);
    co_await _syncSharedDefaults();
    if (!self) co_return;
    notifyListeners();
    spawn(telemetry().logEvent(QStringLiteral("settings_synced"), {.fields = Json{{"direction", "restore"}}}));
  } catch (...) {
    const auto error = std::current_exception();
    if (!self) co_return;
    const QString text = describeError(error).text;
    _log(QStringLiteral("settings restore failed: ") + text);
    spawn(telemetry().captureException(error, QStringLiteral("settings_restore_failed"), {.message = text}));
  }
}

// ---------------------------------------------------------------------------------------------
// privacy notice

QCoro::Task<void> VpnState::acceptPrivacyDisclosure() {
  prefs()->setBool(QStringLiteral("privacy_disclosure_v1"), true);
  enrollment_.setPrivacyAccepted(true);
  telemetry().setRemoteDeliveryAllowed(true);
  spawn(telemetry().logEvent(QStringLiteral("privacy_disclosure_accepted")));
  errorMessage_.reset();
  notifyListeners();
  co_return;
}

}  // namespace kiv
