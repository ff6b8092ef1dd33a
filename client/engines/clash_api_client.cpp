#include "engines/clash_api_client.h"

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
#include "protection/windows_protection.h"

namespace kiv {
namespace {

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

ClashApiClient::ClashApiClient(quint16 port, QString probeUrl, std::chrono::milliseconds reopenDelay,
                               std::function<bool()> engineRunning, QObject* parent)
    : QObject(parent),
      port_(port),
      secret_(newUrlSafeToken()),
      probeUrl_(std::move(probeUrl)),
      reopenDelay_(reopenDelay),
      engineRunning_(std::move(engineRunning)) {
  reopenTimer_.setSingleShot(true);
  connect(&reopenTimer_, &QTimer::timeout, this, &ClashApiClient::_openStream);
}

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
                                                         Outcome* outcome, std::chrono::milliseconds extra) {
  return _request(std::move(method), std::move(url), std::move(body), outcome, extra, true);
}

QCoro::Task<bool> ClashApiClient::answers() {
  Outcome outcome;
  const auto answer = co_await _request(QByteArrayLiteral("GET"), uri(QStringLiteral("/version")), std::nullopt,
                                        &outcome, std::chrono::milliseconds(0), false);
  // Any answer proves the engine serves, also one that refuses this client's secret.
  co_return answer.has_value() || outcome.status > 0;
}

QCoro::Task<std::optional<Json>> ClashApiClient::_request(QByteArray method, QUrl url, std::optional<QString> body,
                                                          Outcome* outcome, std::chrono::milliseconds extra,
                                                          bool report) {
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
  const std::chrono::milliseconds limit = timeLimit_ + extra;
  const bool answered = reply->isFinished() || co_await waitFor(ended, limit);

  std::optional<Json> result;
  std::exception_ptr error;
  try {
    if (!answered) throw KivError::timeout(limit, QStringLiteral("Clash API did not answer"));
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
    if (self && report)
      spawn(telemetry().captureException(error, QStringLiteral("windows_backend_clash_request_failed")));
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

QCoro::Task<std::optional<QString>> ClashApiClient::selected(QString selectorTag) {
  const auto segment = pathSegment(selectorTag);
  if (!segment) co_return std::nullopt;
  const auto answer = co_await request(QByteArrayLiteral("GET"), uri(QStringLiteral("/proxies/") + *segment));
  if (!answer) co_return std::nullopt;
  const auto now = answer->find("now");
  if (now == answer->end() || !now->is_string()) co_return std::nullopt;
  co_return std::optional<QString>(fromStd(now->get<std::string>()));
}

QCoro::Task<std::optional<qint64>> ClashApiClient::delay(QString tag) {
  const auto segment = pathSegment(tag);
  if (!segment) co_return std::nullopt;
  const auto answer =
      co_await request(QByteArrayLiteral("GET"),
                       uri(QStringLiteral("/proxies/") + *segment + QStringLiteral("/delay"),
                           {{QStringLiteral("url"), probeUrl_}, {QStringLiteral("timeout"), QStringLiteral("3000")}}),
                       std::nullopt, nullptr, kDelayTestLimit);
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
  const auto answer =
      co_await request(QByteArrayLiteral("GET"),
                       uri(QStringLiteral("/group/") + *segment + QStringLiteral("/delay"),
                           {{QStringLiteral("url"), probeUrl_}, {QStringLiteral("timeout"), QStringLiteral("3000")}}),
                       std::nullopt, &outcome, kDelayTestLimit);
  if (!answer || outcome.status >= 400) co_return std::nullopt;
  QVariantMap delays;
  for (auto it = answer->begin(); it != answer->end(); ++it) {
    if (!it.value().is_number()) continue;
    const double ms = it.value().get<double>();
    if (!(ms >= 0 && ms <= 2147483647.0)) continue;
    delays.insert(fromStd(it.key()), static_cast<qint64>(std::trunc(ms)));
  }
  // The engine tests each real outbound once and files the delay under the first member that
  // reached it: a nested group ("auto") takes the delay of the server it currently uses, which
  // is then missing under its own name. Groups in the answer are resolved to that server.
  if (delays.isEmpty()) co_return std::optional<QVariantMap>(delays);
  const auto proxies = co_await request(QByteArrayLiteral("GET"), uri(QStringLiteral("/proxies")));
  const Json* table = proxies && proxies->is_object() && proxies->contains("proxies") ? &(*proxies)["proxies"] : nullptr;
  if (!table || !table->is_object()) co_return std::optional<QVariantMap>(delays);
  const QStringList keys = delays.keys();
  for (const QString& key : keys) {
    // Followed through nested groups, a bounded number of steps.
    std::string real = toStd(key);
    for (int depth = 0; depth < 4; ++depth) {
      const auto entry = table->find(real);
      if (entry == table->end() || !entry->is_object()) break;
      const auto now = entry->find("now");
      if (now == entry->end() || !now->is_string() || now->get<std::string>().empty()) break;
      real = now->get<std::string>();
    }
    if (real == toStd(key)) continue;
    const QVariant delay = delays.take(key);
    if (!delays.contains(fromStd(real))) delays.insert(fromStd(real), delay);
  }
  co_return std::optional<QVariantMap>(delays);
}

void ClashApiClient::startPolling() {
  stopPolling();
  wanted_ = true;
  txTotal_ = 0;
  rxTotal_ = 0;
  failureReported_ = false;
  nextReopenDelay_ = reopenDelay_;
  // The engine has only just been started: its API is given the same delay a first poll had.
  reopenTimer_.start(reopenDelay_);
}

void ClashApiClient::stopPolling() {
  wanted_ = false;
  reopenTimer_.stop();
  _closeStream();
}

void ClashApiClient::dispose() {
  disposed_ = true;
  stopPolling();
}

void ClashApiClient::_openStream() {
  if (!wanted_ || disposed_ || stream_) return;
  if (!engineRunning_()) {
    // The engine is gone; its next start opens the stream again.
    wanted_ = false;
    return;
  }
  if (!streamManager_) {
    streamManager_ = new QNetworkAccessManager(this);
    streamManager_->setProxy(QNetworkProxy::NoProxy);
  }
  QNetworkRequest request(uri(QStringLiteral("/traffic")));
  request.setRawHeader("authorization", "Bearer " + secret_.toLatin1());
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  // Restarted by every byte that arrives: an engine that keeps the request open but stops
  // writing ends it, and the stream is opened again.
  request.setTransferTimeout(static_cast<int>(kStreamSilenceLimit.count()));
  streamLines_ = 0;
  stream_ = streamManager_->get(request);
  // Bounds what the network thread buffers ahead of this one.
  stream_->setReadBufferSize(4 * kMaxTrafficLine);
  QNetworkReply* reply = stream_;
  connect(reply, &QNetworkReply::readyRead, this, [this, reply] {
    if (reply == stream_) _readStream();
  });
  connect(reply, &QNetworkReply::finished, this, [this, reply] {
    if (reply == stream_) _streamEnded();
  });
}

void ClashApiClient::_readStream() {
  const QVariant status = stream_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (status.isValid() && status.toInt() != 200) {
    _streamFailed(QStringLiteral("status %1").arg(status.toInt()));
    return;
  }
  streamBuffer_ += stream_->readAll();
  // Every complete line counts towards the totals; one event per read carries the last speeds,
  // so a burst of lines cannot become a burst of events.
  bool any = false;
  qint64 up = 0, down = 0;
  qsizetype from = 0;
  for (qsizetype end; (end = streamBuffer_.indexOf('\n', from)) >= 0; from = end + 1) {
    const QByteArray line = streamBuffer_.sliced(from, end - from).trimmed();
    if (line.isEmpty()) continue;
    if (line.size() > kMaxTrafficLine || !_takeLine(line, up, down)) {
      _streamFailed(QStringLiteral("bad traffic line"));
      return;
    }
    any = true;
  }
  streamBuffer_.remove(0, from);
  if (streamBuffer_.size() > kMaxTrafficLine) {
    _streamFailed(QStringLiteral("traffic line longer than %1 bytes").arg(kMaxTrafficLine));
    return;
  }
  if (!any) return;
  failureReported_ = false;
  nextReopenDelay_ = reopenDelay_;
  emit trafficSampled(QVariantMap{{QStringLiteral("tx"), txTotal_},
                                  {QStringLiteral("rx"), rxTotal_},
                                  {QStringLiteral("uplinkSpeed"), up},
                                  {QStringLiteral("downlinkSpeed"), down},
                                  {QStringLiteral("formattedUplinkSpeed"), formatSpeed(up)},
                                  {QStringLiteral("formattedDownlinkSpeed"), formatSpeed(down)}});
}

bool ClashApiClient::_takeLine(const QByteArray& line, qint64& up, qint64& down) {
  const auto decoded = parseJson(line);
  if (!decoded || !decoded->is_object()) return false;
  // An absent member is 0; one that is there must be a number.
  const auto amount = [&](const char* key) -> std::optional<qint64> {
    const auto it = decoded->find(key);
    if (it == decoded->end()) return 0;
    return clampedEngineCount(*it);
  };
  const auto u = amount("up"), d = amount("down");
  if (!u || !d) return false;
  constexpr qint64 kMax = std::numeric_limits<qint64>::max();
  txTotal_ = *u > kMax - txTotal_ ? kMax : txTotal_ + *u;
  rxTotal_ = *d > kMax - rxTotal_ ? kMax : rxTotal_ + *d;
  up = *u;
  down = *d;
  ++streamLines_;
  return true;
}

void ClashApiClient::_streamEnded() {
  const QNetworkReply::NetworkError error = stream_->error();
  const QString errorText = stream_->errorString();
  _readStream();
  if (!stream_) return;  // failed while reading
  // What is left is a last line without its line feed.
  const QByteArray rest = streamBuffer_.trimmed();
  streamBuffer_.clear();
  if (!rest.isEmpty()) {
    qint64 up = 0, down = 0;
    if (!_takeLine(rest, up, down)) {
      _streamFailed(QStringLiteral("bad traffic line"));
      return;
    }
  }
  if (error != QNetworkReply::NoError && streamLines_ == 0) {
    _streamFailed(errorText);
    return;
  }
  if (streamLines_ == 0) {
    _streamFailed(QStringLiteral("traffic stream ended without a line"));
    return;
  }
  // A stream that delivered and then dropped (the engine restarting its API, a time-out of
  // silence) is opened again without a report.
  _closeStream();
  _scheduleReopen();
}

void ClashApiClient::_streamFailed(const QString& why) {
  if (!failureReported_) {
    failureReported_ = true;
    spawn(telemetry().captureException(
        std::make_exception_ptr(KivError(ErrorKind::Socket, QStringLiteral("Clash API traffic stream: ") + why.left(300))),
        QStringLiteral("windows_backend_clash_request_failed")));
  }
  _closeStream();
  const auto delay = nextReopenDelay_;
  nextReopenDelay_ = std::min(nextReopenDelay_ * 2, kMaxReopenDelay);
  _scheduleReopen(delay);
}

void ClashApiClient::_closeStream() {
  streamBuffer_.clear();
  if (!stream_) return;
  QNetworkReply* reply = std::exchange(stream_, nullptr);
  disconnect(reply, nullptr, this, nullptr);
  if (!reply->isFinished()) reply->abort();
  // Possibly inside one of its own signals.
  reply->deleteLater();
}

void ClashApiClient::_scheduleReopen(std::optional<std::chrono::milliseconds> delay) {
  if (!wanted_ || disposed_) return;
  if (!engineRunning_()) {
    wanted_ = false;
    return;
  }
  reopenTimer_.start(delay.value_or(reopenDelay_));
}

}  // namespace kiv
