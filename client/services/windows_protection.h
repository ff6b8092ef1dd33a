#pragma once

#include <QString>
#include <QStringList>
#include <QCoro/QCoroTask>
#include <chrono>
#include <optional>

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

struct GuardRelaySettings {
  QString applicationDirectory;  // where kiv-guard lies (the request itself needs no process)
  std::chrono::milliseconds timeLimit{12000};
};

// One request to the guard over its pipe, made in this process by the guard's request library
// on a worker thread (the pipe's waits block), no connection kept between requests. The reply
// object when the guard accepted the request; otherwise throws KivError ("Protection service
// error N" with the guard's or the pipe's code, or the time-out after timeLimit).
QCoro::Task<Json> requestWindowsGuard(QStringList words, GuardRelaySettings settings);

}  // namespace kiv
