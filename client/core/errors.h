#pragma once

#include <QString>
#include <chrono>
#include <exception>
#include <initializer_list>
#include <stdexcept>

namespace kiv {

// The kinds the retry and cache rules and telemetry's "error_type" depend on.
enum class ErrorKind {
  Plain,        // the client's own failures: "Exception: M"
  State,        // "Bad state: M"
  Timeout,      // "TimeoutException after H:MM:SS.ffffff: M"
  Socket,       // connection refused, reset, unreachable, name lookup
  Handshake,    // TLS handshake failed for a reason other than the certificate
  Certificate,  // the peer's certificate was rejected
  Tls,          // any other TLS failure
  Os,           // a failure reported by the operating system
  HttpStatus,   // a non-2xx answer
  Format,       // unparseable input
  Argument,     // an invalid argument
  Platform,     // a platform failure that keeps its own text
};

class KivError : public std::exception {
 public:
  KivError(ErrorKind kind, QString message);
  static KivError plain(const QString& m) { return {ErrorKind::Plain, m}; }
  static KivError state(const QString& m) { return {ErrorKind::State, m}; }
  static KivError format(const QString& m) { return {ErrorKind::Format, m}; }
  static KivError argument(const QString& m) { return {ErrorKind::Argument, m}; }
  static KivError timeout(std::chrono::milliseconds after, const QString& m);
  static KivError httpStatus(int status, const QString& m);

  ErrorKind kind() const { return kind_; }
  const QString& message() const { return message_; }
  std::chrono::milliseconds timeoutAfter() const { return timeoutAfter_; }
  int httpStatus() const { return httpStatus_; }

  // What the user sees as the error message.
  QString displayText() const;
  // The type name telemetry records as "error_type".
  QString typeName() const;

  const char* what() const noexcept override { return what_.constData(); }

 private:
  ErrorKind kind_;
  QString message_;
  std::chrono::milliseconds timeoutAfter_{0};
  int httpStatus_ = 0;
  QByteArray what_;
};

// "0:00:20.000000"
QString formatDuration(std::chrono::microseconds d);

// A failure as recorded and shown: its type name and display text.
struct ErrorInfo {
  QString typeName;
  QString text;
};

ErrorInfo describeError(const std::exception_ptr& error);
ErrorInfo describeError(const std::exception& error);
// The display text of the exception being handled (use inside catch blocks).
QString currentErrorText();

// An English text kept for the log and the report, in the screen's language: its own entry of the
// "Kiv" translations, else the first of `templates` (English sources with %1, %2...) it matches,
// translated with the matched parts put back (those with an entry in `partContext` translated
// too). A text no entry knows stays as it is.
QString shownText(const QString& english, std::initializer_list<const char*> templates = {},
                  const char* partContext = nullptr);

}  // namespace kiv
