// The panel client's enrollment: an activation code exchanged for the account's subscription.
#include "panel/subscription_service.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUrlQuery>

#include "build_settings.h"
#include "core/async.h"
#include "core/errors.h"
#include "core/telemetry.h"
#include "core/trust_policy.h"
#include "panel/panel_detail.h"
#include "panel/panel_redaction.h"
#include "engine_config/subscription_validation.h"

namespace kiv {

using namespace panel_detail;

// ---------------------------------------------------------------------------------------------
// enrollment

namespace {
// The enrollment errors stay English in the log and telemetry; shownEnrollmentError translates
// them for the enrollment screen.
QString tx(const char* english) { return QString::fromUtf8(english); }
}  // namespace

// Performs one exchange for one port and one dial target; the fallbacks around it choose both. The
// refusals below are Plain errors, which neither fallback retries, so the panel's answer ends the
// attempt at once. QT_TRANSLATE_NOOP marks the texts for translation but leaves them in English
// here.
QCoro::Task<Json> SubscriptionService::_fetchActivationFromNetwork(QUrl url, std::optional<QString> dialTarget) {
  const PanelResponse response = co_await _exchange(
      _panelRequest(url, std::move(dialTarget), settings_.activationTimeout, QStringLiteral("activation")));
  switch (response.status) {
    case 200: co_return parseActivationBody(response.body);
    case 404: throw KivError::plain(tx(QT_TRANSLATE_NOOP("Kiv", "This enrollment code is not valid. Check it, or ask your administrator for a new one.")));
    case 403: throw KivError::plain(tx(QT_TRANSLATE_NOOP("Kiv", "Your account is disabled. Ask your administrator to enable it.")));
    case 410: throw KivError::plain(tx(QT_TRANSLATE_NOOP("Kiv", "This enrollment code has expired. Ask your administrator for a new one.")));
    default:
      // The status replaces the placeholder in the shared text, so unexpected codes, including 2xx
      // codes other than 200, remain visible to the user.
      throw KivError::plain(tx(kEnrollmentFailedText).arg(response.status));
  }
}

// The URL is checked before the try block, so a refused URL reaches the caller with its own error.
// Later failures are sorted by kind: Certificate and Handshake are reported and replaced by
// readable Plain errors, and others leave unchanged.
QCoro::Task<Json> SubscriptionService::fetchActivation(QString enrollmentUrl) {
  const QUrl url(enrollmentUrl);
  requireSecurePanelUrl(url);
  std::exception_ptr error;
  try {
    // The lambda returns the task without being a coroutine itself, and moves its arguments into
    // that task, which therefore does not depend on the lambda's own variables.
    co_return co_await _throughPanelFallbacks(url, [this](QUrl candidate, std::optional<QString> d) {
      return _fetchActivationFromNetwork(std::move(candidate), std::move(d));
    });
  } catch (...) {
    error = std::current_exception();
  }
  const ErrorKind kind = kindOf(error);
  // This is the error left after the fallbacks: a certificate failure on the first port still lets
  // the second port be tried.
  if (kind == ErrorKind::Certificate) {
    capture(error, QStringLiteral("activation_tls_failed"), messageOf(error));

    throw KivError::plain(tx(QT_TRANSLATE_NOOP("Kiv", "TLS validation failed for activation endpoint.")));
  }
  if (kind == ErrorKind::Handshake) {
    record(QStringLiteral("activation_handshake_interrupted"),
           {.level = QStringLiteral("warning"), .message = messageOf(error)});
    throw KivError::plain(tx(QT_TRANSLATE_NOOP(
        "Kiv", "Secure connection to the activation endpoint was interrupted. This is usually network interference — try "
               "again.")));
  }
  std::rethrow_exception(error);
}

}  // namespace kiv
