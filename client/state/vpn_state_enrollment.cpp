// Enrollment (code -> subscription URL), the subscription URL itself, the settings the service
// delivers with the subscription, and the privacy screen's action.
#include <QCoreApplication>
#include <QUrl>

#include "core/telemetry.h"
#include "core/trust_policy.h"
#include "engine_config/bypass_domains.h"
#include "engine_config/engine_config.h"
#include "panel/subscription_service.h"
#include "state/vpn_state.h"

namespace kiv {

namespace {

QString stripLeadingException(const QString& text) {
  static const QString prefix = QStringLiteral("Exception: ");  // technical cause
  return text.startsWith(prefix) ? text.mid(prefix.size()) : text;
}

QString asText(const Json& value) {
  if (value.is_string()) return fromStd(value.get<std::string>());
  if (value.is_null()) return {};
  return fromStd(value.dump());
}

QStringList normalizedDomains(const QStringList& entries) {
  QStringList out;
  for (const QString& e : entries)
    if (auto n = normalizeDomainSuffix(toStd(e))) out << fromStd(*n);
  return out;
}

QStringList textsOf(const Json& list) {
  QStringList out;
  for (const auto& v : list) out << asText(v);
  return out;
}

}  // namespace

QString VpnState::enrollmentUrlFor(const QString& code) const { return enrollment_.enrollmentUrlFor(code); }

QString VpnState::privacyPolicyUrl() const { return enrollment_.privacyPolicyUrl(); }

void VpnState::requestActivate(const QString& code) {
  const QString normalized = code.trimmed().toUpper();
  if (normalized.isEmpty()) {
    // Nothing is sent; the screen says what to do instead of staying silent.
    enrollment_.refuseEmptyCode();
    return;
  }
  spawn(activateWithCode(normalized));
}

QCoro::Task<void> VpnState::activateWithCode(QString code) {
  if (!enrollment_.beginActivation()) co_return;
  QPointer<VpnState> self(this);
  _log(QStringLiteral("activating with code (length=") + QString::number(code.size()) + QStringLiteral(")"));

  std::exception_ptr error;
  try {
    auto panel = panel_;
    const Json reply = co_await panel->fetchActivation(enrollmentUrlFor(code));
    if (!self) co_return;
    const auto [url, name] = Enrollment::readReply(reply);
    requireSecurePanelUrl(QUrl(url));

    Json first = co_await panel->fetchConfig(url);
    if (!self) co_return;
    std::optional<Json> second;
    if (!first.contains("available_methods")) {
      second = co_await panel->fetchConfig(fromStd(xhttpSubscriptionUrl(toStd(url))));
      if (!self) co_return;
    }

    co_await setSubscriptionUrl(url);
    if (!self) co_return;
    // The account's servers, so the locations list offers them before the first connect.
    co_await _updateServersFromConfig(first, QStringLiteral("activation"));
    if (!self) co_return;
    co_await _applyAvailableMethodsFromConfig(std::move(first));
    if (!self) co_return;
    if (second) {
      co_await _applyAvailableMethodsFromConfig(std::move(*second));
      if (!self) co_return;
    }

    enrollment_.setUserName(name);
    prefs()->setString(QStringLiteral("user_name"), name);
    co_await _syncSharedDefaults();
    if (!self) co_return;

    co_await telemetry().updateContext(TelemetryContext{.subscriptionUrl = url, .userId = name});
    co_await telemetry().logEvent(QStringLiteral("activation_completed"),
                                  {.level = QStringLiteral("info"), .fields = Json{{"user_id", name}}});
    if (!self) co_return;
    _log(QStringLiteral("activation complete — user=") + name);
  } catch (...) {
    error = std::current_exception();
  }
  if (!self) co_return;
  std::optional<QString> shown;
  if (error) {
    const QString text = describeError(error).text;
    _log(QStringLiteral("activation failed: ") + text);
    spawn(telemetry().captureException(error, QStringLiteral("activation_failed"), {.message = text}));
    shown = shownEnrollmentError(stripLeadingException(text));
  }
  enrollment_.finishActivation(shown);
  notifyListeners();
}

QCoro::Task<void> VpnState::setSubscriptionUrl(QString url) {
  QPointer<VpnState> self(this);
  // Plain HTTP would send the account token and the configuration in clear.
  if (!isAcceptableSubscriptionUrl(url) || isRefusedPlainHttp(QUrl(url))) {
    const QUrl parsed(url, QUrl::StrictMode);
    const bool parses = parsed.isValid();
    _log(QStringLiteral("rejecting subscription URL with scheme=") + (parses ? parsed.scheme() : QString()));
    spawn(telemetry().logEvent(
        QStringLiteral("subscription_url_rejected"),
        {.level = QStringLiteral("warning"),
         .fields = Json{{"scheme", parses ? parsed.scheme() : QStringLiteral("(unparseable)")},
                        {"has_host", parses && !parsed.host().isEmpty()}}}));
    co_return;
  }
  enrollment_.setSubscriptionUrl(url);
  prefs()->setString(QStringLiteral("subscription_url"), url);
  co_await _syncSharedDefaults();
  if (!self) co_return;
  // Engine files of a previous account must not survive the switch.
  co_await _reconcileNativeRuntimeState(true);
  if (!self) co_return;
  co_await telemetry().updateContext(TelemetryContext{.subscriptionUrl = url});
  if (!self) co_return;
  co_await _refreshAvailableMethodsFromSubscription();
  if (!self) co_return;
  co_await telemetry().logEvent(QStringLiteral("subscription_url_updated"),
                                {.level = QStringLiteral("info"), .fields = Json{{"configured", true}}});
  if (!self) co_return;
  notifyListeners();
}

void VpnState::_applyRemoteSettings(Json& document) {
  if (!document.is_object()) return;
  const auto member = document.find("_kiv_settings");
  if (member == document.end()) return;
  Json settings = std::move(*member);
  document.erase("_kiv_settings");
  if (settings.is_null()) return;
  if (!settings.is_object())
    throw KivError::plain(QStringLiteral("Invalid subscription config: _kiv_settings must be an object"));  // technical cause
  const auto ai = settings.find("ai_bypass_domains");
  if (ai != settings.end() && ai->is_array()) enrollment_.setRemoteAiBypassDomains(normalizedDomains(textsOf(*ai)));
  spawn(_applySettingsFromConfig(std::move(settings)));
  _log(QStringLiteral("remote settings applied"));
}

QCoro::Task<void> VpnState::_applySettingsFromConfig(Json settings) {
  QPointer<VpnState> self(this);
  auto store = prefs();
  if (store->getBool(QStringLiteral("settings_dirty")).value_or(false)) {
    _log(QStringLiteral("config settings restore skipped: local changes not yet pushed"));
    co_return;
  }
  const auto stampMember = settings.find("settings_updated_at");
  const QString stamp = stampMember != settings.end() ? asText(*stampMember) : QString();
  const QString synced = store->getString(QStringLiteral("settings_synced_at")).value_or(QString());
  if (stamp.isEmpty() || !(synced.isEmpty() || synced < stamp)) co_return;

  const UserSettings::Taken taken = settings_.takeFromDocument(settings);
  if (taken.aiBypass) store->setBool(QStringLiteral("ai_bypass"), aiBypass());
  if (taken.bypassDomains) store->setStringList(QStringLiteral("bypass_domains"), bypassDomains());
  const bool changed = taken.any();

  store->setString(QStringLiteral("settings_synced_at"), stamp);
  if (!changed) co_return;
  co_await _syncSharedDefaults();
  if (!self) co_return;
  notifyListeners();
  spawn(telemetry().logEvent(QStringLiteral("settings_synced"),
                             {.level = QStringLiteral("info"), .fields = Json{{"direction", "config_restore"}}}));
}

namespace {
QCoro::Task<void> acceptFromScreen(QPointer<VpnState> state) {
  std::exception_ptr error;
  try {
    co_await state->acceptPrivacyDisclosure();
  } catch (...) {
    error = std::current_exception();
  }
  if (!error) co_return;
  spawn(telemetry().captureException(error, QStringLiteral("privacy_disclosure_save_failed")));
  if (state) emit state->privacyAcceptFailed(QCoreApplication::translate("Kiv", "Could not save your choice. Please try again."));
}
}  // namespace

void VpnState::requestAcceptPrivacy() { spawn(acceptFromScreen(QPointer<VpnState>(this))); }

}  // namespace kiv
