#include "services/clash_api_client.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QPointer>
#include <QStringDecoder>
#include <QUrlQuery>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "core/async.h"
#include "core/errors.h"
#include "core/telemetry.h"
#include "services/windows_protection.h"

namespace kiv {
namespace {

// Bytes per second from a change of a total; saturates instead of overflowing on huge totals.
qint64 bytesPerSecond(qint64 delta, qint64 elapsedMs) {
  constexpr qint64 kMax = std::numeric_limits<qint64>::max();
  if (delta <= kMax / 1000) return delta * 1000 / elapsedMs;
  const double rate = static_cast<double>(delta) * 1000.0 / static_cast<double>(elapsedMs);
  return rate >= 9223372036854775808.0 ? kMax : static_cast<qint64>(rate);
}

}  // namespace

QString formatSpeed(qint64 bytesPerSecond) {
  if (bytesPerSecond < 1024) return QStringLiteral("%1 B/s").arg(std::max<qint64>(bytesPerSecond, 0));
  static const char* units[] = {"KiB/s", "MiB/s", "GiB/s", "TiB/s"};
  double value = static_cast<double>(bytesPerSecond) / 1024.0;
  int unit = 0;
  while (value >= 1024.0 && unit < 3) {
    value /= 1024.0;
    ++unit;
  }
  return QStringLiteral("%1 %2").arg(value, 0, 'f', 1).arg(QLatin1String(units[unit]));
}

std::optional<qint64> clampedEngineCount(const Json& value) {
  constexpr qint64 kMax = std::numeric_limits<qint64>::max();
  if (value.is_number_unsigned()) return static_cast<qint64>(std::min<std::uint64_t>(value.get<std::uint64_t>(), kMax));
  if (value.is_number_integer()) return std::max<std::int64_t>(value.get<std::int64_t>(), 0);
  if (!value.is_number_float()) return std::nullopt;
  const double v = value.get<double>();
  if (std::isnan(v) || v <= 0) return 0;
  // 2^63 is the first double past the range; below it llround is defined.
  if (v >= 9223372036854775808.0) return kMax;
  return static_cast<qint64>(std::llround(v));
}

ClashApiClient::ClashApiClient(quint16 port, QString probeUrl, std::chrono::milliseconds pollInterval,
                               std::function<bool()> engineRunning, QObject* parent)
    : QObject(parent),
      port_(port),
      secret_(newUrlSafeToken()),
      probeUrl_(std::move(probeUrl)),
      pollInterval_(pollInterval),
      engineRunning_(std::move(engineRunning)) {}

QString ClashApiClient::withApi(const QString& configText) const {
  auto decoded = parseJson(configText);
  if (!decoded || !decoded->is_object()) return configText;
  Json config = std::move(*decoded);
  Json experimental = config.contains("experimental") && config["experimental"].is_object() ? config["experimental"]
                                                                                             : Json::object();
  experimental["clash_api"] = Json{{"external_controller", "127.0.0.1:" + std::to_string(port_)},
                                   {"secret", toStd(secret_)}};
  config["experimental"] = std::move(experimental);
  return dumpJsonText(config);
}

QUrl ClashApiClient::uri(const QString& path, const QList<std::pair<QString, QString>>& query) const {
  QUrl url;
  url.setScheme(QStringLiteral("http"));
  url.setHost(QStringLiteral("127.0.0.1"));
  url.setPort(port_);
  url.setPath(path, QUrl::StrictMode);
  if (!query.isEmpty()) {
    QUrlQuery q;
    for (const auto& [k, v] : query) q.addQueryItem(QString::fromLatin1(QUrl::toPercentEncoding(k)),
                                                   QString::fromLatin1(QUrl::toPercentEncoding(v)));
    url.setQuery(q);
  }
  return url;
}

std::optional<QString> ClashApiClient::pathSegment(const QString& tag) {
  // QUrl turns "%2E" back into ".", so a dot tag would still climb out of its place.
  if (tag.isEmpty() || tag == QLatin1String(".") || tag == QLatin1String("..")) return std::nullopt;
  return QString::fromLatin1(QUrl::toPercentEncoding(tag));
}

QCoro::Task<std::optional<Json>> ClashApiClient::request(QByteArray method, QUrl url, std::optional<QString> body,
                                                         Outcome* outcome) {
  QPointer<ClashApiClient> self(this);
  auto manager = std::make_unique<QNetworkAccessManager>();
  manager->setProxy(QNetworkProxy::NoProxy);
  QNetworkRequest request(url);
  request.setRawHeader("authorization", "Bearer " + secret_.toLatin1());
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  QByteArray payload;
  if (body) {
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json; charset=utf-8"));
    payload = body->toUtf8();
  }
  QNetworkReply* reply = body ? manager->sendCustomRequest(request, method, payload)
                              : manager->sendCustomRequest(request, method);
  auto ended = makeCompletion();
  QObject::connect(reply, &QNetworkReply::finished, ended.get(), [ended] { ended->complete(); });
  if (!reply->isFinished()) co_await waitFor(ended);

  std::optional<Json> result;
  std::exception_ptr error;
  try {
    const QVariant statusAttr = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!statusAttr.isValid()) throw KivError(ErrorKind::Socket, QStringLiteral("Clash API: ") + reply->errorString());
    const int status = statusAttr.toInt();
    if (outcome) outcome->status = status;
    const QByteArray bytes = reply->readAll();
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
    const QString text = decoder.decode(bytes);
    if (decoder.hasError()) throw KivError::format(QStringLiteral("Clash API answer is not valid UTF-8"));
    if (text.isEmpty()) {
      result = Json::object();
    } else {
      auto decoded = parseJson(text);
      if (!decoded) throw KivError::format(QStringLiteral("Clash API answer is not JSON (status %1)").arg(status));
      if (decoded->is_object())
        result = std::move(*decoded);
      else if (status < 400)
        result = Json{{"value", std::move(*decoded)}};
      else
        throw KivError::format(QStringLiteral("Clash API error answer is not an object (status %1)").arg(status));
    }
  } catch (...) {
    error = std::current_exception();
  }
  reply->abort();
  delete reply;
  manager.reset();
  if (error) {
    if (outcome) outcome->failure = error;
    if (self) spawn(telemetry().captureException(error, QStringLiteral("windows_backend_clash_request_failed")));
    co_return std::nullopt;
  }
  co_return result;
}

QCoro::Task<bool> ClashApiClient::select(QString selectorTag, QString outboundTag) {
  // A switch the engine did not make is a failure with its reason, so that the connection model
  // can tell a dropped API connection (worth a restart) from a refusal: an error status, even with
  // a JSON body, means the selector kept its member.
  const auto segment = pathSegment(selectorTag);
  if (!segment) throw KivError::plain(QStringLiteral("Clash API: selector tag cannot name a proxy"));
  Outcome outcome;
  const auto answer = co_await request(QByteArrayLiteral("PUT"), uri(QStringLiteral("/proxies/") + *segment),
                                       dumpJsonText(Json{{"name", outboundTag}}), &outcome);
  if (!answer) {
    if (outcome.failure) std::rethrow_exception(outcome.failure);
    co_return false;
  }
  if (outcome.status >= 400) {
    const auto message = answer->find("message");
    const QString reason = message != answer->end() && message->is_string() ? fromStd(message->get<std::string>())
                                                                             : QStringLiteral("status %1").arg(outcome.status);
    throw KivError::plain(QStringLiteral("Clash API: ") + reason.left(300));
  }
  co_return true;
}

QCoro::Task<std::optional<qint64>> ClashApiClient::delay(QString tag) {
  const auto segment = pathSegment(tag);
  if (!segment) co_return std::nullopt;
  const auto answer = co_await request(
      QByteArrayLiteral("GET"), uri(QStringLiteral("/proxies/") + *segment + QStringLiteral("/delay"),
                                    {{QStringLiteral("url"), probeUrl_}, {QStringLiteral("timeout"), QStringLiteral("3000")}}));
  if (!answer) co_return std::nullopt;
  const auto it = answer->find("delay");
  if (it == answer->end() || !it->is_number()) co_return std::nullopt;
  // Whole milliseconds (truncated, as the engine reports them); clamped before any cast.
  const Json& value = *it;
  co_return clampedEngineCount(value.is_number_float() ? Json(std::trunc(value.get<double>())) : value);
}

QCoro::Task<std::optional<QVariantMap>> ClashApiClient::groupDelays(QString groupTag) {
  // The engine tests every member of the group at once and answers {member: delay} for those
  // that answered within the time-out.
  const auto segment = pathSegment(groupTag);
  if (!segment) co_return std::nullopt;
  Outcome outcome;
  const auto answer = co_await request(
      QByteArrayLiteral("GET"), uri(QStringLiteral("/group/") + *segment + QStringLiteral("/delay"),
                                    {{QStringLiteral("url"), probeUrl_}, {QStringLiteral("timeout"), QStringLiteral("3000")}}),
      std::nullopt, &outcome);
  if (!answer || outcome.status >= 400) co_return std::nullopt;
  QVariantMap delays;
  for (auto it = answer->begin(); it != answer->end(); ++it) {
    if (!it.value().is_number()) continue;
    const double ms = it.value().get<double>();
    if (!(ms >= 0 && ms <= 2147483647.0)) continue;
    delays.insert(fromStd(it.key()), static_cast<qint64>(std::trunc(ms)));
  }
  co_return std::optional<QVariantMap>(delays);
}

void ClashApiClient::startPolling() {
  stopPolling();
  lastTraffic_ = {};
  lastTraffic_.at.start();
  poller_ = new QTimer(this);
  poller_->setInterval(pollInterval_);
  connect(poller_, &QTimer::timeout, this, [this] { spawn(poll()); });
  poller_->start();
}

void ClashApiClient::stopPolling() {
  if (!poller_) return;
  poller_->stop();
  poller_->deleteLater();
  poller_ = nullptr;
}

void ClashApiClient::dispose() {
  disposed_ = true;
  stopPolling();
}

QCoro::Task<void> ClashApiClient::poll() {
  QPointer<ClashApiClient> self(this);
  if (disposed_ || !engineRunning_()) co_return;
  const auto answer = co_await request(QByteArrayLiteral("GET"), uri(QStringLiteral("/connections")));
  if (!self || !answer || disposed_) co_return;
  const auto pick = [&](const char* total, const char* plain) -> Json {
    if (answer->contains(total)) return (*answer)[total];
    if (answer->contains(plain)) return (*answer)[plain];
    return 0;
  };
  const Json up = pick("uploadTotal", "upload");
  const Json down = pick("downloadTotal", "download");
  const auto total = [](const Json& v) { return v.is_number() ? QVariant(*clampedEngineCount(v)) : toVariant(v); };
  QVariantMap event{{QStringLiteral("tx"), total(up)}, {QStringLiteral("rx"), total(down)}};

  // Speeds for the display and the stall check, from the change of the totals since the last sample.
  if (up.is_number() && down.is_number()) {
    const qint64 tx = *clampedEngineCount(up);
    const qint64 rx = *clampedEngineCount(down);
    const qint64 elapsedMs = std::max<qint64>(lastTraffic_.at.elapsed(), 1);
    // A late answer of an overlapping poll may carry older totals: keep the last speeds for it.
    if (tx >= lastTraffic_.tx && rx >= lastTraffic_.rx) {
      lastTraffic_.up = bytesPerSecond(tx - lastTraffic_.tx, elapsedMs);
      lastTraffic_.down = bytesPerSecond(rx - lastTraffic_.rx, elapsedMs);
      lastTraffic_.tx = tx;
      lastTraffic_.rx = rx;
      lastTraffic_.at.restart();
    }
    event.insert(QStringLiteral("uplinkSpeed"), lastTraffic_.up);
    event.insert(QStringLiteral("downlinkSpeed"), lastTraffic_.down);
    event.insert(QStringLiteral("formattedUplinkSpeed"), formatSpeed(lastTraffic_.up));
    event.insert(QStringLiteral("formattedDownlinkSpeed"), formatSpeed(lastTraffic_.down));
  }
  emit trafficSampled(event);
}

}  // namespace kiv
