#pragma once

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

class QNetworkAccessManager;
class QNetworkReply;

namespace kiv {

// "12.5 KiB/s": bytes per second in binary units, one decimal above bytes.
QString formatSpeed(qint64 bytesPerSecond);

// A byte total or delay from the engine as a whole number in [0, 2^63 - 1]: rounded half away from
// zero, negative and NaN as 0, values past the range (and +inf) as the largest. Nothing for a
// value that is not a number.
std::optional<qint64> clampedEngineCount(const Json& value);

// sing-box's Clash API on the loopback port: the secret written into every saved configuration and
// sent with every request, outbound switching, delay tests, and the traffic stream with its speeds.
//
// Traffic comes from the API's streaming `GET /traffic`: one long-lived request on which the engine
// writes a line {"up": bytes, "down": bytes} once a second (the amounts of the last second). That
// replaces a fresh request per tick; a dropped or broken stream is opened again after a back-off.
class ClashApiClient : public QObject {
  Q_OBJECT
 public:
  // `engineRunning` tells the traffic stream whether there is an engine to ask; `reopenDelay` is the
  // wait before the stream is first opened and before it is opened again after a drop (doubled
  // after each failure in a row, up to kMaxReopenDelay).
  ClashApiClient(quint16 port, QString probeUrl, std::chrono::milliseconds reopenDelay,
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
  // Every request ends within the time limit (plus `extra` for one the engine itself lets run
  // that long): a hung engine is a failure, never a wait without end.
  QCoro::Task<std::optional<Json>> request(QByteArray method, QUrl url, std::optional<QString> body = std::nullopt,
                                           Outcome* outcome = nullptr,
                                           std::chrono::milliseconds extra = std::chrono::milliseconds(0));
  void setRequestTimeLimit(std::chrono::milliseconds limit) { timeLimit_ = limit; }
  // The engine's own limit on one delay test, which the requests for them add to theirs.
  static constexpr std::chrono::milliseconds kDelayTestLimit{3000};

  // Whether the API answers at all (its version, any HTTP status); no answer is not reported, as
  // this is asked while the engine comes up.
  QCoro::Task<bool> answers();
  // Makes `outboundTag` the selector's member. False when no answer came; throws with the engine's
  // reason when it refused, or with the failure of the request.
  QCoro::Task<bool> select(QString selectorTag, QString outboundTag);
  // The selector's current member; nothing when it did not answer.
  QCoro::Task<std::optional<QString>> selected(QString selectorTag);
  // One outbound's delay to the probe in milliseconds; nothing when it did not answer.
  QCoro::Task<std::optional<qint64>> delay(QString tag);
  // Every member of a group at once: member tag -> milliseconds for those that answered.
  QCoro::Task<std::optional<QVariantMap>> groupDelays(QString groupTag);

  // Follows the engine's traffic stream until stopPolling (the names predate the stream).
  void startPolling();
  void stopPolling();
  void dispose();
  bool streaming() const { return stream_ != nullptr; }

  // A stream line longer than this is refused (the engine's are about 30 bytes).
  static constexpr qsizetype kMaxTrafficLine = 4096;
  static constexpr std::chrono::milliseconds kMaxReopenDelay{30000};
  // A stream that writes nothing for this long is taken as dropped.
  static constexpr std::chrono::milliseconds kStreamSilenceLimit{10000};

 signals:
  // One per stream line: {tx, rx} byte totals since the stream was started and the speeds of the
  // last second (uplinkSpeed, downlinkSpeed in bytes per second, and their formatted texts).
  void trafficSampled(const QVariantMap& event);

 private:
  QCoro::Task<std::optional<Json>> _request(QByteArray method, QUrl url, std::optional<QString> body, Outcome* outcome,
                                            std::chrono::milliseconds extra, bool report);
  void _openStream();
  void _readStream();
  void _streamEnded();
  // Adds one line's amounts to the totals and gives them; false for a line that is not one.
  bool _takeLine(const QByteArray& line, qint64& up, qint64& down);
  void _streamFailed(const QString& why);
  void _closeStream();
  void _scheduleReopen(std::optional<std::chrono::milliseconds> delay = std::nullopt);

  quint16 port_;
  QString secret_;
  QString probeUrl_;
  std::chrono::milliseconds reopenDelay_;
  std::function<bool()> engineRunning_;
  bool disposed_ = false;
  std::chrono::milliseconds timeLimit_{5000};

  bool wanted_ = false;              // between startPolling and stopPolling
  QNetworkAccessManager* streamManager_ = nullptr;  // one for the client's life
  QNetworkReply* stream_ = nullptr;
  QByteArray streamBuffer_;
  qint64 streamLines_ = 0;           // lines taken since the stream was opened
  QTimer reopenTimer_;               // single shot
  std::chrono::milliseconds nextReopenDelay_{0};
  bool failureReported_ = false;     // one report per run of failures
  qint64 txTotal_ = 0;
  qint64 rxTotal_ = 0;
};

}  // namespace kiv
