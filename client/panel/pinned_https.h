// HTTPS to the panel: trust (the deployment CA alone), the fixed-address dial targets
// with TLS still verified for the panel's host name, and one request/response exchange whose
// failures carry the kinds the retry and cache rules need.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QCoro/QCoroTask>
#include <chrono>
#include <optional>

namespace kiv {

// host -> fixed addresses, parsed from "host=addr[,addr];host2=addr".
class PanelDialTable {
 public:
  PanelDialTable() = default;
  static PanelDialTable parse(const QString& spec);

  // The first target is always the absent one (connect by name); the table's addresses follow
  // for an https URL on a host in the table.
  QList<std::optional<QString>> targetsFor(const QUrl& url) const;
  bool maps(const QString& host, const QString& address) const;
  bool isEmpty() const { return table_.isEmpty(); }

 private:
  QMap<QString, QStringList> table_;  // host (lower case) -> addresses
};

// The certificates the panel client trusts: the CA in `pem` and nothing else. A system root (an
// inspection proxy's, one the user was told to install) must not be able to stand in for the panel.
// Fails (KivError, not retried) when `pem` holds no certificate.
QList<QSslCertificate> panelTrustAnchors(const QByteArray& pem);

// Largest reply body the panel client accepts (32 MiB); a larger one is refused while it downloads.
inline constexpr qint64 kMaxPanelBodyBytes = 32LL * 1024 * 1024;

struct PanelRequest {
  QByteArray method = "GET";
  QUrl url;                           // the URL as the panel sees it (host name, port)
  std::optional<QString> dialTarget;  // connect here instead of resolving the host
  QByteArray body;
  QList<std::pair<QByteArray, QByteArray>> headers;
  std::chrono::milliseconds connectTimeout{10000};   // TCP connect + TLS handshake
  std::chrono::milliseconds responseTimeout{30000};  // after the request is sent, until the body is read
  qint64 maxBodyBytes = kMaxPanelBodyBytes;
  QString replyName = QStringLiteral("panel");  // names the reply in the size error
};

struct PanelResponse {
  int status = 0;
  QByteArray body;
};

// One exchange on a fresh connection (no reuse across attempts). Every status is returned; only
// transport failures throw, as KivError with kind Socket, Timeout, Handshake, Certificate, Tls or
// State ("Untrusted panel address", "Pinned panel connection changed origin") / Argument
// ("Pinned panel connections require HTTPS"). A body over `maxBodyBytes` (announced or received)
// aborts the transfer with a Format error "Invalid <replyName> response: body larger than N MiB".
QCoro::Task<PanelResponse> panelExchange(PanelRequest request, PanelDialTable table,
                                         QList<QSslCertificate> trust);

// Strict UTF-8: nullopt when the bytes are not well-formed.
std::optional<QString> decodeStrictUtf8(const QByteArray& bytes);
// The UTF-16 length of well-formed UTF-8, else nullopt; decodes piecewise, so a large body is
// checked without a second full-size copy.
std::optional<qsizetype> strictUtf8Length(const QByteArray& bytes);

// The explicit port, else 443 for https and 80 otherwise.
int effectivePort(const QUrl& url);

}  // namespace kiv
