#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QVariantMap>
#include <QCoro/QCoroTask>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

#include "core/json.h"

namespace kiv {

// "12.5 KiB/s": bytes per second in binary units, one decimal above bytes.
QString formatSpeed(qint64 bytesPerSecond);

// A byte total or delay from the engine as a whole number in [0, 2^63 - 1]: rounded half away from
// zero, negative and NaN as 0, values past the range (and +inf) as the largest. Nothing for a
// value that is not a number.
std::optional<qint64> clampedEngineCount(const Json& value);

// sing-box's Clash API on the loopback port: the secret written into every saved configuration and
// sent with every request, outbound switching, delay tests and the traffic poll with its speeds.
class ClashApiClient : public QObject {
  Q_OBJECT
 public:
  // `engineRunning` tells the traffic poll whether there is an engine to ask.
  ClashApiClient(quint16 port, QString probeUrl, std::chrono::milliseconds pollInterval,
                 std::function<bool()> engineRunning, QObject* parent = nullptr);

  const QString& secret() const { return secret_; }
  // The configuration with the API's controller address and secret; text that is not a JSON object
  // stays as it is.
  QString withApi(const QString& configText) const;

  // `path` is percent-encoded; tags enter it only through pathSegment.
  QUrl uri(const QString& path, const QList<std::pair<QString, QString>>& query = {}) const;
  // A tag from the panel as exactly one encoded path segment ("/", "?", "#", "%" encoded); nothing
  // for "", "." and "..", which no encoding keeps from being read as a dot segment.
  static std::optional<QString> pathSegment(const QString& tag);
  // What a request ended with: the HTTP status (0 when none came) and, when it failed, the failure.
  struct Outcome {
    int status = 0;
    std::exception_ptr failure;
  };
  // The answer as an object (a non-object success answer as {"value": ...}); nothing when the
  // request failed, which is reported.
  QCoro::Task<std::optional<Json>> request(QByteArray method, QUrl url, std::optional<QString> body = std::nullopt,
                                           Outcome* outcome = nullptr);

  // Makes `outboundTag` the selector's member. False when no answer came; throws with the engine's
  // reason when it refused, or with the failure of the request.
  QCoro::Task<bool> select(QString selectorTag, QString outboundTag);
  // One outbound's delay to the probe in milliseconds; nothing when it did not answer.
  QCoro::Task<std::optional<qint64>> delay(QString tag);
  // Every member of a group at once: member tag -> milliseconds for those that answered.
  QCoro::Task<std::optional<QVariantMap>> groupDelays(QString groupTag);

  void startPolling();
  void stopPolling();
  void dispose();

 signals:
  // {tx, rx} totals and, when both are numbers, the speeds since the previous sample.
  void trafficSampled(const QVariantMap& event);

 private:
  QCoro::Task<void> poll();

  quint16 port_;
  QString secret_;
  QString probeUrl_;
  std::chrono::milliseconds pollInterval_;
  std::function<bool()> engineRunning_;
  QTimer* poller_ = nullptr;
  bool disposed_ = false;

  // The totals of the previous sample and when they were taken.
  struct TrafficSample {
    qint64 tx = 0;
    qint64 rx = 0;
    qint64 up = 0;
    qint64 down = 0;
    QElapsedTimer at;
  } lastTraffic_;
};

}  // namespace kiv
