#include "core/errors.h"

#include <QCoreApplication>
#include <QRegularExpression>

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

QString shownText(const QString& english, std::initializer_list<const char*> templates, const char* partContext) {
  const QByteArray source = english.toUtf8();
  const QString exact = QCoreApplication::translate("Kiv", source.constData());
  if (exact != english) return exact;
  static const QRegularExpression placeholder(QStringLiteral("%[1-9]"));
  for (const char* t : templates) {
    const QString pattern = QString::fromUtf8(t);
    QString regex = QStringLiteral("^");
    qsizetype at = 0;
    QList<int> order;
    for (auto it = placeholder.globalMatch(pattern); it.hasNext();) {
      const auto m = it.next();
      regex += QRegularExpression::escape(pattern.mid(at, m.capturedStart() - at)) + QStringLiteral("(.*?)");
      order << m.captured().mid(1).toInt();
      at = m.capturedEnd();
    }
    if (order.isEmpty()) continue;
    regex += QRegularExpression::escape(pattern.mid(at)) + QStringLiteral("$");
    const auto match = QRegularExpression(regex, QRegularExpression::DotMatchesEverythingOption).match(english);
    if (!match.hasMatch()) continue;
    QStringList parts(order.size());
    for (int i = 0; i < order.size(); ++i)
      if (order[i] <= parts.size()) parts[order[i] - 1] = match.captured(i + 1);
    for (QString& part : parts)
      if (partContext) part = QCoreApplication::translate(partContext, part.toUtf8().constData());
    // One pass over the translation, so that a part holding "%2" is not filled in again.
    const QString translated = QCoreApplication::translate("Kiv", t);
    QString out;
    at = 0;
    for (auto it = placeholder.globalMatch(translated); it.hasNext();) {
      const auto m = it.next();
      const int n = m.captured().mid(1).toInt();
      out += translated.mid(at, m.capturedStart() - at) + (n <= parts.size() ? parts[n - 1] : m.captured());
      at = m.capturedEnd();
    }
    return out + translated.mid(at);
  }
  return english;
}

}  // namespace kiv
