// The panel client's settings sync: the user's routing settings fetched from and pushed to the panel.
#include "panel/subscription_service.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUrlQuery>

#include "build_settings.h"
#include "core/async.h"
#include "core/errors.h"
#include "core/telemetry.h"
#include "core/trust_policy.h"
#include "panel/panel_detail.h"
#include "panel/panel_redaction.h"
#include "engine_config/subscription_validation.h"

namespace kiv {

using namespace panel_detail;

// ---------------------------------------------------------------------------------------------
// settings sync

namespace {
// A settings reply other than 200 fails the call; 404 (no settings stored) is handled before.
void requireOk(const PanelResponse& response, const QString& what, const QUrl& url) {
  if (response.status != 200)
    throw KivError::httpStatus(response.status, what + QStringLiteral(" failed: HTTP ") +
                                                    QString::number(response.status) + QStringLiteral(", uri = ") +
                                                    SubscriptionService::_redactUri(url));
}
}  // namespace

QCoro::Task<std::optional<Json>> SubscriptionService::_settingsCall(QString subscriptionUrl, QString what, QString event,
                                                                    PortAttempt attempt) {
  const QString token = _extractSubscriptionToken(subscriptionUrl);
  requireSecurePanelUrl(QUrl(subscriptionUrl));
  const QUrl url = _sameOriginUrl(subscriptionUrl, QStringLiteral("/api/settings/") + token);
  Json result;
  std::exception_ptr error;
  try {
    result = co_await _throughPanelFallbacks(url, std::move(attempt));
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    const QString text = describeError(error).text;
    _log(what + QStringLiteral(" failed: ") + text);
    capture(error, event, text);
    co_return std::nullopt;
  }
  co_return result;
}

QCoro::Task<Json> SubscriptionService::_fetchSettingsFromNetwork(QUrl url, std::optional<QString> dialTarget) {
  const PanelResponse response = co_await _exchange(
      _panelRequest(url, std::move(dialTarget), settings_.settingsTimeout, QStringLiteral("settings")));
  if (response.status == 404) co_return Json(nullptr);
  requireOk(response, QStringLiteral("Settings fetch"), url);
  co_return parseSettingsBody(response.body);
}

QCoro::Task<std::optional<SyncedSettings>> SubscriptionService::fetchSettings(QString subscriptionUrl) {
  const std::optional<Json> reply = co_await _settingsCall(
      subscriptionUrl, QStringLiteral("settings fetch"), QStringLiteral("settings_fetch_failed"),
      [this](QUrl candidate, std::optional<QString> d) {
        return _fetchSettingsFromNetwork(std::move(candidate), std::move(d));
      });
  if (!reply || reply->is_null()) co_return std::nullopt;
  Json result = std::move(*reply);
  SyncedSettings out;
  out.aiBypass = result["ai_bypass"].get<bool>();
  out.bypassDomains = jsonStringList(result["bypass_domains"]);
  if (result["updated_at"].is_string()) out.updatedAt = fromStd(result["updated_at"].get<std::string>());
  co_return out;
}

QCoro::Task<Json> SubscriptionService::_pushSettingsToNetwork(QUrl url, Json body, std::optional<QString> dialTarget) {
  const PanelResponse response = co_await _exchange(
      _panelRequest(url, std::move(dialTarget), settings_.settingsTimeout, QStringLiteral("settings"), "PUT", &body));
  if (response.status == 404) co_return Json(nullptr);
  requireOk(response, QStringLiteral("Settings push"), url);
  if (!strictUtf8Length(response.body))
    throw KivError::format(QStringLiteral("Invalid settings response: body is not valid UTF-8"));
  const auto doc = parseJson(response.body);
  if (!doc || !doc->is_object()) co_return Json(nullptr);
  const auto stamp = doc->find("updated_at");
  if (stamp == doc->end() || stamp->is_null()) co_return Json(nullptr);
  if (!stamp->is_string()) throw KivError::format(QStringLiteral("Invalid settings response: updated_at must be a string"));
  co_return *stamp;
}

QCoro::Task<std::optional<QString>> SubscriptionService::pushSettings(QString subscriptionUrl, Json body) {
  const std::optional<Json> reply = co_await _settingsCall(
      subscriptionUrl, QStringLiteral("settings push"), QStringLiteral("settings_push_http_failed"),
      [this, body](QUrl candidate, std::optional<QString> d) {
        return _pushSettingsToNetwork(std::move(candidate), body, std::move(d));
      });
  if (!reply || !reply->is_string()) co_return std::nullopt;
  co_return fromStd(reply->get<std::string>());
}

}  // namespace kiv
