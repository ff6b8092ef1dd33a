#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>
#include <chrono>
#include <optional>

#include "core/errors.h"
#include "core/json.h"

namespace kiv {

// "name" on POSIX, "name.exe" on Windows.
QString platformExecutableName(const QString& base);

// 32 bytes from the secure generator as URL-safe base64 without padding (43 characters).
QString newUrlSafeToken();

// The engine configuration rewritten so that the guard can verify the tunnel: a loopback health
// inbound that only reaches the probe host through the VPN outbound, and the server the guard
// must let through.
struct WindowsProtectionPlan {
  QString configText;
  QString serverAddress;
  int serverPort = 0;

  // Throws KivError when the configuration has no selected VLESS outbound with a numeric endpoint.
  static WindowsProtectionPlan create(const QString& configText, const QString& token, int healthPort,
                                      const std::optional<QString>& startTag, bool xray, const QString& probeHost);
};

// What the user reads when another program holds the protection service's pipe.
inline const QString kGuardBlockedMessage = QStringLiteral(
    "Another program is blocking the Kiv B2B protection service. Restart the computer; if this stays, "
    "tell your administrator.");

// A guard request that failed, typed for the backend's last failure: `unconfirmed` when it was
// sent and no answer came in time (it may or may not have been carried out), `unavailable` when
// it never reached the service, `refused` when the service answered no. The code is the pipe's
// or the service's (0 when the client's own wait ended first).
class GuardRequestError : public KivError {
 public:
  enum class Outcome { unconfirmed, unavailable, refused };
  GuardRequestError(Outcome outcome, quint32 code, KivError error)
      : KivError(std::move(error)), outcome_(outcome), code_(code) {}
  GuardRequestError(Outcome outcome, quint32 code, const QString& message)
      : GuardRequestError(outcome, code, KivError::plain(message)) {}
  Outcome outcome() const { return outcome_; }
  quint32 code() const { return code_; }

 private:
  Outcome outcome_;
  quint32 code_;
};

// The same, and that the service does not answer, as the user reads them (translated).
QString guardBlockedText();
QString guardUnavailableText();

struct GuardRelaySettings {
  QString applicationDirectory;  // where kiv-guard lies (the request itself needs no process)
  std::chrono::milliseconds timeLimit{12000};
};

// One request to the guard over its pipe, made in this process by the guard's request library
// on a worker thread (the pipe's waits block), no connection kept between requests. The reply
// object when the guard accepted the request; otherwise throws GuardRequestError ("Protection
// service error N" with the guard's or the pipe's code, or "did not answer" after timeLimit).
// The request carries its deadline: a guard that reads it later does not carry it out.
QCoro::Task<Json> requestWindowsGuard(QStringList words, GuardRelaySettings settings);

}  // namespace kiv
