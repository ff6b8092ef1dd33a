#pragma once

#include <QString>
#include <QVariantMap>
#include <QCoro/QCoroTask>
#include <exception>
#include <memory>
#include <optional>

#include "core/errors.h"
#include "core/json.h"

namespace kiv {

// The word that names this client's UI layer in telemetry: the framework error hook records
// "ui_error", and events of the application layer carry the runtime "app".
inline const QString kFrameworkErrorEvent = QStringLiteral("ui_error");
inline const QString kPlatformErrorEvent = QStringLiteral("platform_dispatcher_error");
inline const QString kAppRuntime = QStringLiteral("app");

// Optional context values; an absent value leaves the stored one unchanged.
struct TelemetryContext {
  std::optional<QString> subscriptionUrl;
  std::optional<QString> userId;
  std::optional<QString> selectedServer;
  std::optional<QString> method;
  std::optional<QString> networkType;
  std::optional<QString> scenarioId;
};

struct EventArgs {
  QString level = QStringLiteral("info");
  QString message;
  Json fields = Json::object();
  Json metrics = Json::object();
  QString runtime;  // empty: the application-layer word
};

struct CaptureArgs {
  Json fields = Json::object();
  QString message;
};

// The client's structured event log. One process-wide instance records for every component.
// Recording never fails towards the caller.
class Telemetry {
 public:
  virtual ~Telemetry() = default;

  virtual QCoro::Task<void> init(TelemetryContext context) = 0;
  virtual QCoro::Task<void> updateContext(TelemetryContext context) = 0;
  // Remote delivery (uploads) is allowed exactly when the privacy notice has been accepted.
  virtual void setRemoteDeliveryAllowed(bool allowed) = 0;

  virtual QCoro::Task<void> logEvent(QString event, EventArgs args) = 0;
  virtual QCoro::Task<QString> startSession(QString method, QString networkType, QString selectedServer,
                                            QString subscriptionUrl, QString userId) = 0;
  virtual QCoro::Task<void> endSession(QString outcome, QString reason, Json metrics) = 0;
  virtual QCoro::Task<void> recordComponentLog(QString component, QString message) = 0;
  virtual QCoro::Task<void> recordNativeLog(QVariantMap line) = 0;
  virtual QCoro::Task<void> captureException(ErrorInfo error, QString event, CaptureArgs args) = 0;
  virtual QCoro::Task<void> captureMessage(QString message, QString event, Json fields, QString level,
                                           Json metrics) = 0;
  virtual QCoro::Task<void> flushQueue(QString reason) = 0;

  // Convenience forms.
  QCoro::Task<void> logEvent(QString event) { return logEvent(std::move(event), EventArgs{}); }
  QCoro::Task<void> captureException(std::exception_ptr error, QString event, CaptureArgs args = {}) {
    return captureException(describeError(error), std::move(event), std::move(args));
  }
};

// Records nothing; stands in until a real service is installed.
class NullTelemetry : public Telemetry {
 public:
  QCoro::Task<void> init(TelemetryContext) override { co_return; }
  QCoro::Task<void> updateContext(TelemetryContext) override { co_return; }
  void setRemoteDeliveryAllowed(bool) override {}
  QCoro::Task<void> logEvent(QString, EventArgs) override { co_return; }
  QCoro::Task<QString> startSession(QString, QString, QString, QString, QString) override { co_return QString(); }
  QCoro::Task<void> endSession(QString, QString, Json) override { co_return; }
  QCoro::Task<void> recordComponentLog(QString, QString) override { co_return; }
  QCoro::Task<void> recordNativeLog(QVariantMap) override { co_return; }
  QCoro::Task<void> captureException(ErrorInfo, QString, CaptureArgs) override { co_return; }
  QCoro::Task<void> captureMessage(QString, QString, Json, QString, Json) override { co_return; }
  QCoro::Task<void> flushQueue(QString) override { co_return; }
  using Telemetry::captureException;
  using Telemetry::logEvent;
};

// The process-wide instance (`TelemetryService.instance`).
Telemetry& telemetry();
void installTelemetry(std::shared_ptr<Telemetry> service);

}  // namespace kiv
