// Helpers shared by the panel client's files: error kinds and texts, telemetry records.
#pragma once

#include <QString>
#include <exception>

#include "core/async.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/telemetry.h"

namespace kiv::panel_detail {


// Rethrowing is the way to look inside an exception_ptr, so `error` must hold an exception; a null
// one is undefined behaviour. Whatever is not a KivError becomes Plain, which isNetworkKind
// rejects, so no other address or port is tried for it.
inline ErrorKind kindOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const KivError& e) {
    return e.kind();
  } catch (...) {
    return ErrorKind::Plain;
  }
}

// The KivError handler comes first so that its own message is used and not what().
inline QString messageOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const KivError& e) {
    return e.message();
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("unknown error");
  }
}

// Certificate is left out, so a caller that wants to move on after one has to test for it
// separately, as _fetchWithPortFallback does.
inline bool isNetworkKind(ErrorKind k) {
  return k == ErrorKind::Socket || k == ErrorKind::Timeout || k == ErrorKind::Handshake || k == ErrorKind::Tls ||
         k == ErrorKind::Os;
}

// Kinds without a case also read "tls"; fetchConfig calls this once the kind is known to be
// Socket, Timeout, Handshake or Tls.
inline QString errorKindWord(ErrorKind k) {
  switch (k) {
    case ErrorKind::Socket: return QStringLiteral("socket");
    case ErrorKind::Timeout: return QStringLiteral("timeout");
    case ErrorKind::Handshake: return QStringLiteral("tls_handshake");
    default: return QStringLiteral("tls");
  }
}

inline void record(const QString& event, EventArgs args) { spawn(telemetry().logEvent(event, std::move(args))); }

inline void capture(const std::exception_ptr& error, const QString& event, QString message = {}) {
  spawn(telemetry().captureException(error, event, CaptureArgs{.message = std::move(message)}));
}

// Strings lose their JSON quotes, null gives an empty string, and other values keep their JSON
// form: 5 gives "5".
inline QString fieldText(const Json& value) {
  if (value.is_string()) return fromStd(value.get<std::string>());
  if (value.is_null()) return {};
  return fromStd(value.dump());
}

}  // namespace kiv::panel_detail
