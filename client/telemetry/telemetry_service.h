#pragma once

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QSslConfiguration>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/preferences.h"
#include "core/telemetry.h"
#include "telemetry/telemetry_spool.h"

namespace kiv {

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;
// Sends one POST and yields the HTTP status; throws on connection, TLS and time-out failures.
using TelemetryUploader = std::function<QCoro::Task<int>(QUrl address, QByteArray body, HttpHeaders headers)>;

struct TelemetrySettings {
  QString rootDirectory;     // spool root; empty: the profile's telemetry root
  QByteArray caPem;          // the service's CA (PEM), the only trust anchor of https uploads
  QString version;           // application version; empty: the "dev" fallback
  QString buildNumber;       // empty: "0"
  QString mobilePackageId;   // may prefix a release ("id@1.4.2+57")
  std::function<std::chrono::system_clock::time_point()> now;  // empty: the system clock
  // The preferences store; may yield null or throw (ids are then ephemeral for the run).
  std::function<std::shared_ptr<Preferences>()> preferences;
  std::chrono::milliseconds maintenanceInterval{std::chrono::seconds(300)};
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(15)};   // TCP connect and TLS handshake
  std::chrono::milliseconds responseTimeout{std::chrono::seconds(20)};  // from the connection to the response
  // Empty: the service's own client, a single POST by name with the CA above (no panel fallbacks).
  TelemetryUploader uploader;
  // How long an open spool file is trusted without checking that it still exists on disk. Bursts
  // of events skip the check (a system call per event would halve the write rate); an event after
  // a pause always checks. Zero checks before every write.
  std::chrono::milliseconds spoolRecheckInterval{20};

  // What the client runs with: the build's version and package id, the embedded CA, and the
  // service's own upload client.
  static TelemetrySettings fromBuild();
};

class TelemetryService : public QObject, public Telemetry {
  Q_OBJECT
 public:
  explicit TelemetryService(TelemetrySettings settings = {});
  ~TelemetryService() override;

  QCoro::Task<void> init(TelemetryContext context) override;
  QCoro::Task<void> updateContext(TelemetryContext context) override;
  // Also sizes the spool: a small ring until the user consents, the upload queue after.
  void setRemoteDeliveryAllowed(bool allowed) override;

  QCoro::Task<void> logEvent(QString event, EventArgs args) override;
  QCoro::Task<QString> startSession(QString method, QString networkType, QString selectedServer,
                                    QString subscriptionUrl, QString userId) override;
  QCoro::Task<void> endSession(QString outcome, QString reason, Json metrics) override;
  QCoro::Task<void> recordComponentLog(QString component, QString message) override;
  QCoro::Task<void> recordNativeLog(QVariantMap line) override;
  QCoro::Task<void> captureException(ErrorInfo error, QString event, CaptureArgs args) override;
  QCoro::Task<void> captureMessage(QString message, QString event, Json fields, QString level,
                                   Json metrics) override;
  QCoro::Task<void> flushQueue(QString reason) override;
  using Telemetry::captureException;
  using Telemetry::logEvent;

  // The anonymised form of one spooled event, as it leaves the device.
  Json anonymousDiagnostic(const Json& event) const;
  QCoro::Task<void> sendHeartbeat();
  // Uploads one pending file; true when it may be deleted (sent, or nothing in it to send).
  QCoro::Task<bool> uploadPendingFile(QString path);
  // Seals the current file (a rotation) and yields the pending files.
  QStringList seal();
  int pendingFileCount() const;

  bool isInitialised() const { return initialised_; }
  bool isFlushing() const { return flushing_; }
  QString rootDirectory() const { return spool_ ? spool_->root() : QString(); }
  QString pendingDirectory() const { return spool_ ? spool_->pendingDirectory() : QString(); }
  QString currentFile() const { return spool_ ? spool_->currentFile() : QString(); }
  QString installationId() const { return installationId_; }
  QString deviceId() const { return deviceId_; }
  QString sessionId() const { return sessionId_; }
  QString release() const { return release_; }

  struct UploadTarget {
    QUrl events;
    QUrl heartbeat;
    QByteArray token;
  };
  // The upload addresses and token derived from a subscription URL ".../subs/<token>/config.json".
  static std::optional<UploadTarget> buildUploadRequest(const QString& subscriptionUrl);

 private:
  void applyContext(const TelemetryContext& context, bool withScenario);
  std::string encodeRecord(const QString& event, const EventArgs& args) const;
  std::string overflowMarker(int droppedFiles, qint64 droppedBytes) const;
  void rebuildContextFragment();
  std::chrono::system_clock::time_point now() const;
  QByteArray caPem() const;
  QCoro::Task<int> send(QUrl address, QByteArray body, HttpHeaders headers);
  static QCoro::Task<void> runMaintenanceTick(QPointer<TelemetryService> self);
  static QCoro::Task<void> flushPass(QPointer<TelemetryService> self, QString reason);

  TelemetrySettings settings_;
  std::unique_ptr<TelemetrySpool> spool_;
  std::shared_ptr<Preferences> prefs_;
  QString release_;
  QString installationId_, deviceId_;
  std::optional<QString> userId_, subscriptionUrl_, selectedServer_, method_, scenarioId_;
  QString networkType_ = QStringLiteral("unknown");
  QString sessionId_;
  bool initialised_ = false;
  bool initialising_ = false;
  bool flushing_ = false;
  bool remoteDeliveryAllowed_ = false;
  QTimer maintenance_;
  std::optional<QSslConfiguration> tls_;
  std::string contextFragment_;  // encoded "environment" .. "network_type" members
};

}  // namespace kiv
