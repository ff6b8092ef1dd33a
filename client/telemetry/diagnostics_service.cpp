#include "telemetry/diagnostics_service.h"

#include <QCoro/QCoroNetworkReply>
#include <QDebug>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpSocket>

#include "core/async.h"
#include "core/errors.h"

namespace kiv {

DiagnosticsService::DiagnosticsService(DiagnosticsSettings settings) : settings_(std::move(settings)) {
  if (!settings_.preferences) settings_.preferences = [] { return Preferences::instance(); };
  if (!settings_.now) settings_.now = [] { return QDateTime::currentDateTimeUtc(); };
}

QDateTime DiagnosticsService::now() const { return settings_.now(); }

void DiagnosticsService::onConnectStart(QString method, QString networkType, QString server) {
  startTime_ = now();
  connectedTime_.reset();
  method_ = std::move(method);
  networkType_ = std::move(networkType);
  server_ = std::move(server);
}

void DiagnosticsService::onConnected() { connectedTime_ = now(); }

qint64 DiagnosticsService::connectTimeMs() const {
  if (!startTime_ || !connectedTime_) return -1;
  return startTime_->msecsTo(*connectedTime_);
}

qint64 DiagnosticsService::sessionDurationS() const {
  if (!connectedTime_) return 0;
  return connectedTime_->msecsTo(now()) / 1000;
}

QCoro::Task<std::optional<SessionDiagnostics>> DiagnosticsService::onDisconnected(QString reason) {
  if (!startTime_) co_return std::nullopt;
  SessionDiagnostics s;
  s.timestamp = startTime_->toUTC();
  s.networkType = networkType_;
  s.method = method_;
  s.server = server_;
  s.connectTimeMs = connectTimeMs();
  s.sessionDurationS = sessionDurationS();
  s.disconnectReason = reason;
  startTime_.reset();
  connectedTime_.reset();
  saveToHistory(s);
  co_return s;
}

void DiagnosticsService::saveToHistory(const SessionDiagnostics& session) {
  try {
    auto prefs = settings_.preferences();
    if (!prefs) throw KivError::state(QStringLiteral("preferences unavailable"));
    QStringList history = prefs->getStringList(kHistoryKey).value_or(QStringList());
    history.prepend(dumpJsonText(session.toJson()));
    while (history.size() > kHistoryLimit) history.removeLast();
    prefs->setStringList(kHistoryKey, history);
  } catch (...) {
    qDebug().noquote() << "[DiagnosticsService] Failed to save history: " + currentErrorText();
  }
}

std::vector<SessionDiagnostics> DiagnosticsService::getHistory() const {
  auto prefs = settings_.preferences();
  if (!prefs) return {};
  std::vector<SessionDiagnostics> out;
  for (const QString& entry : prefs->getStringList(kHistoryKey).value_or(QStringList())) {
    const auto json = parseJson(entry);
    auto session = json ? SessionDiagnostics::fromJson(*json) : std::nullopt;
    if (!session) throw KivError::format(QStringLiteral("unreadable session history entry"));
    out.push_back(std::move(*session));
  }
  return out;
}

QCoro::Task<MethodTestResult> DiagnosticsService::testVless(QString host) {
  MethodTestResult r;
  r.method = QStringLiteral("vless");
  QTcpSocket socket;
  QElapsedTimer watch;
  watch.start();
  // Resumes on success and on failure alike (a refused connection must not wait out the limit).
  auto settled = makeCompletion();
  QObject::connect(&socket, &QAbstractSocket::connected, settled.get(), [settled] { settled->complete(); });
  QObject::connect(&socket, &QAbstractSocket::errorOccurred, settled.get(), [settled] { settled->complete(); });
  socket.connectToHost(host, settings_.vlessPort);
  co_await waitFor(settled, settings_.testTimeout);
  const bool connected = socket.state() == QAbstractSocket::ConnectedState;
  r.latencyMs = watch.elapsed();
  if (connected) {
    socket.abort();
    r.success = true;
    co_return r;
  }
  const bool timedOut = socket.error() == QAbstractSocket::UnknownSocketError ||
                        socket.error() == QAbstractSocket::SocketTimeoutError;
  socket.abort();
  r.error = timedOut ? KivError::timeout(settings_.testTimeout, QStringLiteral("connection to %1").arg(host)).displayText()
                     : KivError(ErrorKind::Socket, socket.errorString()).displayText();
  co_return r;
}

namespace {
constexpr qint64 kVkReadBufferBytes = 64 * 1024;
}  // namespace

QCoro::Task<MethodTestResult> DiagnosticsService::testVkTurn() {
  MethodTestResult r;
  r.method = QStringLiteral("vkturn");
  QNetworkAccessManager nam;
  nam.setAutoDeleteReplies(false);
  QNetworkRequest request(settings_.vkAddress);
  request.setTransferTimeout(static_cast<int>(settings_.testTimeout.count()));
  QElapsedTimer watch;
  watch.start();
  std::unique_ptr<QNetworkReply> reply(nam.get(request));
  // The body only proves the answer arrived: it is discarded as it comes, so a large or endless
  // one never piles up in memory.
  reply->setReadBufferSize(kVkReadBufferBytes);
  QObject::connect(reply.get(), &QNetworkReply::readyRead, reply.get(),
                   [r = reply.get()] { r->skip(r->bytesAvailable()); });
  const bool finished = co_await qCoro(reply.get()).waitForFinished(settings_.testTimeout);
  r.latencyMs = watch.elapsed();
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (finished && status.isValid() && status.toInt() > 0) {
    reply->readAll();
    r.success = true;
    co_return r;
  }
  if (!finished || reply->error() == QNetworkReply::OperationCanceledError) {
    r.error = KivError::timeout(settings_.testTimeout, settings_.vkAddress.toString()).displayText();
  } else {
    r.error = KivError(ErrorKind::Socket, reply->errorString()).displayText();
  }
  reply->abort();
  co_return r;
}

QCoro::Task<MethodTestReport> DiagnosticsService::testAllMethods(QString host) {
  MethodTestReport report;
  report.vless = co_await testVless(host);
  report.vkturn = co_await testVkTurn();
  co_return report;
}

}  // namespace kiv
