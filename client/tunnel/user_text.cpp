/*
 * Turns failures into the sentence the user reads. The overload for an exception_ptr rethrows it
 * and passes it to the one for std::exception, which tries the error's own shown text, then a
 * sentence for its kind, then a general one. A backend failure goes another way, with a fallback
 * from the caller.
 */
#include "tunnel/user_text.h"

#include <QCoreApplication>
#include <QRegularExpression>

#include "engines/vpn_backend.h"

namespace kiv::tunnel {

namespace {

QString tr(const char* text) { return QCoreApplication::translate("Kiv", text); }

QString ofKind(const KivError& e) {
  switch (e.kind()) {
    case ErrorKind::Timeout:
      return tr("No answer came in time. Check your internet connection and try again.");
    case ErrorKind::Socket:
      return tr("Could not reach the server. Check your internet connection and try again.");
    case ErrorKind::Handshake:
    case ErrorKind::Tls:
      return tr("Could not set up a secure connection to the server. Check your internet connection and try again.");
    case ErrorKind::Certificate:
      //: The server's TLS certificate was rejected.
      return tr("The server's identity could not be verified. Contact your administrator.");
    case ErrorKind::HttpStatus:
      return tr("The server could not answer the request. Try again later.");
    case ErrorKind::Format:
      return tr("The server's answer could not be read. Try again later or contact your administrator.");
    case ErrorKind::Plain:
    case ErrorKind::State:
    case ErrorKind::Os:
    case ErrorKind::Argument:
    case ErrorKind::Platform:
      break;
  }
  // The client's own failures are sentences already: shown without their type prefix, in the
  // screen's language where the sentence is one of ours (marked where it is thrown).
  const QString text = withoutErrorNumber(e.message());
  // The lookup goes by the exact source text, so a trailing number has to be gone before it. A
  // text without a translation comes back unchanged.
  return QCoreApplication::translate("Kiv", text.toUtf8().constData());
}

}  // namespace

QString withoutErrorNumber(const QString& text) {
  // Matches only at the end: "Access denied (5)" becomes "Access denied", while "(5) failed"
  // stays. Being static, the pattern is built once.
  static const QRegularExpression trailingNumber(QStringLiteral("\\s*\\(\\s*-?\\d+\\s*\\)\\s*$"));
  QString out = text;
  out.remove(trailingNumber);
  return out;
}

QString shownText(const std::exception& error) {
  // Tested before KivError, so an error that is both shows its own text.
  if (const auto* s = dynamic_cast<const ShownError*>(&error)) return s->shown();
  if (const auto* k = dynamic_cast<const KivError*>(&error)) return ofKind(*k);
  return tr("Something went wrong. Try again; if it keeps happening, send a diagnostics report.");
}

QString shownText(const std::exception_ptr& error) {
  if (!error) return QString();
  try {
    // Rethrowing is the way to reach the stored exception; caught by reference, it keeps its real
    // type for the casts above.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return shownText(e);
  } catch (...) {
    return tr("Something went wrong. Try again; if it keeps happening, send a diagnostics report.");
  }
}

QString shownText(const BackendFailure& failure, const QString& fallback) {
  // trimmed() serves the test alone: a text of blanks gives the fallback, while any other is
  // returned with its spaces.
  if (failure.failed() && !failure.userText.trimmed().isEmpty()) return failure.userText;
  return fallback;
}

}  // namespace kiv::tunnel
