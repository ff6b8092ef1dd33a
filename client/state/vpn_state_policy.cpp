// The organisation's managed policy: preset and locked settings, the methods it allows, its
// bypass domains, enrollment without the enrollment screen, and its problems on screen.
#include "core/telemetry.h"
#include "engine_config/bypass_domains.h"
#include "state/vpn_state.h"

#include <QCoreApplication>

#include <QCoreApplication>

namespace kiv {

QStringList VpnState::availableMethods() const {
  if (!policy_.methods) return availableMethods_;
  QStringList allowed;
  for (const QString& m : availableMethods_)
    if (policy_.methods->contains(m)) allowed << m;
  // None of the offered methods is allowed: the subscription's own list rather than none at all
  // (the policy's problem says so).
  return allowed.isEmpty() ? availableMethods_ : allowed;
}

QString VpnState::_fallbackMethod() const {
  const QStringList allowed = availableMethods();
  if (!policy_.methods || allowed.contains(QStringLiteral("direct")) || allowed.isEmpty()) return QStringLiteral("direct");
  return allowed.first();
}

QString VpnState::policyProblemsText() const {
  QStringList shown;
  for (const QString& p : policy_.problems) shown << shownPolicyProblem(p);
  return shown.isEmpty() ? QString() : QCoreApplication::translate("Kiv", "Organisation policy: %1").arg(shown.join(QStringLiteral("; ")));
}

bool VpnState::canRemoveBypassDomain(const QString& domain) const {
  return !policy_.isLocked(QStringLiteral("bypass_domains")) && !policyDomains_.contains(domain);
}

bool VpnState::_refuseManaged(const QString& setting) {
  _log(QStringLiteral("refused a change of the managed setting ") + setting);
  spawn(telemetry().logEvent(QStringLiteral("managed_setting_refused"), {.fields = Json{{"setting", setting}}}));
  errorMessage_ = managedText();
  notifyListeners();
  return true;
}

bool VpnState::_mergePolicyDomains() {
  bool added = false;
  for (const QString& d : policyDomains_) {
    if (bypassDomains_.contains(d)) continue;
    bypassDomains_.append(d);
    added = true;
  }
  return added;
}

bool VpnState::_applyPolicyValues() {
  auto store = prefs();
  // The policy's domains in their normal form; one that is no domain is a problem of the policy.
  policyDomains_.clear();
  for (const QString& d : policy_.bypassDomains) {
    if (auto n = normalizeDomainSuffix(toStd(d))) {
      if (!policyDomains_.contains(fromStd(*n))) policyDomains_ << fromStd(*n);
    } else {
      policy_.problems << QStringLiteral("bypass_domains: \"%1\" is not a domain").arg(d.left(64));  // English on purpose: the report's; shown through shownPolicyProblem
    }
  }
  if (policy_.methods) {
    bool anyOffered = false;
    for (const QString& m : availableMethods_) anyOffered |= policy_.methods->contains(m);
    if (!anyOffered) policy_.problems << QStringLiteral("methods: the subscription offers none of them");  // English on purpose: the report's; shown through shownPolicyProblem
  }
  for (const QString& p : policy_.problems)
    _log(QStringLiteral("managed policy (") + policy_.source + QStringLiteral("): ") + p);

  bool routingChanged = false;
  const auto preset = [&](const QString& key, const std::optional<bool>& value, bool& member) {
    if (!value) return;
    const bool locked = policy_.isLocked(key);
    // Not locked: only a value the user has not chosen yet, kept as their own from then on.
    if (!locked && store->contains(key)) return;
    if (!locked) store->setBool(key, *value);
    if (member == *value) return;
    member = *value;
    routingChanged = true;
  };
  preset(QStringLiteral("ru_bypass"), policy_.ruBypass, ruBypass_);
  preset(QStringLiteral("ai_bypass"), policy_.aiBypass, aiBypass_);
  preset(QStringLiteral("ad_block"), policy_.adBlock, adBlock_);
  routingChanged |= _mergePolicyDomains();

  if (!availableMethods().contains(bypassMethod_)) {
    bypassMethod_ = _fallbackMethod();
    store->setString(QStringLiteral("bypass_method"), bypassMethod_);
    routingChanged = true;
  }
  if (policy_.privacyNoticeAccepted.value_or(false) && !privacyAccepted_) {
    // The organisation informed its employees itself; the choice is not stored as the user's.
    privacyAccepted_ = true;
    telemetry().setRemoteDeliveryAllowed(true);
  }
  return routingChanged;
}

void VpnState::_enforcePolicyKillSwitch() {
  if (!policy_.killSwitch || disposed_) return;
  const bool locked = policy_.isLocked(QStringLiteral("kill_switch"));
  // A preset value counts until the user's own choice has been stored (after a confirmed change).
  if (!locked && prefs()->contains(QStringLiteral("kill_switch"))) return;
  const bool wanted = *policy_.killSwitch;
  if (killSwitch_ == wanted) return;
  _log(QStringLiteral("managed policy: kill switch ") + (wanted ? QStringLiteral("on") : QStringLiteral("off")));
  QPointer<VpnState> self(this);
  spawn(_serial([self, wanted]() -> QCoro::Task<void> {
    if (self) return self->_runKillSwitchChange(wanted);
    return []() -> QCoro::Task<void> { co_return; }();
  }));
}

QCoro::Task<void> VpnState::_enrollFromPolicy() {
  if (isActivated() || disposed_) co_return;
  QPointer<VpnState> self(this);
  if (policy_.subscriptionUrl) {
    // The same checks as a stored URL: one that setSubscriptionUrl refuses leaves the client as it was.
    co_await setSubscriptionUrl(*policy_.subscriptionUrl);
    if (!self) co_return;
    if (!isActivated()) {
      policy_.problems << QStringLiteral("subscription_url: the URL was refused");  // English on purpose: the report's; shown through shownPolicyProblem
      notifyListeners();
    } else {
      co_await restoreSettingsFromServer();
    }
    co_return;
  }
  if (policy_.enrollmentCode) {
    _log(QStringLiteral("managed policy: enrolling with the organisation's code"));
    co_await activateWithCode(policy_.enrollmentCode->toUpper());
  }
}

QCoro::Task<void> VpnState::reloadPolicy() {
  if (!deps_.policy || disposed_ || !initialized_) co_return;
  QPointer<VpnState> self(this);
  ManagedPolicy next = deps_.policy->read();
  if (next == readPolicy_) co_return;
  _log(QStringLiteral("managed policy changed"));
  readPolicy_ = next;
  policy_ = std::move(next);
  const bool routingChanged = _applyPolicyValues();
  notifyListeners();
  _enforcePolicyKillSwitch();
  if (routingChanged) {
    co_await _afterRoutingSettingChanged();
    if (!self) co_return;
  }
  co_await _enrollFromPolicy();
}

}  // namespace kiv
