#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QCoro/QCoroTask>
#include <optional>

#include "protection/vpn_protection.h"

namespace kiv {

// Why the last operation of the backend failed, typed so that the connection state can decide
// without reading texts. `unconfirmed` means nobody answered in time: the operation may or may not
// have taken effect, so the caller asks for the real state before it decides.
struct BackendFailure {
  enum class Kind { none, refused, unconfirmed, unavailable, engine, config };
  Kind kind = Kind::none;
  QString userText;   // what the user reads: what happened and what to do
  QString technical;  // the cause for the log and the diagnostics report
  bool failed() const { return kind != Kind::none; }
};

// The engine side as the connection state sees it. Operations report failure as false or an empty
// text and keep a readable reason for getLastError(); the six event streams are signals.
class VpnBackend : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  ~VpnBackend() override = default;

  virtual QCoro::Task<bool> startVPN(bool killSwitch, QString mode) = 0;
  virtual QCoro::Task<bool> stopVPN() = 0;
  virtual QCoro::Task<QString> getVPNStatus() = 0;
  virtual QCoro::Task<QString> getLastError() = 0;
  virtual QCoro::Task<QString> getDebugLog() = 0;
  // The engine side's liveness answer; nothing when it does not answer.
  virtual QCoro::Task<std::optional<QString>> pingNE() = 0;
  virtual QCoro::Task<QString> getNetworkType() = 0;

  virtual QCoro::Task<bool> saveConfig(QString configText) = 0;
  virtual QCoro::Task<bool> setSharedDefault(QString key, QString value) = 0;
  virtual QCoro::Task<QString> getSharedDefault(QString key) = 0;
  virtual QCoro::Task<bool> clearRuntimeState() = 0;

  virtual QCoro::Task<bool> selectOutbound(QString selectorTag, QString outboundTag) = 0;
  virtual QCoro::Task<bool> urlTest(QString tag) = 0;
  // One delay test of every member of a group (selector): member tag -> milliseconds for the
  // members that answered; nothing when the test itself failed. The result is also emitted as a
  // latency report. Engines without such a test answer nothing.
  virtual QCoro::Task<std::optional<QVariantMap>> urlTestGroup(QString groupTag) {
    Q_UNUSED(groupTag);
    co_return std::nullopt;
  }

  // The bundled engine data that is missing or malformed (rule-set tags, xray geo references):
  // the configuration leaves out what needs it, and the user is told.
  virtual QStringList unavailableEngineData() { return {}; }
  virtual QCoro::Task<bool> setKillSwitch(bool enabled) = 0;
  virtual QCoro::Task<VpnProtectionSnapshot> getProtectionState() = 0;
  virtual QCoro::Task<bool> openProtectionSettings() = 0;

  virtual void dispose() = 0;

  // The typed cause of the last failed operation (none after a success).
  const BackendFailure& lastFailure() const { return lastFailure_; }

  // Whether the guard's own reports of a change are listened to (protectionPushed); asking it
  // is then needed only on one of them.
  void watchProtection(bool on) {
    if (on != protectionWatched_) protectionWatchChanged(protectionWatched_ = on);
  }
  bool protectionWatched() const { return protectionWatched_; }

 protected:
  void setFailure(BackendFailure f) { lastFailure_ = std::move(f); }
  virtual void protectionWatchChanged(bool) {}
  void clearFailure() { lastFailure_ = {}; }

 public:

 signals:
  // Engine status events: {"status", "statusCode", ...}.
  void statusChanged(const QVariantMap& event);
  // Traffic updates as the connection state reads them (speed texts, see the traffic bridge).
  void trafficUpdate(const QVariantMap& update);
  // Latency reports: server id -> milliseconds.
  void latencyUpdate(const QVariantMap& latencies);
  void logMessage(const QVariantMap& line);
  void networkChanged(const QVariantMap& change);
  void deepLink(const QString& code);
  // The guard reported a change of its state, listening to it (re)started, or the guard went away.
  void protectionPushed();
  // A failure of one of the streams: "status", "traffic", "latency", "log", "network", "deepLink".
  void streamError(const QString& stream, const QString& error);

 private:
  BackendFailure lastFailure_;
  bool protectionWatched_ = false;
};

}  // namespace kiv
