#include "core/errors.h"

namespace kiv {

KivError::KivError(ErrorKind kind, QString message) : kind_(kind), message_(std::move(message)) {
  what_ = displayText().toUtf8();
}

KivError KivError::timeout(std::chrono::milliseconds after, const QString& m) {
  KivError e(ErrorKind::Timeout, m);
  e.timeoutAfter_ = after;
  e.what_ = e.displayText().toUtf8();
  return e;
}

KivError KivError::httpStatus(int status, const QString& m) {
  KivError e(ErrorKind::HttpStatus, m);
  e.httpStatus_ = status;
  return e;
}

QString formatDuration(std::chrono::microseconds d) {
  const qint64 total = d.count() < 0 ? -d.count() : d.count();
  const qint64 micros = total % 1000000;
  const qint64 secs = (total / 1000000) % 60;
  const qint64 mins = (total / 60000000) % 60;
  const qint64 hours = total / 3600000000LL;
  return QStringLiteral("%1%2:%3:%4.%5")
      .arg(d.count() < 0 ? QStringLiteral("-") : QString())
      .arg(hours)
      .arg(mins, 2, 10, QLatin1Char('0'))
      .arg(secs, 2, 10, QLatin1Char('0'))
      .arg(micros, 6, 10, QLatin1Char('0'));
}

QString KivError::displayText() const {
  switch (kind_) {
    case ErrorKind::Plain:
      return QStringLiteral("Exception: ") + message_;
    case ErrorKind::State:
      return QStringLiteral("Bad state: ") + message_;
    case ErrorKind::Timeout:
      return QStringLiteral("TimeoutException after ") +
             formatDuration(std::chrono::duration_cast<std::chrono::microseconds>(timeoutAfter_)) +
             QStringLiteral(": ") + message_;
    case ErrorKind::Socket:
      return QStringLiteral("SocketException: ") + message_;
    case ErrorKind::Handshake:
      return QStringLiteral("HandshakeException: ") + message_;
    case ErrorKind::Certificate:
      return QStringLiteral("CertificateException: ") + message_;
    case ErrorKind::Tls:
      return QStringLiteral("TlsException: ") + message_;
    case ErrorKind::Os:
      return QStringLiteral("OS Error: ") + message_;
    case ErrorKind::HttpStatus:
      return QStringLiteral("HttpException: ") + message_;
    case ErrorKind::Format:
      return QStringLiteral("FormatException: ") + message_;
    case ErrorKind::Argument:
      return QStringLiteral("Invalid argument(s): ") + message_;
    case ErrorKind::Platform:
      return message_;
  }
  return message_;
}

QString KivError::typeName() const {
  switch (kind_) {
    case ErrorKind::Plain: return QStringLiteral("Exception");
    case ErrorKind::State: return QStringLiteral("StateError");
    case ErrorKind::Timeout: return QStringLiteral("TimeoutException");
    case ErrorKind::Socket: return QStringLiteral("SocketException");
    case ErrorKind::Handshake: return QStringLiteral("HandshakeException");
    case ErrorKind::Certificate: return QStringLiteral("CertificateException");
    case ErrorKind::Tls: return QStringLiteral("TlsException");
    case ErrorKind::Os: return QStringLiteral("OSError");
    case ErrorKind::HttpStatus: return QStringLiteral("HttpException");
    case ErrorKind::Format: return QStringLiteral("FormatException");
    case ErrorKind::Argument: return QStringLiteral("ArgumentError");
    case ErrorKind::Platform: return QStringLiteral("PlatformException");
  }
  return QStringLiteral("Exception");
}

ErrorInfo describeError(const std::exception& error) {
  if (const auto* k = dynamic_cast<const KivError*>(&error)) return {k->typeName(), k->displayText()};
  return {QStringLiteral("Error"), QString::fromUtf8(error.what())};
}

ErrorInfo describeError(const std::exception_ptr& error) {
  if (!error) return {QStringLiteral("Error"), QString()};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return describeError(e);
  } catch (...) {
    return {QStringLiteral("Error"), QStringLiteral("Unknown error")};
  }
}

QString currentErrorText() { return describeError(std::current_exception()).text; }

}  // namespace kiv
