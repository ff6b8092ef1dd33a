#include "engines/egress_probe.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>
#include <QCoro/QCoroNetworkReply>
#include <QCoro/QCoroSignal>
#include <memory>

#include "core/errors.h"

namespace kiv {

namespace {
constexpr qint64 kMaxDiscardedBody = 64 * 1024;
}

QCoro::Task<int> probeEgress(EgressProbeRequest request) {
  const QUrl url = request.url;
  const bool https = url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
  if (!url.isValid() || url.host().isEmpty() ||
      (!https && url.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) != 0))
    throw KivError::argument(QStringLiteral("No usable connectivity-probe URL"));

  // A fresh manager per probe: no connection is kept or reused after it.
  auto* nam = new QNetworkAccessManager();
  struct Release {
    QNetworkAccessManager* nam;
    ~Release() { nam->deleteLater(); }
  } release{nam};
  nam->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);

  QNetworkRequest r(url);
  r.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  r.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  r.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  if (https) {
    QSslConfiguration cfg = QSslConfiguration::defaultConfiguration();
    if (!request.trust.isEmpty()) cfg.setCaCertificates(request.trust);
    cfg.setPeerVerifyMode(QSslSocket::VerifyPeer);
    r.setSslConfiguration(cfg);
  }
  QNetworkReply* reply = nam->get(r);

  // Shared with the slots, which may run until the manager is gone.
  struct Progress {
    QList<QSslError> sslErrors;
    bool timedOut = false;
    bool bodyCapped = false;
    qint64 discarded = 0;
    std::chrono::milliseconds limit{0};
    QString phase = QStringLiteral("connect");
  };
  auto progress = std::make_shared<Progress>();
  auto* timer = new QTimer(reply);
  timer->setSingleShot(true);
  // One timer, re-armed as the exchange moves on: connect, send, response head, body.
  auto arm = [progress, timer](std::chrono::milliseconds limit, const char* phase) {
    progress->limit = limit;
    progress->phase = QString::fromLatin1(phase);
    timer->start(limit);
  };
  QObject::connect(timer, &QTimer::timeout, reply, [progress, reply] {
    if (progress->timedOut) return;
    progress->timedOut = true;
    // abort() finishes the reply synchronously; queue it so nothing resumes inside the timer.
    QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
  });
  QObject::connect(reply, &QNetworkReply::sslErrors, reply,
                   [progress](const QList<QSslError>& errors) { progress->sslErrors += errors; });
  if (https)
    QObject::connect(reply, &QNetworkReply::encrypted, reply,
                     [arm, limit = request.requestTimeout] { arm(limit, "send"); });
  QObject::connect(reply, &QNetworkReply::requestSent, reply,
                   [arm, limit = request.responseTimeout] { arm(limit, "response"); });
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply,
                   [arm, limit = request.responseTimeout] { arm(limit, "body"); });
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [progress, reply] {
    progress->discarded += reply->skip(reply->bytesAvailable());
    if (progress->discarded > kMaxDiscardedBody && !progress->bodyCapped) {
      progress->bodyCapped = true;
      QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
    }
  });
  arm(request.connectTimeout, "connect");

  if (!reply->isFinished()) co_await qCoro(reply, &QNetworkReply::finished);
  timer->stop();
  QObject::disconnect(reply, nullptr, reply, nullptr);
  timer->disconnect();

  const QVariant statusAttr = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  const int status = statusAttr.isValid() ? statusAttr.toInt() : 0;
  // A status that arrived decides, also when the body was cut short or slow afterwards.
  if (status > 0) {
    if (status >= 200 && status <= 399) co_return status;
    throw KivError::plain(QStringLiteral("Unexpected HTTP status ") + QString::number(status));
  }
  const QString where = url.host() + QLatin1Char(':') +
                        QString::number(url.port(https ? 443 : 80));
  if (progress->timedOut)
    throw KivError::timeout(progress->limit,
                            QStringLiteral("Connectivity probe to ") + where + QStringLiteral(" (") + progress->phase +
                                QStringLiteral(")"));
  if (!progress->sslErrors.isEmpty()) {
    QStringList texts;
    for (const auto& e : progress->sslErrors) texts << e.errorString();
    texts.removeDuplicates();
    throw KivError(ErrorKind::Certificate, texts.join(QStringLiteral("; ")));
  }
  if (reply->error() == QNetworkReply::SslHandshakeFailedError)
    throw KivError(ErrorKind::Handshake, reply->errorString());
  throw KivError(ErrorKind::Socket, reply->errorString());
}

}  // namespace kiv
