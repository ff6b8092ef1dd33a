// Settings restore from the service and the privacy notice.
#include "core/telemetry.h"
#include "state/vpn_state.h"

namespace kiv {

QCoro::Task<void> VpnState::restoreSettingsFromServer() {
  if (subscriptionUrl_.isEmpty()) co_return;
  QPointer<VpnState> self(this);
  auto store = prefs();
  if (store->getBool(QStringLiteral("settings_dirty")).value_or(false)) {
    _log(QStringLiteral("settings restore skipped: local changes not yet pushed"));
    co_return;
  }
  try {
    auto panel = panel_;
    const auto fetched = co_await panel->fetchSettings(subscriptionUrl_);
    if (!self || !fetched) co_return;
    const QString syncedAt = store->getString(QStringLiteral("settings_synced_at")).value_or(QString());
    if (fetched->updatedAt && !syncedAt.isEmpty() && !(*fetched->updatedAt > syncedAt)) co_return;
    aiBypass_ = fetched->aiBypass;
    bypassDomains_ = fetched->bypassDomains;
    store->setBool(QStringLiteral("ai_bypass"), aiBypass_);
    store->setStringList(QStringLiteral("bypass_domains"), bypassDomains_);
    if (fetched->updatedAt) store->setString(QStringLiteral("settings_synced_at"), *fetched->updatedAt);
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

QCoro::Task<void> VpnState::acceptPrivacyDisclosure() {
  prefs()->setBool(QStringLiteral("privacy_disclosure_v1"), true);
  privacyAccepted_ = true;
  telemetry().setRemoteDeliveryAllowed(true);
  spawn(telemetry().logEvent(QStringLiteral("privacy_disclosure_accepted")));
  errorMessage_.reset();
  notifyListeners();
  co_return;
}

QCoro::Task<void> VpnState::setKillSwitch(bool enabled) {
  QPointer<VpnState> self(this);
  co_await killSwitchQueue_.run<void>([self, enabled]() -> QCoro::Task<void> {
    if (self) return self->_runKillSwitchChange(enabled);
    return []() -> QCoro::Task<void> { co_return; }();
  });
}

QCoro::Task<void> VpnState::_runKillSwitchChange(bool requested) {
  QPointer<VpnState> self(this);
  const bool previous = killSwitch_;
  killSwitchBusy_ = true;
  ++protectionGeneration_;
  notifyListeners();
  _log(QStringLiteral("killSwitch requested: ") + (previous ? QStringLiteral("true") : QStringLiteral("false")) +
       QStringLiteral(" → ") + (requested ? QStringLiteral("true") : QStringLiteral("false")));
  auto backend = backend_;
  try {
    const bool accepted = co_await backend->setKillSwitch(requested);
    if (!self) co_return;
    const VpnProtectionSnapshot snapshot = co_await withTimeLimit(backend->getProtectionState(), timing_.protectionLimit);
    if (!self) co_return;
    protection_ = snapshot;
    if (snapshot.phase == VpnProtectionPhase::requiresAction) {
      errorMessage_.reset();
      spawn(telemetry().logEvent(QStringLiteral("kill_switch_setup_required"), {.fields = Json{{"requested", requested}}}));
    } else {
      if (!accepted) {
        const QString lastError = co_await backend->getLastError();
        if (!self) co_return;
        throw KivError::state(lastError.isEmpty()
                                  ? QStringLiteral("Kill Switch could not be changed. Protection is unconfirmed.")
                                  : lastError);
      }
      const bool confirmed = requested ? (snapshot.phase == VpnProtectionPhase::blocked ||
                                          snapshot.phase == VpnProtectionPhase::forwarding)
                                       : snapshot.phase == VpnProtectionPhase::off;
      if (!confirmed)
        throw KivError::state(snapshot.message.isEmpty()
                                  ? QStringLiteral("The system has not confirmed Kill Switch protection.")
                                  : snapshot.message);
      killSwitch_ = requested;
      prefs()->setBool(QStringLiteral("kill_switch"), requested);
      co_await _syncSharedDefaults();
      if (!self) co_return;
      errorMessage_.reset();
      spawn(telemetry().logEvent(QStringLiteral("kill_switch_applied"), {.fields = Json{{"enabled", requested}}}));
    }
  } catch (...) {
    const auto error = std::current_exception();
    if (!self) co_return;
    errorMessage_ = describeError(error).text;
    spawn(telemetry().captureException(error, QStringLiteral("kill_switch_change_failed"),
                                       {.fields = Json{{"requested", requested}, {"previous", killSwitch_}}}));
  }
  if (!self) co_return;
  killSwitchBusy_ = false;
  notifyListeners();
}

}  // namespace kiv
