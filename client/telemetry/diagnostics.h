#pragma once

#include <QDateTime>
#include <QString>
#include <QCoro/QCoroTask>
#include <optional>
#include <vector>

#include "core/json.h"

namespace kiv {

struct SessionDiagnostics {
  QDateTime timestamp;
  QString networkType = QStringLiteral("unknown");
  QString method = QStringLiteral("unknown");
  QString server;
  qint64 connectTimeMs = -1;
  std::optional<QString> exitIp;
  qint64 sessionDurationS = 0;
  std::optional<QString> disconnectReason;

  Json toJson() const;
  static std::optional<SessionDiagnostics> fromJson(const Json& json);
};

struct MethodTestResult {
  QString method;
  bool success = false;
  qint64 latencyMs = -1;
  std::optional<QString> error;
  Json toJson() const;
};

// The results of one test run, in the order the screen shows them.
struct MethodTestReport {
  MethodTestResult vless;
  MethodTestResult vkturn;
  Json toJson() const { return Json{{"vless", vless.toJson()}, {"vkturn", vkturn.toJson()}}; }
};

// Session measurements and connectivity tests, as the connection state and the screens use them.
class Diagnostics {
 public:
  virtual ~Diagnostics() = default;
  virtual void onConnectStart(QString method, QString networkType, QString server) = 0;
  virtual void onConnected() = 0;
  virtual QCoro::Task<std::optional<SessionDiagnostics>> onDisconnected(QString reason) = 0;
  virtual qint64 connectTimeMs() const = 0;
  virtual qint64 sessionDurationS() const = 0;
  virtual void setNetworkType(QString networkType) = 0;
  virtual void setMethod(QString method) = 0;
  virtual std::vector<SessionDiagnostics> getHistory() const = 0;

  // Connectivity tests; failures are results carrying the error's text, never exceptions.
  virtual QCoro::Task<MethodTestResult> testVless(QString host) = 0;
  virtual QCoro::Task<MethodTestResult> testVkTurn() = 0;
  // testVless, then testVkTurn, one after the other.
  virtual QCoro::Task<MethodTestReport> testAllMethods(QString host) = 0;
};

}  // namespace kiv
