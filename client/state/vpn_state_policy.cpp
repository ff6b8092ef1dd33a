// The organisation's managed policy on the state object: refusing managed changes, applying its
// values, its kill switch, enrollment without the enrollment screen; and the methods the
// subscription offers.
#include "core/telemetry.h"
#include "engine_config/engine_config.h"
#include "state/vpn_state.h"

namespace kiv {

bool VpnState::_refuseManaged(const QString& setting) {
  _log(QStringLiteral("refused a change of the managed setting ") + setting);
  spawn(telemetry().logEvent(QStringLiteral("managed_setting_refused"), {.fields = Json{{"setting", setting}}}));
  errorMessage_ = managedText();
  notifyListeners();
  return true;
}

bool VpnState::_applyPolicyValues(const ManagedPolicy* read) {
  const bool routingChanged = read ? settings_.applyPolicy(*read, *prefs()) : settings_.applyPolicy(*prefs());
  for (const QString& p : policy().problems)
    _log(QStringLiteral("managed policy (") + policy().source + QStringLiteral("): ") + p);
  if (policy().privacyNoticeAccepted.value_or(false) && !privacyAccepted()) {
    // The organisation informed its employees itself; the choice is not stored as the user's.
    enrollment_.setPrivacyAccepted(true);
    telemetry().setRemoteDeliveryAllowed(true);
  }
  return routingChanged;
}

void VpnState::_enforcePolicyKillSwitch() {
  if (disposed()) return;
  const std::optional<bool> wanted = settings_.policyKillSwitch(*prefs());
  if (!wanted) return;
  _log(QStringLiteral("managed policy: kill switch ") + (*wanted ? QStringLiteral("on") : QStringLiteral("off")));
  QPointer<VpnState> self(this);
  spawn(_serial([self, on = *wanted]() -> QCoro::Task<void> {
    if (self) return self->_runKillSwitchChange(on);
    return []() -> QCoro::Task<void> { co_return; }();
  }));
}

QCoro::Task<void> VpnState::_enrollFromPolicy() {
  if (isActivated() || disposed()) co_return;
  QPointer<VpnState> self(this);
  const ManagedPolicy& managed = policy();
  if (managed.subscriptionUrl) {
    // The same checks as a stored URL: one that setSubscriptionUrl refuses leaves the client as it was.
    co_await setSubscriptionUrl(*managed.subscriptionUrl);
    if (!self) co_return;
    if (!isActivated()) {
      settings_.addPolicyProblem(QStringLiteral("subscription_url: the URL was refused"));  // English on purpose: the report's; shown through shownPolicyProblem
      notifyListeners();
    } else {
      co_await restoreSettingsFromServer();
    }
    co_return;
  }
  if (managed.enrollmentCode) {
    _log(QStringLiteral("managed policy: enrolling with the organisation's code"));
    co_await activateWithCode(managed.enrollmentCode->toUpper());
  }
}

QCoro::Task<void> VpnState::reloadPolicy() {
  if (!deps_.policy || disposed() || !initialized()) co_return;
  QPointer<VpnState> self(this);
  const ManagedPolicy next = deps_.policy->read();
  if (next == settings_.readPolicy()) co_return;
  _log(QStringLiteral("managed policy changed"));
  const bool routingChanged = _applyPolicyValues(&next);
  notifyListeners();
  _enforcePolicyKillSwitch();
  if (routingChanged) {
    co_await _afterRoutingSettingChanged();
    if (!self) co_return;
  }
  co_await _enrollFromPolicy();
}

// ---------------------------------------------------------------------------------------------
// the methods the subscription offers

QCoro::Task<void> VpnState::_applyAvailableMethodsFromConfig(Json document) {
  QPointer<VpnState> self(this);
  const std::optional<QStringList> offered = UserSettings::offeredMethodsIn(document);
  if (!offered) co_return;
  const QStringList& list = *offered;
  bool changed = !_sameMethods(list, settings_.offeredMethods());
  settings_.setOfferedMethods(list);
  prefs()->setStringList(QStringLiteral("available_methods"), list);
  if (!availableMethods().contains(bypassMethod())) {
    settings_.setBypassMethod(_fallbackMethod());
    prefs()->setString(QStringLiteral("bypass_method"), bypassMethod());
    co_await _syncSharedDefaults();
    if (!self) co_return;
    changed = true;
  }
  if (changed) notifyListeners();
}

QCoro::Task<void> VpnState::_refreshAvailableMethodsFromSubscription() {
  if (!isActivated()) co_return;
  QPointer<VpnState> self(this);
  const QString url = subscriptionUrl();
  QString v2;
  try {
    v2 = fromStd(xhttpSubscriptionUrl(toStd(url)));
  } catch (const std::exception& e) {
    const QString text = QString::fromUtf8(e.what());
    _log(QStringLiteral("available methods refresh skipped: ") + text);
    spawn(telemetry().logEvent(QStringLiteral("available_methods_refresh_skipped"),
                               {.level = QStringLiteral("warning"), .fields = Json{{"reason", text}}}));
    co_return;
  }
  try {
    auto panel = panel_;
    Json document = co_await panel->fetchConfig(v2);
    if (!self || disposed() || subscriptionUrl() != url) co_return;
    co_await _applyAvailableMethodsFromConfig(std::move(document));
  } catch (...) {
    const auto error = std::current_exception();
    if (!self) co_return;
    const QString text = describeError(error).text;
    _log(QStringLiteral("available methods refresh failed: ") + text);
    spawn(telemetry().captureException(error, QStringLiteral("available_methods_refresh_failed"), {.message = text}));
  }
}

}  // namespace kiv
