/*
 * Runs one HTTP request to the panel and turns Qt's outcome into either a status with a body or a
 * KivError whose kind drives the callers' fallbacks. The dial table lists fixed addresses per
 * host, and the exchange checks an address against that table before connecting to it under the
 * host's TLS name. Signal handlers gather body bytes, TLS errors and timeouts in one shared
 * Progress object while the coroutine waits for the reply to finish. Afterwards the handlers are
 * detached and the result is classified in a fixed order: oversize, timeout, HTTP status,
 * certificate, then other transport errors.
 */
#include "panel/pinned_https.h"

#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslError>
#include <QSslSocket>
#include <QStringDecoder>
#include <QTimer>
#include <QCoro/QCoroSignal>
#include <memory>

#include "core/errors.h"
#include "core/trust_policy.h"
#include "panel/panel_redaction.h"

namespace kiv {

// Malformed entries are skipped without an error. "H = A, name", with A an address literal, stores
// "h" -> [A]: the host is trimmed and lower-cased, and the name is dropped. If a host appears
// twice, the later usable entry replaces the earlier one.
PanelDialTable PanelDialTable::parse(const QString& spec) {
  PanelDialTable t;
  for (const QString& entry : spec.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
    const int eq = entry.indexOf(QLatin1Char('='));
    // Skips entries without "=" (-1) and entries with nothing before it (0).
    if (eq <= 0) continue;
    const QString host = entry.left(eq).trimmed().toLower();
    QStringList addresses;
    for (const QString& a : entry.mid(eq + 1).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
      const QString addr = a.trimmed();
      // Only address literals: a name here would reopen the resolution the table exists to avoid.
      if (!QHostAddress(addr).isNull()) addresses << addr;
    }
    if (!host.isEmpty() && !addresses.isEmpty()) t.table_[host] = addresses;
  }
  return t;
}

// A plain-HTTP URL gets no fixed addresses, since there would be no certificate to prove that the
// address belongs to the host.
QList<std::optional<QString>> PanelDialTable::targetsFor(const QUrl& url) const {
  QList<std::optional<QString>> out{std::nullopt};
  if (url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0) return out;
  for (const QString& a : table_.value(url.host().toLower())) out << a;
  return out;
}

bool PanelDialTable::maps(const QString& host, const QString& address) const {
  return table_.value(host.toLower()).contains(address);
}

QList<QSslCertificate> panelTrustAnchors(const QByteArray& pem) {
  const auto ca = QSslCertificate::fromData(pem, QSsl::Pem);
  if (ca.isEmpty()) throw KivError::plain(QStringLiteral("Unable to load the panel CA certificate"));
  return ca;
}

// Stateless makes a sequence cut off at the end count as an error; a stateful decoder would hold
// it back and wait for more input.
std::optional<QString> decodeStrictUtf8(const QByteArray& bytes) {
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = decoder.decode(bytes);
  if (decoder.hasError()) return std::nullopt;
  return text;
}

// The decoder keeps its state between pieces, so a two-byte character whose first byte is at
// offset 65535 is completed by the next piece. The result counts UTF-16 units: a four-byte
// sequence adds 2. Empty input gives an engaged 0, so callers must test the optional itself and
// not the number.
std::optional<qsizetype> strictUtf8Length(const QByteArray& bytes) {
  constexpr qsizetype kPiece = 64 * 1024;
  QStringDecoder decoder(QStringDecoder::Utf8);
  qsizetype length = 0;
  for (qsizetype at = 0; at < bytes.size(); at += kPiece) {
    const QString piece = decoder.decode(QByteArrayView(bytes).sliced(at, std::min(kPiece, bytes.size() - at)));
    if (decoder.hasError()) return std::nullopt;
    length += piece.size();
  }
  // A sequence cut off at the end is not well-formed either.
  const QString rest = decoder(QByteArrayView());
  if (decoder.hasError()) return std::nullopt;
  return length + rest.size();
}

int effectivePort(const QUrl& url) {
  if (url.port() >= 0) return url.port();
  return url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80;
}

namespace {

// Needed when dialling by address, because Qt would otherwise name the dialled address in Host.
// host() returns an IPv6 literal without brackets, so they are put back. Port 443 on https is
// omitted, while 8443 gives "host:8443".
QByteArray hostHeader(const QUrl& url) {
  QString host = url.host(QUrl::FullyEncoded);
  if (host.contains(QLatin1Char(':'))) host = QLatin1Char('[') + host + QLatin1Char(']');
  const int port = effectivePort(url);
  const bool defaultPort = (port == 443 && url.scheme() == QLatin1String("https")) ||
                           (port == 80 && url.scheme() == QLatin1String("http"));
  if (!defaultPort) host += QLatin1Char(':') + QString::number(port);
  return host.toUtf8();
}

constexpr qint64 kReadBufferBytes = 1024 * 1024;

// In Qt's numbering 1 to 99 are connection errors and 101 to 199 proxy errors; ProtocolFailure
// means the reply could not be parsed as HTTP. HTTP error statuses lie outside these ranges: a 404
// is reported as 203, so it still counts as an answer from the panel.
bool isTransportError(QNetworkReply::NetworkError e) {
  return (e >= 1 && e <= 99) || (e >= 101 && e <= 199) || e == QNetworkReply::ProtocolFailure;
}

}  // namespace

// The parameters are taken by value because the coroutine is suspended while the reply is pending
// and must not depend on the caller's arguments.
QCoro::Task<PanelResponse> panelExchange(PanelRequest request, PanelDialTable table, QList<QSslCertificate> trust) {
  const QUrl url = request.url;
  const bool https = url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
  QUrl target = url;
  // Deleted later, never inside one of its replies' signals (the coroutine resumes from them).
  auto* nam = new QNetworkAccessManager;
  // Declared before the first check that can throw, so each way out schedules the manager for
  // deletion. The reply is the manager's child and the timers are the reply's children, so they go
  // with it.
  struct Release {
    QNetworkAccessManager* nam;
    ~Release() { nam->deleteLater(); }
  } release{nam};
  // A 3xx is handed back as a status and its Location is not followed, since that could lead to a
  // host or scheme these checks have not seen.
  nam->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  requireSecurePanelUrl(url);
  if (request.dialTarget) {
    // A fixed address is only ever used with TLS verified for the host it stands in for.
    if (!https || !table.maps(url.host(), *request.dialTarget))
      throw KivError::state(QStringLiteral("Untrusted panel address"));
    // The port is written out because it has to be the one the original URL means: without an
    // explicit port, https gives 443.
    target.setHost(*request.dialTarget);
    target.setPort(effectivePort(url));
    nam->setProxy(QNetworkProxy::NoProxy);
  }

  QNetworkRequest r(target);
  // Keeps the exchange on HTTP/1.1, where the raw Host header set below is what names the panel.
  r.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  r.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  if (https) {
    QSslConfiguration cfg = QSslConfiguration::defaultConfiguration();
    // Replaces the defaults and turns off loading roots on demand: only `trust` counts.
    cfg.setCaCertificates(trust);
    cfg.setPeerVerifyMode(QSslSocket::VerifyPeer);
    r.setSslConfiguration(cfg);
  }
  if (request.dialTarget) {
    // Verified name and SNI are the panel's host, not the address dialled.
    r.setPeerVerifyName(url.host());
    r.setRawHeader("Host", hostHeader(url));
  }
  for (const auto& [name, value] : request.headers) r.setRawHeader(name, value);

  QNetworkReply* reply = request.body.isEmpty() && request.method == "GET"
                             ? nam->get(r)
                             : nam->sendCustomRequest(r, request.method, request.body);
  // Bounded between the network thread and this one: a fast panel waits while the body is taken.
  reply->setReadBufferSize(kReadBufferBytes);
  // Shared with the slots, which may outlive this frame until the manager is deleted.
  struct Progress {
    QList<QSslError> sslErrors;
    QByteArray body;
    bool tooLarge = false;
    bool encrypted = false;
    bool timedOut = false;
    std::chrono::milliseconds firedLimit{0};
    QString timeoutWhat;
  };
  auto progress = std::make_shared<Progress>();
  // The errors are collected but not ignored, so Qt still fails the handshake; the list later
  // tells a rejected certificate from a broken connection.
  QObject::connect(reply, &QNetworkReply::sslErrors, reply,
                   [progress](const QList<QSslError>& errors) { progress->sslErrors += errors; });

  // The body is taken as it arrives and refused past the cap, so a hostile panel cannot make the
  // client buffer an endless stream.
  const qint64 cap = request.maxBodyBytes;
  // The flag is set first, so a second call does nothing and later data is discarded. The abort is
  // queued because this runs inside the reply's own signals and abort() emits finished() at once.
  auto refuse = [progress, reply] {
    if (progress->tooLarge) return;
    progress->tooLarge = true;
    progress->body = QByteArray();
    QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
  };
  // A Content-Length above the cap is refused before the body is collected. A reply without that
  // header passes here and is bounded by the readyRead handler instead.
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [progress, reply, cap, refuse] {
    bool known = false;
    const qint64 announced = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
    if (!known) return;
    if (announced > cap) refuse();
    else if (announced > progress->body.size()) progress->body.reserve(announced);
  });
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [progress, reply, cap, refuse] {
    // refuse() has emptied the body, so without this early return the size count would start again
    // from zero.
    if (progress->tooLarge) {
      reply->skip(reply->bytesAvailable());
      return;
    }
    // One byte more than the cap is enough to prove an oversize body. With a cap of 32 MiB
    // (33554432) and nothing read yet, at most 33554433 bytes are taken.
    progress->body += reply->read(cap + 1 - progress->body.size());
    if (progress->body.size() > cap) refuse();
  });

  auto* connectTimer = new QTimer(reply);
  auto* responseTimer = new QTimer(reply);
  connectTimer->setSingleShot(true);
  responseTimer->setSingleShot(true);
  const QString where = url.host() + QLatin1Char(':') + QString::number(effectivePort(url));
  // abort() finishes the reply synchronously; queue it so nothing resumes inside the timer's signal.
  auto expire = [progress, reply](std::chrono::milliseconds limit, QString what) {
    if (progress->timedOut) return;
    progress->timedOut = true;
    progress->firedLimit = limit;
    progress->timeoutWhat = std::move(what);
    QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
  };
  QObject::connect(connectTimer, &QTimer::timeout, reply, [expire, limit = request.connectTimeout, where] {
    expire(limit, QStringLiteral("Connection to ") + where + QStringLiteral(" timed out"));
  });
  QObject::connect(responseTimer, &QTimer::timeout, reply, [expire, limit = request.responseTimeout, where] {
    expire(limit, QStringLiteral("No response from ") + where);
  });
  // The two phases are timed one after the other: with the defaults, 10 s until encrypted(), then
  // 30 s for the rest. The second timer is not restarted by incoming data, so it bounds the whole
  // reply.
  if (https) {
    QObject::connect(reply, &QNetworkReply::encrypted, reply,
                     [progress, connectTimer, responseTimer, limit = request.responseTimeout] {
                       progress->encrypted = true;
                       connectTimer->stop();
                       responseTimer->start(limit);
                     });
    connectTimer->start(request.connectTimeout);
  } else {
    // Plain HTTP gives no connected signal here: one bound covers both phases.
    responseTimer->start(request.connectTimeout + request.responseTimeout);
  }

  // If the reply has already finished, its signal will not come again and waiting for it would
  // hang.
  if (!reply->isFinished()) co_await qCoro(reply, &QNetworkReply::finished);
  connectTimer->stop();
  responseTimer->stop();
  // From here on late signals can no longer change the shared state or queue another abort while
  // the result is being read.
  QObject::disconnect(reply, nullptr, reply, nullptr);
  connectTimer->disconnect();
  responseTimer->disconnect();
  const QList<QSslError> sslErrors = progress->sslErrors;
  const bool encrypted = progress->encrypted;

  const auto error = reply->error();
  const QVariant statusAttr = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // Bytes can still sit in the reply's buffer when it finishes. They are taken here under the same
  // cap, so the check has to be repeated.
  if (!progress->tooLarge && !isTransportError(error) && statusAttr.isValid()) {
    progress->body += reply->read(cap + 1 - progress->body.size());
    if (progress->body.size() > cap) progress->tooLarge = true;
  }
  // Tested before the transport errors because the client's own abort looks like one. Format is
  // not a network kind, so no other port or address is tried. A cap of 33554432 prints as "32
  // MiB", and 1500000 as "1500000 bytes".
  if (progress->tooLarge) {
    const QString limit = cap % (1024 * 1024) == 0 ? QString::number(cap / (1024 * 1024)) + QStringLiteral(" MiB")
                                                  : QString::number(cap) + QStringLiteral(" bytes");
    throw KivError::format(QStringLiteral("Invalid ") + request.replyName +
                           QStringLiteral(" response: body larger than ") + limit);
  }
  if (progress->timedOut) throw KivError::timeout(progress->firedLimit, progress->timeoutWhat);
  if (!isTransportError(error) && statusAttr.isValid()) {
    PanelResponse out;
    out.status = statusAttr.toInt();
    out.body = std::move(progress->body);
    co_return out;
  }
  // Qt's error text can quote the URL, so it is redacted before it enters an exception.
  const QString detail = redactPanelText(reply->errorString(), url);
  // Must come before the switch: Qt reports a failed verification as SslHandshakeFailedError,
  // which would become Handshake and be retried like a dropped connection. Several certificates in
  // a chain can give the same text, hence the removal of duplicates.
  if (!sslErrors.isEmpty()) {
    QStringList texts;
    for (const auto& e : sslErrors) texts << e.errorString();
    texts.removeDuplicates();
    throw KivError(ErrorKind::Certificate, texts.join(QStringLiteral("; ")));
  }
  switch (error) {
    case QNetworkReply::TimeoutError:
      // This is Qt's own timeout and not one of the timers above, so the connect limit is reported
      // with it.
      throw KivError::timeout(request.connectTimeout, detail);
    case QNetworkReply::SslHandshakeFailedError:
      // Without a TLS backend no handshake can succeed, so this gets its own kind and is not
      // reported as an interruption.
      if (!QSslSocket::supportsSsl()) throw KivError(ErrorKind::Tls, detail);
      throw KivError(ErrorKind::Handshake, detail);
    case QNetworkReply::RemoteHostClosedError:
      // Closed after TCP connected but before the handshake finished: an interrupted handshake.
      if (https && !encrypted) throw KivError(ErrorKind::Handshake, QStringLiteral("Connection terminated during handshake"));
      throw KivError(ErrorKind::Socket, detail);
    default:
      throw KivError(ErrorKind::Socket, detail);
  }
}

}  // namespace kiv
