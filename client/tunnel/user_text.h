#pragma once

#include <QString>
#include <exception>

#include "core/errors.h"

namespace kiv {
struct BackendFailure;
}

namespace kiv::tunnel {

// A failure that carries what the user reads next to its technical cause: the log and the
// diagnostics report keep the cause (what()), the screen shows `shown`.
class ShownError : public KivError {
 public:
  ShownError(QString technical, QString shown) : ShownError(ErrorKind::Plain, std::move(technical), std::move(shown)) {}
  ShownError(ErrorKind kind, QString technical, QString shown)
      : KivError(kind, std::move(technical)), shown_(std::move(shown)) {}
  const QString& shown() const { return shown_; }

 private:
  QString shown_;
};

// What the screen says about a failure: what happened and what to do, in the user's language,
// without the error's type prefix or a bare error number. The technical text stays in the log.
QString shownText(const std::exception_ptr& error);
QString shownText(const std::exception& error);

// The backend's own text for its last failure where it gave one; else `fallback`.
QString shownText(const BackendFailure& failure, const QString& fallback);

// A text without a trailing bare error number such as "Access is denied. (5)".
QString withoutErrorNumber(const QString& text);

}  // namespace kiv::tunnel
