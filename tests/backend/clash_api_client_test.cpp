// The Clash API client against a loopback server that records what reaches it: panel tags stay one
// path segment, and numbers from the engine are clamped before any conversion.
#include <QCoro/QCoroTask>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/async.h"
#include "core/telemetry.h"
#include "engines/clash_api_client.h"

using namespace kiv;

namespace {

constexpr qint64 kMax = std::numeric_limits<qint64>::max();

// A loopback server that hands each readable connection to `serve`.
class LocalApi {
 public:
  LocalApi() {
    server_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { serve(socket); });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      }
    });
  }
  virtual ~LocalApi() = default;
  quint16 port() const { return server_.serverPort(); }

 protected:
  virtual void serve(QTcpSocket* socket) = 0;

 private:
  QTcpServer server_;
};

// Answers every request with one fixed JSON body and remembers each request line.
class RecordingApi : public LocalApi {
 public:
  QByteArray body = "{}";
  QList<QByteArray> requestLines;

 private:
  void serve(QTcpSocket* socket) override {
    QByteArray& buffer = pending_[socket];
    buffer += socket->readAll();
    const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
    if (headEnd < 0) return;
    qsizetype length = 0;
    for (const QByteArray& line : buffer.left(headEnd).split('\n'))
      if (line.toLower().startsWith("content-length:")) length = line.mid(15).trimmed().toLongLong();
    if (buffer.size() < headEnd + 4 + length) return;
    requestLines << buffer.left(buffer.indexOf("\r\n"));
    pending_.remove(socket);
    socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                  QByteArray::number(body.size()) + "\r\n\r\n" + body);
    socket->disconnectFromHost();
  }

  QHash<QTcpSocket*, QByteArray> pending_;
};

ClashApiClient clientFor(const RecordingApi& api) {
  return ClashApiClient(api.port(), QStringLiteral("https://probe.kiv.test/generate_204"), std::chrono::milliseconds(20),
                        [] { return true; });
}

TEST(ClashApiClient, PanelTagsStayOnePathSegment) {
  RecordingApi api;
  api.body = R"({"delay": 42})";
  auto client = clientFor(api);
  const struct {
    const char* tag;
    const char* path;  // what the engine is asked for; null: no request at all
  } cases[] = {
      {"nl-amsterdam", "/proxies/nl-amsterdam/delay"},
      {"../../configs", "/proxies/..%2F..%2Fconfigs/delay"},
      {"a/b?c#d", "/proxies/a%2Fb%3Fc%23d/delay"},
      {"%2E%2E", "/proxies/%252E%252E/delay"},
      {"x y", "/proxies/x%20y/delay"},
      {"ü", "/proxies/%C3%BC/delay"},
      {"..", nullptr},
      {".", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    api.requestLines.clear();
    const auto ms = waitBlocking(client.delay(QString::fromUtf8(c.tag)));
    if (!c.path) {
      EXPECT_FALSE(ms) << c.tag;
      EXPECT_TRUE(api.requestLines.isEmpty()) << c.tag;
      continue;
    }
    EXPECT_EQ(ms, 42) << c.tag;
    ASSERT_EQ(api.requestLines.size(), 1) << c.tag;
    const QByteArray line = api.requestLines.front();
    EXPECT_TRUE(line.startsWith(QByteArray("GET ") + c.path + "?")) << c.tag << " -> " << line.toStdString();
  }

  // The same for the selector switch and the group test; the member's tag travels in the body.
  api.requestLines.clear();
  EXPECT_TRUE(waitBlocking(client.select(QStringLiteral("../select"), QStringLiteral("../out"))));
  EXPECT_TRUE(waitBlocking(client.groupDelays(QStringLiteral("a/../b"))));
  // The group test then reads the proxies to resolve nested groups in its answer.
  ASSERT_EQ(api.requestLines.size(), 3);
  EXPECT_EQ(api.requestLines[0], "PUT /proxies/..%2Fselect HTTP/1.1");
  EXPECT_TRUE(api.requestLines[1].startsWith("GET /group/a%2F..%2Fb/delay?")) << api.requestLines[1].toStdString();
  EXPECT_EQ(api.requestLines[2], "GET /proxies HTTP/1.1");
  EXPECT_THROW(waitBlocking(client.select(QStringLiteral(".."), QStringLiteral("x"))), std::exception);
  EXPECT_FALSE(waitBlocking(client.groupDelays(QStringLiteral("."))));
  EXPECT_EQ(api.requestLines.size(), 3);
}

TEST(ClashApiClient, EngineNumbersAreClampedBeforeAnyConversion) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    Json value;
    std::optional<qint64> expected;
  } cases[] = {
      {Json(0), 0},
      {Json(12345), 12345},
      {Json(-7), 0},
      {Json(std::numeric_limits<std::int64_t>::min()), 0},
      {Json(std::numeric_limits<std::uint64_t>::max()), kMax},
      {Json(std::uint64_t{1} << 63), kMax},
      {Json(static_cast<std::uint64_t>(kMax)), kMax},
      {Json(2.5), 3},
      {Json(-2.5), 0},
      {Json(9223372036854774784.0), 9223372036854774784},  // the largest double below 2^63
      {Json(9223372036854775808.0), kMax},                 // 2^63
      {Json(1e300), kMax},
      {Json(inf), kMax},
      {Json(-inf), 0},
      {Json(std::nan("")), 0},
      {Json("12"), std::nullopt},
      {Json(nullptr), std::nullopt},
      {Json(true), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(clampedEngineCount(c.value), c.expected) << c.value.dump();

  // The same values through the API: a delay past 2^63 ends as the largest count.
  RecordingApi api;
  auto client = clientFor(api);
  for (const auto& [body, expected] : std::initializer_list<std::pair<QByteArray, std::optional<qint64>>>{
           {R"({"delay": 1e300})", kMax}, {R"({"delay": -5.5})", 0}, {R"({"delay": 99.9})", 99},
           {R"({"delay": 18446744073709551615})", kMax}, {R"({"delay": 1e999})", std::nullopt}}) {
    api.body = body;
    EXPECT_EQ(waitBlocking(client.delay(QStringLiteral("proxy"))), expected) << body.toStdString();
  }
}

// Serves `GET /traffic` as the engine does: a chunked answer that stays open and carries what the
// test writes. Every request opens a new stream; the latest one is the one written to.
class StreamingApi : public LocalApi {
 public:
  // The head every new stream is answered with.
  QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Written right after the head of every new stream (already chunked when it should be).
  QByteArray firstChunk;
  int requests = 0;
  QList<QByteArray> requestLines;

  void write(const QByteArray& data) {
    if (stream_) stream_->write(QByteArray::number(data.size(), 16) + "\r\n" + data + "\r\n");
  }
  void drop() {
    if (stream_) stream_->abort();
  }

 private:
  void serve(QTcpSocket* socket) override {
    buffer_[socket] += socket->readAll();
    if (!buffer_[socket].contains("\r\n\r\n")) return;
    requestLines << buffer_[socket].left(buffer_[socket].indexOf("\r\n"));
    buffer_.remove(socket);
    ++requests;
    stream_ = socket;
    socket->write(head);
    if (!firstChunk.isEmpty()) socket->write(firstChunk);
  }

  QHash<QTcpSocket*, QByteArray> buffer_;
  QPointer<QTcpSocket> stream_;
};

class CaptureCount : public NullTelemetry {
 public:
  QCoro::Task<void> captureException(ErrorInfo, QString event, CaptureArgs) override {
    if (event == QLatin1String("windows_backend_clash_request_failed")) ++failures;
    co_return;
  }
  using NullTelemetry::captureException;
  int failures = 0;
};

struct TelemetryScope {
  std::shared_ptr<CaptureCount> sink = std::make_shared<CaptureCount>();
  TelemetryScope() { installTelemetry(sink); }
  ~TelemetryScope() { installTelemetry(nullptr); }
};

ClashApiClient streamClient(const StreamingApi& api, std::function<bool()> running = [] { return true; }) {
  return ClashApiClient(api.port(), QStringLiteral("https://probe.kiv.test/generate_204"), std::chrono::milliseconds(20),
                        std::move(running));
}

TEST(ClashApiClient, TrafficComesFromOneLongLivedStream) {
  TelemetryScope telemetryScope;
  StreamingApi api;
  auto client = streamClient(api);
  QSignalSpy sampled(&client, &ClashApiClient::trafficSampled);
  client.startPolling();
  ASSERT_TRUE(QTest::qWaitFor([&] { return api.requests == 1; }, 5000));
  EXPECT_TRUE(api.requestLines.front().startsWith("GET /traffic HTTP/1.1"));

  api.write(R"({"up":100,"down":2000})" "\n");
  ASSERT_TRUE(sampled.wait(5000));
  QVariantMap e = sampled.takeFirst().front().toMap();
  EXPECT_EQ(e.value("uplinkSpeed").toLongLong(), 100);
  EXPECT_EQ(e.value("downlinkSpeed").toLongLong(), 2000);
  EXPECT_EQ(e.value("formattedUplinkSpeed").toString(), "100 B/s");
  EXPECT_EQ(e.value("formattedDownlinkSpeed").toString(), "2.0 KiB/s");
  EXPECT_EQ(e.value("tx").toLongLong(), 100);
  EXPECT_EQ(e.value("rx").toLongLong(), 2000);

  // Lines split anywhere; several in one read count towards the totals and give one event with
  // the last speeds; absent members are 0.
  api.write(R"({"up":1,"down":2})" "\n" R"({"up":3,"down":4})" "\r\n" R"({"up")");
  ASSERT_TRUE(sampled.wait(5000));
  e = sampled.takeFirst().front().toMap();
  EXPECT_EQ(e.value("uplinkSpeed").toLongLong(), 3);
  EXPECT_EQ(e.value("downlinkSpeed").toLongLong(), 4);
  EXPECT_EQ(e.value("tx").toLongLong(), 104);
  EXPECT_EQ(e.value("rx").toLongLong(), 2006);
  api.write(R"(:5})" "\n\n");
  ASSERT_TRUE(sampled.wait(5000));
  e = sampled.takeFirst().front().toMap();
  EXPECT_EQ(e.value("uplinkSpeed").toLongLong(), 5);
  EXPECT_EQ(e.value("downlinkSpeed").toLongLong(), 0);
  EXPECT_EQ(e.value("tx").toLongLong(), 109);

  // No request per tick: the one stream is all there is.
  QTest::qWait(300);
  EXPECT_EQ(api.requests, 1);

  // A dropped stream is opened again; the totals go on.
  api.drop();
  ASSERT_TRUE(QTest::qWaitFor([&] { return api.requests == 2; }, 5000));
  api.write(R"({"up":1,"down":1})" "\n");
  ASSERT_TRUE(sampled.wait(5000));
  EXPECT_EQ(sampled.takeFirst().front().toMap().value("tx").toLongLong(), 110);
  EXPECT_EQ(telemetryScope.sink->failures, 0);

  // Stopped: closed and not opened again.
  client.stopPolling();
  EXPECT_FALSE(client.streaming());
  QTest::qWait(200);
  EXPECT_EQ(api.requests, 2);
  EXPECT_TRUE(sampled.isEmpty());
}

TEST(ClashApiClient, NoStreamWithoutAnEngine) {
  TelemetryScope telemetryScope;
  StreamingApi api;
  bool running = true;
  auto client = streamClient(api, [&] { return running; });
  QSignalSpy sampled(&client, &ClashApiClient::trafficSampled);
  client.startPolling();
  ASSERT_TRUE(QTest::qWaitFor([&] { return api.requests == 1; }, 5000));
  api.write(R"({"up":1,"down":1})" "\n");
  ASSERT_TRUE(sampled.wait(5000));
  // The engine exits: its API goes with it, and nothing asks again until the next start.
  running = false;
  api.drop();
  QTest::qWait(300);
  EXPECT_EQ(api.requests, 1);
  EXPECT_FALSE(client.streaming());
  running = true;
  client.startPolling();
  EXPECT_TRUE(QTest::qWaitFor([&] { return api.requests == 2; }, 5000));
}

TEST(ClashApiClient, HostileStreamsEndInAReportAndABackedOffReopen) {
  const QByteArray longLine(ClashApiClient::kMaxTrafficLine + 10, 'x');
  const auto chunk = [](const QByteArray& data) { return QByteArray::number(data.size(), 16) + "\r\n" + data + "\r\n"; };
  const struct {
    const char* name;
    QByteArray head;   // empty: the normal chunked head
    QByteArray first;  // what follows the head
  } cases[] = {
      {"endless line", {}, chunk(longLine)},
      {"long line with its end", {}, chunk(longLine + "\n")},
      {"invalid UTF-8", {}, chunk("{\"up\":1,\"down\":\"\xc3\x28\"}\n")},
      {"not JSON", {}, chunk("<html>\n")},
      {"not an object", {}, chunk("[1,2]\n")},
      {"text amount", {}, chunk("{\"up\":\"12\",\"down\":1}\n")},
      {"deep nesting", {}, chunk(QByteArray(600, '[') + QByteArray(600, ']') + "\n")},
      {"refused secret", "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: 26\r\n\r\n",
       R"({"message":"Unauthorized"})"},
      {"closed at once", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", {}},
      {"garbage head", "\xff\xfe garbage\r\n\r\n", {}},
  };
  for (const auto& c : cases) {
    TelemetryScope telemetryScope;
    StreamingApi api;
    if (!c.head.isEmpty()) api.head = c.head;
    api.firstChunk = c.first;
    auto client = streamClient(api);
    QSignalSpy sampled(&client, &ClashApiClient::trafficSampled);
    client.startPolling();
    // 20 ms doubled after every failure: about seven attempts in 1.5 s (the network layer may
    // resend one of them on its own when the answer ends before its head). Without the back-off
    // it would be dozens.
    QTest::qWait(1500);
    client.stopPolling();
    EXPECT_TRUE(sampled.isEmpty()) << c.name;
    EXPECT_GE(api.requests, 2) << c.name;
    EXPECT_LE(api.requests, 21) << c.name;
    EXPECT_EQ(telemetryScope.sink->failures, 1) << c.name << ": one report per run of failures";
  }
}

TEST(ClashApiClient, StreamAmountsAreClampedAndTotalsSaturate) {
  TelemetryScope telemetryScope;
  StreamingApi api;
  auto client = streamClient(api);
  QSignalSpy sampled(&client, &ClashApiClient::trafficSampled);
  client.startPolling();
  ASSERT_TRUE(QTest::qWaitFor([&] { return api.requests == 1; }, 5000));
  api.write(R"({"up": 18446744073709551615, "down": 1e300})" "\n");
  ASSERT_TRUE(sampled.wait(5000));
  api.write(R"({"up": 5, "down": -1})" "\n");
  ASSERT_TRUE(sampled.wait(5000));
  client.stopPolling();
  const QVariantMap first = sampled.at(0).front().toMap(), second = sampled.at(1).front().toMap();
  EXPECT_EQ(first.value("tx").toLongLong(), kMax);
  EXPECT_EQ(first.value("rx").toLongLong(), kMax);
  EXPECT_EQ(first.value("uplinkSpeed").toLongLong(), kMax);
  EXPECT_EQ(second.value("tx").toLongLong(), kMax);
  EXPECT_EQ(second.value("rx").toLongLong(), kMax);
  EXPECT_EQ(second.value("uplinkSpeed").toLongLong(), 5);
  EXPECT_EQ(second.value("downlinkSpeed").toLongLong(), 0);
}

}  // namespace
