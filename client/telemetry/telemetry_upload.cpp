// Upload of pending spool files, the heartbeat and the maintenance loop that runs both.
#include <QCoro/QCoroFuture>
#include <QCoro/QCoroNetworkReply>
#include <QDebug>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include "build_settings.h"
#include "core/async.h"
#include "core/trust_policy.h"
#include "telemetry/telemetry_sanitiser.h"
#include "telemetry/telemetry_service.h"

namespace kiv {
namespace {

// The reply is read and dropped as it arrives: the status decides, and a body past this ends the
// exchange instead of growing in memory until the time-out.
constexpr qint64 kMaxDiscardedReply = 64 * 1024;

QString firstEventPlatform(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  while (!f.atEnd()) {
    const QByteArray line = f.readLine();
    if (line.trimmed().isEmpty()) continue;
    const auto doc = parseJson(QString::fromUtf8(line));
    if (!doc || !doc->is_object()) return {};
    const auto it = doc->find("platform");
    if (it == doc->end() || it->is_null()) return {};
    return it->is_string() ? fromStd(it->get<std::string>()) : fromStd(it->dump());
  }
  return {};
}

// The uploader's own HTTP client: one attempt to the address by name, no fixed dial targets and no
// other port. It trusts what the panel client trusts and, like it, never follows a redirect (a 3xx
// is an answer, and the bearer token must not travel on). The connection limit covers TCP and TLS.
QCoro::Task<int> httpPost(QUrl address, QByteArray body, HttpHeaders headers, QSslConfiguration tls,
                          std::chrono::milliseconds connectTimeout, std::chrono::milliseconds responseTimeout) {
  // Deleted later, never inside one of its reply's signals (this coroutine resumes from them).
  auto* nam = new QNetworkAccessManager;
  struct Release {
    QNetworkAccessManager* nam;
    ~Release() { nam->deleteLater(); }
  } release{nam};
  nam->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  const bool https = address.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
  QNetworkRequest request(address);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  if (https) request.setSslConfiguration(tls);
  for (const auto& [name, value] : headers) request.setRawHeader(name, value);
  QNetworkReply* reply = nam->post(request, body);

  struct Progress {
    bool certificate = false;
    bool timedOut = false;
    bool bodyCapped = false;
    qint64 discarded = 0;
    std::chrono::milliseconds limit{0};
  };
  auto progress = std::make_shared<Progress>();
  QObject::connect(reply, &QNetworkReply::sslErrors, reply, [progress] { progress->certificate = true; });
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [progress, reply] {
    progress->discarded += reply->skip(reply->bytesAvailable());
    if (progress->discarded > kMaxDiscardedReply && !progress->bodyCapped) {
      progress->bodyCapped = true;
      // Queued: abort() finishes the reply at once, and nothing may resume inside readyRead.
      QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
    }
  });
  auto* timer = new QTimer(reply);
  timer->setSingleShot(true);
  QObject::connect(timer, &QTimer::timeout, reply, [progress, reply] {
    progress->timedOut = true;
    // abort() finishes the reply at once; queued so nothing resumes inside the timer's signal.
    QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
  });
  if (https) {
    progress->limit = connectTimeout;
    QObject::connect(reply, &QNetworkReply::encrypted, reply, [progress, timer, responseTimeout] {
      progress->limit = responseTimeout;
      timer->start(responseTimeout);
    });
    timer->start(connectTimeout);
  } else {
    // Plain HTTP reports no connected moment: one bound for both phases.
    progress->limit = connectTimeout + responseTimeout;
    timer->start(progress->limit);
  }
  if (!reply->isFinished()) co_await qCoro(reply, &QNetworkReply::finished);
  timer->stop();
  QObject::disconnect(reply, nullptr, reply, nullptr);

  // A status that arrived decides, also when the body was cut short or slow afterwards.
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (status.isValid() && status.toInt() > 0) co_return status.toInt();
  if (progress->timedOut) throw KivError::timeout(progress->limit, QStringLiteral("telemetry upload"));
  if (progress->certificate) throw KivError(ErrorKind::Certificate, reply->errorString());
  if (reply->error() == QNetworkReply::SslHandshakeFailedError) throw KivError(ErrorKind::Handshake, reply->errorString());
  throw KivError(ErrorKind::Socket, reply->errorString());
}

}  // namespace

using telemetry_detail::anonymizeAndCompress;
using telemetry_detail::Prepared;
using telemetry_detail::safeHeaderValue;

TelemetrySettings TelemetrySettings::fromBuild() {
  TelemetrySettings settings;
  settings.version = QStringLiteral(KIV_VERSION);
  settings.buildNumber = QStringLiteral(KIV_BUILD_NUMBER);
  settings.mobilePackageId = QStringLiteral(KIV_MOBILE_PACKAGE_ID);
  QFile ca(QStringLiteral(KIV_CA_RESOURCE));
  if (ca.open(QIODevice::ReadOnly)) settings.caPem = ca.readAll();
  return settings;
}

std::optional<TelemetryService::UploadTarget> TelemetryService::buildUploadRequest(const QString& subscriptionUrl) {
  const QUrl url(subscriptionUrl, QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) return std::nullopt;
  // The bearer token and the events never travel in clear.
  if (isRefusedPlainHttp(url)) {
    qDebug().noquote() << "[TelemetryService]" << plainHttpRefusedMessage();
    return std::nullopt;
  }
  QString path = url.path(QUrl::FullyDecoded);
  if (path.startsWith(QLatin1Char('/'))) path.remove(0, 1);
  const QStringList segments = path.split(QLatin1Char('/'));
  const auto i = segments.indexOf(QStringLiteral("subs"));
  if (i < 0 || i + 2 >= segments.size() || segments[i + 2] != QLatin1String("config.json")) return std::nullopt;
  const QString token = segments[i + 1];
  // The token becomes a header value: anything but printable ASCII could forge headers.
  if (!safeHeaderValue(token)) return std::nullopt;
  UploadTarget t;
  t.events = url;
  t.events.setFragment(QString());
  t.events.setPath(QStringLiteral("/api/telemetry/events"));
  t.heartbeat = t.events;
  t.heartbeat.setPath(QStringLiteral("/api/telemetry/heartbeat"));
  t.token = token.toLatin1();
  return t;
}

QByteArray TelemetryService::caPem() const {
  if (!settings_.caPem.isEmpty()) return settings_.caPem;
  static const QByteArray bundled = [] {
    QFile f(QStringLiteral(":/kiv/assets/kivvpn_ca.crt"));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }();
  return bundled;
}

QCoro::Task<int> TelemetryService::send(QUrl address, QByteArray body, HttpHeaders headers) {
  if (settings_.uploader) co_return co_await settings_.uploader(std::move(address), std::move(body), std::move(headers));
  if (!tls_) {
    // The service's CA alone, as for the panel: no system root may stand in for the panel.
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(QSslCertificate::fromData(caPem(), QSsl::Pem));
    tls_ = tls;
  }
  co_return co_await httpPost(std::move(address), std::move(body), std::move(headers), *tls_,
                              settings_.connectTimeout, settings_.responseTimeout);
}

int TelemetryService::pendingFileCount() const { return spool_ ? static_cast<int>(spool_->pendingFiles().size()) : 0; }

QCoro::Task<bool> TelemetryService::uploadPendingFile(QString path) {
  const auto target = subscriptionUrl_ ? buildUploadRequest(*subscriptionUrl_) : std::nullopt;
  if (!target) co_return false;
  if (!QFileInfo::exists(path)) {
    qDebug().noquote() << "[TelemetryService] pending file vanished before upload:" << path;
    co_return false;
  }
  const QString platform = firstEventPlatform(path);
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    qDebug().noquote() << QStringLiteral("[TelemetryService] pending file unreadable, dropping upload (%1): %2")
                              .arg(path, f.errorString());
    co_return false;
  }
  QByteArray bytes = f.readAll();
  f.close();
  QPointer<TelemetryService> self(this);
  const Prepared prepared =
      co_await QtConcurrent::run(anonymizeAndCompress, std::move(bytes), toStd(settings_.mobilePackageId));
  for (int i = 0; i < prepared.malformed; ++i)
    qDebug().noquote() << "[TelemetryService] discarded incomplete diagnostic event";
  if (prepared.kept == 0) co_return true;
  if (!self || prepared.gz.isEmpty()) co_return false;
  HttpHeaders headers{
      {"authorization", "Bearer " + target->token},
      {"content-type", "application/x-ndjson"},
      {"content-encoding", "gzip"},
      {"X-KivVPN-Platform", safeHeaderValue(platform) ? platform.toLatin1() : QByteArray("windows")},
  };
  std::exception_ptr failure;
  int status = 0;
  try {
    status = co_await send(target->events, prepared.gz, headers);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    qDebug().noquote() << "[TelemetryService] diagnostic upload failed:" << describeError(failure).typeName;
    co_return false;
  }
  co_return status >= 200 && status <= 299;
}

QCoro::Task<void> TelemetryService::flushQueue(QString reason) {
  if (!remoteDeliveryAllowed_ || !initialised_ || flushing_ || !subscriptionUrl_ || subscriptionUrl_->isEmpty())
    co_return;
  co_await flushPass(QPointer<TelemetryService>(this), std::move(reason));
}

QCoro::Task<void> TelemetryService::flushPass(QPointer<TelemetryService> self, QString reason) {
  self->flushing_ = true;
  EventArgs args;
  args.level = QStringLiteral("debug");
  args.fields = Json{{"reason", toStd(reason)}};
  co_await self->logEvent(QStringLiteral("telemetry_flush_requested"), std::move(args));
  if (!self) co_return;
  const QStringList files = self->seal();
  std::exception_ptr failure;
  try {
    for (int i = 0; i < files.size() && i < 5; ++i) {
      const bool ok = co_await self->uploadPendingFile(files[i]);
      if (!self || !ok) break;
      QFile f(files[i]);
      if (!f.remove() && f.exists())
        qDebug().noquote() << QStringLiteral("[TelemetryService] pending file already removed (%1): %2")
                                  .arg(files[i], f.errorString());
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (self) self->flushing_ = false;
  if (failure) qDebug().noquote() << "[TelemetryService] upload pass failed:" << describeError(failure).text;
}

QCoro::Task<void> TelemetryService::sendHeartbeat() {
  if (!remoteDeliveryAllowed_ || !initialised_ || !subscriptionUrl_ || subscriptionUrl_->isEmpty()) co_return;
  const auto target = buildUploadRequest(*subscriptionUrl_);
  if (!target) co_return;
  const Json body{{"queue_depth", pendingFileCount()}, {"network_type", toStd(networkType_)}};
  HttpHeaders headers{{"authorization", "Bearer " + target->token},
                      {"content-type", "application/json"},
                      {"X-KivVPN-Platform", "windows"}};
  try {
    co_await send(target->heartbeat, dumpJson(body), headers);
  } catch (...) {
  }
}

QCoro::Task<void> TelemetryService::runMaintenanceTick(QPointer<TelemetryService> self) {
  if (!self) co_return;
  co_await self->flushQueue(QStringLiteral("periodic"));
  if (!self) co_return;
  co_await self->sendHeartbeat();
}

}  // namespace kiv
