// The connectivity probe of the stall check: one GET of a "/generate_204" URL through the
// system's normal routing (which is the tunnel while it is up).
#pragma once

#include <QList>
#include <QSslCertificate>
#include <QUrl>
#include <QCoro/QCoroTask>
#include <chrono>

namespace kiv {

struct EgressProbeRequest {
  QUrl url;
  QList<QSslCertificate> trust;                      // HTTPS trust anchors; empty: the system's
  std::chrono::milliseconds connectTimeout{5000};   // TCP connect and TLS handshake
  std::chrono::milliseconds requestTimeout{5000};   // until the request has been sent
  std::chrono::milliseconds responseTimeout{8000};  // until the response head; again for the body
};

// The answer's status when it is 200–399. Any other status fails with "Unexpected HTTP status N"
// (KivError, plain); transport failures keep their kind, time-outs are KivError time-outs.
// Redirects are not followed; the body is read and discarded (at most 64 KiB); the connection is
// closed in every outcome.
QCoro::Task<int> probeEgress(EgressProbeRequest request);

}  // namespace kiv
