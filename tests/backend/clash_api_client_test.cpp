// The Clash API client against a loopback server that records what reaches it: panel tags stay one
// path segment, and numbers from the engine are clamped before any conversion.
#include <QCoro/QCoroTask>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/async.h"
#include "services/clash_api_client.h"

using namespace kiv;

namespace {

constexpr qint64 kMax = std::numeric_limits<qint64>::max();

// Answers every request with one fixed JSON body and remembers each request line.
class RecordingApi {
 public:
  RecordingApi() {
    server_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { serve(socket); });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      }
    });
  }
  quint16 port() const { return server_.serverPort(); }
  QByteArray body = "{}";
  QList<QByteArray> requestLines;

 private:
  void serve(QTcpSocket* socket) {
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

  QTcpServer server_;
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
  ASSERT_EQ(api.requestLines.size(), 2);
  EXPECT_EQ(api.requestLines[0], "PUT /proxies/..%2Fselect HTTP/1.1");
  EXPECT_TRUE(api.requestLines[1].startsWith("GET /group/a%2F..%2Fb/delay?")) << api.requestLines[1].toStdString();
  EXPECT_THROW(waitBlocking(client.select(QStringLiteral(".."), QStringLiteral("x"))), std::exception);
  EXPECT_FALSE(waitBlocking(client.groupDelays(QStringLiteral("."))));
  EXPECT_EQ(api.requestLines.size(), 2);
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

  // The same values through the API: a delay past 2^63 and totals past 2^64 end as the largest count.
  RecordingApi api;
  auto client = clientFor(api);
  for (const auto& [body, expected] : std::initializer_list<std::pair<QByteArray, std::optional<qint64>>>{
           {R"({"delay": 1e300})", kMax}, {R"({"delay": -5.5})", 0}, {R"({"delay": 99.9})", 99},
           {R"({"delay": 18446744073709551615})", kMax}, {R"({"delay": 1e999})", std::nullopt}}) {
    api.body = body;
    EXPECT_EQ(waitBlocking(client.delay(QStringLiteral("proxy"))), expected) << body.toStdString();
  }

  api.body = R"({"uploadTotal": 18446744073709551615, "downloadTotal": 1e300})";
  QSignalSpy sampled(&client, &ClashApiClient::trafficSampled);
  client.startPolling();
  ASSERT_TRUE(sampled.wait(5000));
  // A second sample from the clamped totals: the speed arithmetic must not overflow either.
  api.body = R"({"uploadTotal": 0, "downloadTotal": -1})";
  ASSERT_TRUE(sampled.wait(5000));
  client.stopPolling();
  const QVariantMap first = sampled.front().front().toMap();
  EXPECT_EQ(first.value(QStringLiteral("tx")).toLongLong(), kMax);
  EXPECT_EQ(first.value(QStringLiteral("rx")).toLongLong(), kMax);
  EXPECT_GE(first.value(QStringLiteral("uplinkSpeed")).toLongLong(), 0);
  EXPECT_GE(first.value(QStringLiteral("downlinkSpeed")).toLongLong(), 0);
}

}  // namespace
