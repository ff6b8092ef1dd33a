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

QCoro::Task<Json> SubscriptionService::_fetchSettingsFromNetwork(QUrl url, std::optional<QString> dialTarget) {
  PanelRequest request;
  request.url = url;
  request.dialTarget = std::move(dialTarget);
  request.responseTimeout = settings_.settingsTimeout;
  request.replyName = QStringLiteral("settings");
  const PanelResponse response = co_await _exchange(std::move(request));
  if (response.status == 404) co_return Json(nullptr);
  if (response.status != 200)
    throw KivError::httpStatus(response.status, QStringLiteral("Settings fetch failed: HTTP ") +
                                                    QString::number(response.status) + QStringLiteral(", uri = ") +
                                                    _redactUri(url));
  co_return parseSettingsBody(response.body);
}

QCoro::Task<std::optional<SyncedSettings>> SubscriptionService::fetchSettings(QString subscriptionUrl) {
  const QString token = _extractSubscriptionToken(subscriptionUrl);
  requireSecurePanelUrl(QUrl(subscriptionUrl));
  const QUrl url = _sameOriginUrl(subscriptionUrl, QStringLiteral("/api/settings/") + token);
  Json result;
  std::exception_ptr error;
  try {
    result = co_await _withPanelAddressFallback(url, [this, url](std::optional<QString> dial) {
      return _fetchWithPortFallback(url, std::move(dial), [this](QUrl candidate, std::optional<QString> d) {
        return _fetchSettingsFromNetwork(std::move(candidate), std::move(d));
      });
    });
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    const QString text = describeError(error).text;
    _log(QStringLiteral("settings fetch failed: ") + text);
    capture(error, QStringLiteral("settings_fetch_failed"), text);
    co_return std::nullopt;
  }
  if (result.is_null()) co_return std::nullopt;
  SyncedSettings out;
  out.aiBypass = result["ai_bypass"].get<bool>();
  out.bypassDomains = jsonStringList(result["bypass_domains"]);
  if (result["updated_at"].is_string()) out.updatedAt = fromStd(result["updated_at"].get<std::string>());
  co_return out;
}

QCoro::Task<Json> SubscriptionService::_pushSettingsToNetwork(QUrl url, Json body, std::optional<QString> dialTarget) {
  PanelRequest request;
  request.method = "PUT";
  request.url = url;
  request.dialTarget = std::move(dialTarget);
  request.body = dumpJson(body);
  request.headers = {{"content-type", "application/json"}};
  request.responseTimeout = settings_.settingsTimeout;
  request.replyName = QStringLiteral("settings");
  const PanelResponse response = co_await _exchange(std::move(request));
  if (response.status == 404) co_return Json(nullptr);
  if (response.status != 200)
    throw KivError::httpStatus(response.status, QStringLiteral("Settings push failed: HTTP ") +
                                                    QString::number(response.status) + QStringLiteral(", uri = ") +
                                                    _redactUri(url));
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
  const QString token = _extractSubscriptionToken(subscriptionUrl);
  requireSecurePanelUrl(QUrl(subscriptionUrl));
  const QUrl url = _sameOriginUrl(subscriptionUrl, QStringLiteral("/api/settings/") + token);
  Json result;
  std::exception_ptr error;
  try {
    result = co_await _withPanelAddressFallback(url, [this, url, body](std::optional<QString> dial) {
      return _fetchWithPortFallback(url, std::move(dial), [this, body](QUrl candidate, std::optional<QString> d) {
        return _pushSettingsToNetwork(std::move(candidate), body, std::move(d));
      });
    });
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    const QString text = describeError(error).text;
    _log(QStringLiteral("settings push failed: ") + text);
    capture(error, QStringLiteral("settings_push_http_failed"), text);
    co_return std::nullopt;
  }
  if (!result.is_string()) co_return std::nullopt;
  co_return fromStd(result.get<std::string>());
}

}  // namespace kiv
