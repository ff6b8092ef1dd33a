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

}  // namespace kiv
