#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QTcpServer>

#include "core/async.h"
#include "support/local_panel.h"
#include "telemetry_fixture.h"

using namespace kiv;
using namespace kiv::test;

namespace {

class UploadTest : public TelemetryTest {
 protected:
  void SetUp() override {
    TelemetryTest::SetUp();
    ASSERT_TRUE(panel.start()) << panel.lastError().toStdString();
  }

  TelemetrySettings panelSettings() {
    auto s = settings();
    QFile ca(LocalPanel::caPath());
    EXPECT_TRUE(ca.open(QIODevice::ReadOnly));
    s.caPem = ca.readAll();
    s.responseTimeout = std::chrono::seconds(5);
    return s;
  }

  std::unique_ptr<TelemetryService> enrolled(TelemetrySettings s) {
    auto service = start(std::move(s));
    service->setRemoteDeliveryAllowed(true);
    QCoro::waitFor(service->updateContext({.subscriptionUrl = panel.subscriptionUrl(LocalPanel::kAliceToken)}));
    return service;
  }

  // Pending files older than anything the service seals, one event each, numbered by "elapsed_ms".
  QStringList makePending(int count, int firstNumber = 0) {
    QDir().mkpath(root() + "/pending");
    QStringList files;
    for (int i = 0; i < count; ++i) {
      const QString path = root() + QStringLiteral("/pending/events-%1-0000000a.ndjson").arg(1000000000000LL + firstNumber + i);
      QFile f(path);
      EXPECT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(dumpJson(Json{{"ts", "t"}, {"platform", "windows"}, {"runtime", "app"}, {"user_id", "alice"},
                            {"level", "error"}, {"event", "connect_failed"}, {"message", "secret"},
                            {"metrics", {{"elapsed_ms", firstNumber + i}}}}) + "\n");
      files << path;
    }
    return files;
  }

  QList<int> uploadedNumbers() {
    QList<int> numbers;
    for (const auto& e : panel.telemetry().value("events").toArray()) {
      const auto metrics = e.toObject().value("metrics").toObject();
      if (metrics.contains("elapsed_ms")) numbers << metrics.value("elapsed_ms").toInt();
    }
    return numbers;
  }

  // What main runs with: the build's settings and the service's own upload client. The test binary
  // embeds no CA, so the development CA the local panel's certificate chains to stands in for it.
  TelemetrySettings wiredSettings() {
    TelemetrySettings s = TelemetrySettings::fromBuild();
    const TelemetrySettings local = settings();
    s.spoolRecheckInterval = local.spoolRecheckInterval;
    s.rootDirectory = local.rootDirectory;
    s.now = local.now;
    s.preferences = local.preferences;
    QFile ca(LocalPanel::caPath());
    EXPECT_TRUE(ca.open(QIODevice::ReadOnly));
    s.caPem = ca.readAll();
    return s;
  }

  LocalPanel panel;
};

// Collects the service's debug lines, where a failed upload names its error type.
class DebugLines {
 public:
  DebugLines() {
    lines().clear();
    previous_ = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) { lines() << text; });
  }
  ~DebugLines() { qInstallMessageHandler(previous_); }
  static QStringList& lines() {
    static QStringList all;
    return all;
  }

 private:
  QtMessageHandler previous_;
};

}  // namespace

TEST(UploadRequest, DerivedFromTheSubscriptionUrl) {
  const auto ok = TelemetryService::buildUploadRequest("https://h.test:8443/pre/subs/tok42/config.json?x=1");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->events.toString(), "https://h.test:8443/api/telemetry/events?x=1");
  EXPECT_EQ(ok->heartbeat.toString(), "https://h.test:8443/api/telemetry/heartbeat?x=1");
  EXPECT_EQ(ok->token, "tok42");
  for (const char* bad : {"https://h.test/subs/config.json", "https://h.test/subs/tok/other.json",
                          "https://h.test/subs//config.json", "https://h.test/subs/v2/tok/config.json",
                          "https://h.test/subs/a%0D%0AX-Evil:%201/config.json", "", "not a url"})
    EXPECT_FALSE(TelemetryService::buildUploadRequest(bad)) << bad;
}

TEST_F(UploadTest, TwelvePendingFilesGoOutFiveOldestPerPass) {
  auto service = enrolled(panelSettings());
  const QStringList files = makePending(12);

  QCoro::waitFor(service->flushQueue(QStringLiteral("periodic")));
  EXPECT_EQ(uploadedNumbers(), (QList<int>{0, 1, 2, 3, 4}));
  for (int i = 0; i < 12; ++i) EXPECT_EQ(QFileInfo::exists(files[i]), i >= 5) << i;

  const QJsonArray requests = panel.requests("/api/telemetry/events");
  ASSERT_EQ(requests.size(), 5);
  const QJsonObject headers = requests[0].toObject().value("headers").toObject();
  EXPECT_EQ(headers.value("authorization").toString(), QStringLiteral("Bearer ") + LocalPanel::kAliceToken);
  EXPECT_EQ(headers.value("content-type").toString(), "application/x-ndjson");
  EXPECT_EQ(headers.value("content-encoding").toString(), "gzip");
  EXPECT_EQ(headers.value("x-kivvpn-platform").toString(), "windows");
  const QJsonObject first = panel.telemetry().value("events").toArray().at(0).toObject();
  EXPECT_EQ(first.keys(), (QStringList{"event", "level", "metrics", "platform", "runtime"}));
  EXPECT_EQ(first.value("event").toString(), "connect_failed");

  QCoro::waitFor(service->flushQueue(QStringLiteral("periodic")));
  EXPECT_EQ(uploadedNumbers(), (QList<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST_F(UploadTest, OnlyA2xxStatusDeletesAndAFailureStopsThePass) {
  struct Case {
    int status;
    bool deleted;
  };
  for (const Case c : {Case{204, true}, Case{300, false}, Case{401, false}, Case{500, false}}) {
    SCOPED_TRACE(c.status);
    QDir(root()).removeRecursively();
    ASSERT_TRUE(panel.reset());
    auto service = enrolled(panelSettings());
    const QStringList files = makePending(2);
    ASSERT_TRUE(panel.setFault("/api/telemetry/events", "status", c.status, 1));
    QCoro::waitFor(service->flushQueue(QStringLiteral("connected")));
    EXPECT_EQ(QFileInfo::exists(files[0]), !c.deleted);
    EXPECT_EQ(QFileInfo::exists(files[1]), !c.deleted);
    // A success goes on with the next file (3 requests with the sealed file), a failure stops at once.
    EXPECT_EQ(panel.requests("/api/telemetry/events").size(), c.deleted ? 3 : 1);
  }
}

TEST_F(UploadTest, StatusesOutside2xxAreFailures) {
  for (const int status : {199, 200, 204, 299, 300, 401, 500}) {
    SCOPED_TRACE(status);
    QDir(root()).removeRecursively();
    auto s = settings();
    s.uploader = [status](QUrl, QByteArray, HttpHeaders) -> QCoro::Task<int> { return [](int st) -> QCoro::Task<int> { co_return st; }(status); };
    auto service = start(std::move(s));
    service->setRemoteDeliveryAllowed(true);
    QCoro::waitFor(service->updateContext({.subscriptionUrl = QStringLiteral("https://h.test/subs/t/config.json")}));
    const QString file = makePending(1).first();
    EXPECT_EQ(QCoro::waitFor(service->uploadPendingFile(file)), status >= 200 && status <= 299);
  }
}

TEST_F(UploadTest, FilesWithNothingToSendAreDeletedWithoutARequest) {
  auto service = enrolled(panelSettings());
  QDir().mkpath(root() + "/pending");
  const QStringList junk = {root() + "/pending/events-1000000000001-00000001.ndjson",
                            root() + "/pending/events-1000000000002-00000002.ndjson",
                            root() + "/pending/events-1000000000003-00000003.ndjson"};
  const QList<QByteArray> contents = {"\n  \n\t\n", "{\"event\":\"cut\n{not json\n", "[1]\n\"text\"\n"};
  for (int i = 0; i < 3; ++i) {
    QFile f(junk[i]);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(contents[i]);
  }
  for (const auto& file : junk) EXPECT_TRUE(QCoro::waitFor(service->uploadPendingFile(file))) << file.toStdString();
  EXPECT_EQ(panel.requests("/api/telemetry").size(), 0);
  QCoro::waitFor(service->flushQueue(QStringLiteral("disconnect")));
  for (const auto& file : junk) EXPECT_FALSE(QFileInfo::exists(file));
  EXPECT_EQ(panel.requests("/api/telemetry/events").size(), 1) << "only the sealed current file";
}

TEST_F(UploadTest, ASecondPassWhileOneRunsIsDropped) {
  auto service = enrolled(panelSettings());
  makePending(2);
  ASSERT_TRUE(panel.setFault("/api/telemetry/events", "delay", 0.5, 1));
  auto running = service->flushQueue(QStringLiteral("connected"));
  EXPECT_TRUE(service->isFlushing());
  auto dropped = service->flushQueue(QStringLiteral("disconnect"));
  EXPECT_TRUE(dropped.isReady());
  QCoro::waitFor(std::move(running));
  EXPECT_FALSE(service->isFlushing());
  EXPECT_EQ(panel.requests("/api/telemetry/events").size(), 3);
  // The dropped pass recorded nothing either: no second flush request in the spool.
  int flushRequests = 0;
  for (const auto& e : panel.telemetry().value("events").toArray())
    if (e.toObject().value("event").toString() == "client_event") ++flushRequests;
  EXPECT_EQ(flushRequests, 2) << "telemetry_initialized and one telemetry_flush_requested";
}

TEST_F(UploadTest, NothingLeavesWithoutDeliveryOrAnUploadableAccount) {
  struct Case {
    bool allowed;
    QString url;
  };
  const QString good = panel.subscriptionUrl(LocalPanel::kAliceToken);
  for (const Case& c : {Case{false, good}, Case{true, panel.url("/subs/config.json")},
                        Case{true, panel.url("/subs/k7f3a9d2e41b8c60/other.json")}, Case{true, QString()}}) {
    SCOPED_TRACE(c.url.toStdString());
    QDir(root()).removeRecursively();
    auto service = start(panelSettings());
    service->setRemoteDeliveryAllowed(c.allowed);
    QCoro::waitFor(service->updateContext({.subscriptionUrl = c.url}));
    const QStringList files = makePending(2);
    QCoro::waitFor(service->flushQueue(QStringLiteral("periodic")));
    QCoro::waitFor(service->sendHeartbeat());
    for (const auto& f : files) EXPECT_TRUE(QFileInfo::exists(f));
  }
  EXPECT_EQ(panel.requests("/api/telemetry").size(), 0);
}

TEST_F(UploadTest, HeartbeatReportsQueueDepthAndNetworkType) {
  auto service = enrolled(panelSettings());
  QCoro::waitFor(service->updateContext({.networkType = QStringLiteral("ethernet")}));
  makePending(3);
  QCoro::waitFor(service->sendHeartbeat());
  const QJsonArray beats = panel.telemetry().value("heartbeats").toArray();
  ASSERT_EQ(beats.size(), 1);
  EXPECT_EQ(beats[0].toObject().value("body").toObject(),
            (QJsonObject{{"queue_depth", 3}, {"network_type", "ethernet"}}));
  EXPECT_EQ(beats[0].toObject().value("platform").toString(), "windows");
}

TEST_F(UploadTest, MaintenanceLoopFlushesAndSendsHeartbeats) {
  auto s = panelSettings();
  s.maintenanceInterval = std::chrono::milliseconds(200);
  auto service = enrolled(std::move(s));
  makePending(1);
  for (int i = 0; i < 100 && panel.telemetry().value("heartbeats").toArray().isEmpty(); ++i)
    QCoro::waitFor(kiv::sleep(std::chrono::milliseconds(50)));
  EXPECT_FALSE(panel.telemetry().value("heartbeats").toArray().isEmpty());
  EXPECT_EQ(uploadedNumbers(), QList<int>{0});
}

TEST_F(UploadTest, TheWiredTransportIsTheServicesOwnClient) {
  const TelemetrySettings build = TelemetrySettings::fromBuild();
  EXPECT_FALSE(build.uploader) << "uploads must not go through another transport";
  EXPECT_EQ(build.connectTimeout, std::chrono::seconds(15));
  EXPECT_EQ(build.responseTimeout, std::chrono::seconds(20));

  auto service = enrolled(wiredSettings());
  const QString file = makePending(1).first();
  EXPECT_TRUE(QCoro::waitFor(service->uploadPendingFile(file)));
  const QJsonArray requests = panel.requests("/api/telemetry/events");
  ASSERT_EQ(requests.size(), 1);
  EXPECT_EQ(uploadedNumbers(), QList<int>{0});
}

TEST_F(UploadTest, ACertificateErrorEndsTheUploadAfterOneHandshake) {
  DebugLines debug;
  ASSERT_TRUE(panel.setFault("", "wrong_cert"));  // every handshake, until cleared
  auto service = enrolled(wiredSettings());
  const QString file = makePending(1).first();
  EXPECT_FALSE(QCoro::waitFor(service->uploadPendingFile(file)));
  EXPECT_TRUE(QFileInfo::exists(file));
  EXPECT_TRUE(debug.lines().contains("[TelemetryService] diagnostic upload failed: CertificateException"))
      << debug.lines().join('\n').toStdString();
  const auto faults = panel.admin("GET", "/admin/faults");
  ASSERT_TRUE(faults.ok()) << faults.error.toStdString();
  ASSERT_EQ(faults.body.array().size(), 1);
  EXPECT_EQ(faults.body.array().at(0).toObject().value("hits").toInt(), 1) << "the upload was tried again";
  EXPECT_TRUE(panel.requests("/api/telemetry").isEmpty());
}

// Peak resident memory in KiB since the last reset (Linux); -1 where it cannot be read.
long long peakResidentKiB(bool reset) {
  if (reset) {
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (!clear.open(QIODevice::WriteOnly) || clear.write("5") != 1) return -1;
  }
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n'))
    if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').first().toLongLong();
  return -1;
}

TEST_F(UploadTest, AnEndlessReplyIsDroppedAsItArrivesUnderItsCap) {
  // A 200 whose body never ends: the status decides, the body is dropped as it comes and cut off
  // at its cap, long before the response limit would end it.
  auto s = wiredSettings();
  s.responseTimeout = std::chrono::seconds(6);
  auto service = enrolled(std::move(s));
  // One ordinary upload first, so that TLS, the trust store and worker threads are in place.
  EXPECT_TRUE(QCoro::waitFor(service->uploadPendingFile(makePending(1).first())));
  ASSERT_TRUE(panel.setFault("/api/telemetry/", "large_body", 0));
  const QString file = makePending(1, 1).first();
  const long long before = peakResidentKiB(true);
  EXPECT_TRUE(QCoro::waitFor(service->uploadPendingFile(file)));
  QCoro::waitFor(service->sendHeartbeat());
  const long long after = peakResidentKiB(false);
  if (before > 0 && after > 0) EXPECT_LT(after - before, 16 * 1024) << "the reply grew in memory";
  EXPECT_EQ(panel.requests("/api/telemetry/events").size(), 2);
  EXPECT_EQ(panel.requests("/api/telemetry/heartbeat").size(), 1);
}

TEST_F(UploadTest, AServerThatNeverCompletesTheHandshakeMeetsTheConnectionLimit) {
  // Accepts TCP and stays silent: only the connection limit can end the upload early.
  QTcpServer silent;
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
  DebugLines debug;
  auto s = wiredSettings();
  s.connectTimeout = std::chrono::milliseconds(300);
  s.responseTimeout = std::chrono::seconds(90);
  auto service = start(std::move(s));
  service->setRemoteDeliveryAllowed(true);
  QCoro::waitFor(service->updateContext(
      {.subscriptionUrl = QStringLiteral("https://127.0.0.1:%1/subs/tok/config.json").arg(silent.serverPort())}));
  const QString file = makePending(1).first();
  QElapsedTimer elapsed;
  elapsed.start();
  EXPECT_FALSE(QCoro::waitFor(service->uploadPendingFile(file)));
  EXPECT_LT(elapsed.elapsed(), 30000) << "ended by the response limit, not the connection limit";
  EXPECT_TRUE(debug.lines().contains("[TelemetryService] diagnostic upload failed: TimeoutException"))
      << debug.lines().join('\n').toStdString();
}
