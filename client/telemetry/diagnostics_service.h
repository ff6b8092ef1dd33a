#pragma once

#include <QDateTime>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>

#include "core/preferences.h"
#include "telemetry/diagnostics.h"

namespace kiv {

struct DiagnosticsSettings {
  // The preferences store holding "session_history"; empty: the profile's store.
  std::function<std::shared_ptr<Preferences>()> preferences;
  std::function<QDateTime()> now;  // empty: the system clock (UTC)
  QUrl vkAddress = QUrl(QStringLiteral("https://vk.com/"));
  quint16 vlessPort = 443;
  std::chrono::milliseconds testTimeout{std::chrono::seconds(5)};
};

// Measures connection sessions, keeps the 50 newest in the preferences store and runs the
// connectivity tests of the diagnostics screen.
class DiagnosticsService : public Diagnostics {
 public:
  static constexpr int kHistoryLimit = 50;
  static inline const QString kHistoryKey = QStringLiteral("session_history");

  explicit DiagnosticsService(DiagnosticsSettings settings = {});

  void onConnectStart(QString method, QString networkType, QString server) override;
  void onConnected() override;
  QCoro::Task<std::optional<SessionDiagnostics>> onDisconnected(QString reason) override;
  qint64 connectTimeMs() const override;
  qint64 sessionDurationS() const override;
  void setNetworkType(QString networkType) override { networkType_ = std::move(networkType); }
  void setMethod(QString method) override { method_ = std::move(method); }
  void setServer(QString server) { server_ = std::move(server); }
  // Newest first; throws a format error when a stored entry cannot be read.
  std::vector<SessionDiagnostics> getHistory() const override;

  QCoro::Task<MethodTestResult> testVless(QString host) override;
  QCoro::Task<MethodTestResult> testVkTurn() override;
  QCoro::Task<MethodTestReport> testAllMethods(QString host) override;

 private:
  void saveToHistory(const SessionDiagnostics& session);
  QDateTime now() const;

  DiagnosticsSettings settings_;
  std::optional<QDateTime> startTime_;
  std::optional<QDateTime> connectedTime_;
  QString method_ = QStringLiteral("vless_reality");
  QString server_;
  QString networkType_ = QStringLiteral("unknown");
};

}  // namespace kiv
