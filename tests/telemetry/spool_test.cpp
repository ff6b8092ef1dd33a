#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>

#include "telemetry_fixture.h"

using namespace kiv;
using namespace kiv::test;

namespace {

void writeFile(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(bytes);
}

QByteArray filler(qint64 size) {
  // One valid record-like line of exactly `size` bytes.
  QByteArray line = "{\"pad\":\"";
  line += QByteArray(size - line.size() - 3, 'x');
  line += "\"}\n";
  return line;
}

}  // namespace

TEST_F(TelemetryTest, RecordHasItsKeysInOrderAndSanitizedContent) {
  auto service = start(settings());
  QCoro::waitFor(service->updateContext({QStringLiteral("https://p/subs/tok/config.json"), QStringLiteral("alice"),
                                         QStringLiteral("nl-amsterdam"), QStringLiteral("vless_reality"),
                                         QStringLiteral("wifi"), QStringLiteral("scn-1")}));
  EventArgs args;
  args.level = QStringLiteral("warning");
  args.message = QStringLiteral("GET /subs/tok/config.json token=abc");
  args.fields = Json{{"proxyUrl", "socks5://x"}, {"phase", "fetch_config"}};
  args.metrics = Json{{"elapsed_ms", 5}, {"token_count", 2}};
  QCoro::waitFor(service->logEvent(QStringLiteral("connect_failed"), args));
  QCoro::waitFor(service->logEvent(QStringLiteral("bare")));

  const auto records = readRecords(current());
  ASSERT_EQ(records.size(), 3u);
  const Json& r = records[1];
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ts", "platform", "runtime", "environment", "release", "installation_id",
                                            "device_id", "user_id", "session_id", "scenario_id", "selected_server",
                                            "method", "network_type", "level", "event", "message", "fields",
                                            "metrics"}));
  EXPECT_EQ(r["ts"], "2025-01-31T08:15:02.123456Z");
  EXPECT_EQ(r["runtime"], "app");
  EXPECT_EQ(r["environment"], "test");
  EXPECT_EQ(r["release"], "1.4.2+57");
  EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(fromStd(r["installation_id"].get<std::string>())).hasMatch());
  EXPECT_EQ(r["session_id"], nullptr);
  EXPECT_EQ(r["scenario_id"], "scn-1");
  EXPECT_EQ(r["network_type"], "wifi");
  EXPECT_EQ(r["message"], "GET /subs/<redacted>/config.json token=<redacted>");
  EXPECT_EQ(r["fields"], (Json{{"proxyUrl", "redacted"}, {"phase", "fetch_config"}}));
  EXPECT_EQ(r["metrics"], (Json{{"elapsed_ms", 5}, {"token_count", 2}}));  // metrics are written as given
  EXPECT_FALSE(records[2].contains("message"));
  EXPECT_FALSE(records[2].contains("fields"));
  EXPECT_FALSE(records[2].contains("metrics"));

  // The scenario id is persistent and cleared by an empty value.
  Preferences prefs(dir.path() + QStringLiteral("/prefs.ini"));
  EXPECT_EQ(prefs.getString("telemetry_scenario_id").value_or(""), "scn-1");
  QCoro::waitFor(service->updateContext({.scenarioId = QString()}));
  prefs.reload();
  EXPECT_FALSE(prefs.contains("telemetry_scenario_id"));
}

TEST_F(TelemetryTest, RotationBoundary) {
  for (const int extra : {0, 1}) {
    SCOPED_TRACE(extra);
    QDir(root()).removeRecursively();
    auto service = start(settings());
    EventArgs args;
    args.message = QStringLiteral("probe");
    QCoro::waitFor(service->logEvent(QStringLiteral("probe"), args));
    QFile written(current());
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = written.readAll().split('\n');
    ASSERT_EQ(lines.size(), 3);  // initialised, probe, and the empty rest after the last "\n"
    const qint64 lineLength = lines[1].size() + 1;

    writeFile(current(), filler(TelemetrySpool::kRotateBytes - lineLength + extra));
    QCoro::waitFor(service->logEvent(QStringLiteral("probe"), args));
    if (extra == 0) {
      EXPECT_TRUE(pending().isEmpty());
      EXPECT_EQ(QFileInfo(current()).size(), TelemetrySpool::kRotateBytes);
    } else {
      ASSERT_EQ(pending().size(), 1);
      EXPECT_EQ(QFileInfo(pending()[0]).size(), TelemetrySpool::kRotateBytes - lineLength + 1);
      EXPECT_EQ(QFileInfo(current()).size(), lineLength);
    }
  }
}

TEST_F(TelemetryTest, SealingAnEmptyFileCreatesNoPendingFile) {
  auto service = start(settings());
  writeFile(current(), {});
  EXPECT_TRUE(service->seal().isEmpty());
  EXPECT_TRUE(pending().isEmpty());
  EXPECT_TRUE(QFileInfo::exists(current()));

  QCoro::waitFor(service->logEvent(QStringLiteral("one")));
  const QStringList sealed = service->seal();
  ASSERT_EQ(sealed.size(), 1);
  EXPECT_TRUE(QRegularExpression("/pending/events-\\d+-[0-9a-f]{8}\\.ndjson$").match(sealed[0]).hasMatch()) << sealed[0].toStdString();
  EXPECT_EQ(QFileInfo(current()).size(), 0);
}

TEST_F(TelemetryTest, MissingFilesAndDirectoriesAreRecreatedBeforeAWrite) {
  auto s = settings();
  s.spoolRecheckInterval = TelemetrySettings{}.spoolRecheckInterval;  // as shipped
  auto service = start(std::move(s));
  ASSERT_TRUE(QDir(root()).removeRecursively());
  QThread::msleep(static_cast<unsigned long>(TelemetrySettings{}.spoolRecheckInterval.count()) + 5);
  QCoro::waitFor(service->logEvent(QStringLiteral("after_removal")));
  const auto records = readRecords(current());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["event"], "after_removal");
}

TEST_F(TelemetryTest, OverflowDropsTheOldestPendingFileAndRecordsIt) {
  auto service = start(settings());
  service->setRemoteDeliveryAllowed(true);  // with consent the spool is the upload queue
  QDir().mkpath(root() + "/pending");
  for (int i = 0; i < 512; ++i)
    writeFile(root() + QStringLiteral("/pending/events-%1-00000000.ndjson").arg(1000000000000LL + i),
              i == 0 ? QByteArray(1234, 'a') : QByteArray("{}\n"));
  writeFile(root() + "/pending/ignored.txt", "x");
  const QString oldest = pending().first();
  QCoro::waitFor(service->logEvent(QStringLiteral("tips_the_cap")));

  const QStringList kept = service->seal();
  EXPECT_EQ(kept.size(), 512);
  EXPECT_FALSE(QFileInfo::exists(oldest));
  EXPECT_EQ(pending().size(), 512);
  EXPECT_TRUE(QFileInfo::exists(root() + "/pending/ignored.txt"));

  const auto records = readRecords(current());
  ASSERT_EQ(records.size(), 1u);
  const Json& marker = records[0];
  EXPECT_EQ(marker["event"], "telemetry_queue_overflow");
  EXPECT_EQ(marker["level"], "warning");
  EXPECT_EQ(marker["runtime"], "app");
  EXPECT_FALSE(marker.contains("message"));
  EXPECT_FALSE(marker.contains("fields"));
  EXPECT_EQ(marker["metrics"], (Json{{"dropped_files", 1}, {"dropped_bytes", 1234}}));
}

TEST_F(TelemetryTest, UnencodableValuesDropTheWholeEvent) {
  auto service = start(settings());
  const auto before = readRecords(current()).size();
  EventArgs nan;
  nan.fields = Json{{"ok", 1}, {"bad", std::nan("")}};
  QCoro::waitFor(service->logEvent(QStringLiteral("nan_field"), nan));
  EventArgs badText;
  badText.fields = Json{{"nested", {{"bad", std::string("\xff\xfe")}}}};
  QCoro::waitFor(service->logEvent(QStringLiteral("invalid_utf8"), badText));
  EventArgs inf;
  inf.metrics = Json{{"elapsed_ms", std::numeric_limits<double>::infinity()}};
  QCoro::waitFor(service->logEvent(QStringLiteral("inf_metric"), inf));
  QCoro::waitFor(service->logEvent(QStringLiteral("still_recording")));
  const auto records = readRecords(current());
  ASSERT_EQ(records.size(), before + 1);
  EXPECT_EQ(records.back()["event"], "still_recording");
}

TEST_F(TelemetryTest, SessionsSealTheirFilesAndEndOnlyOnce) {
  auto service = start(settings());
  QCoro::waitFor(service->endSession(QStringLiteral("failed"), QString(), Json::object()));
  EXPECT_EQ(readRecords(current()).size(), 1u) << "endSession without a session records nothing";

  const QString id = QCoro::waitFor(service->startSession(QStringLiteral("xhttp"), QStringLiteral("ethernet"),
                                                          QStringLiteral("de-frankfurt"), QString(), QString()));
  EXPECT_TRUE(QRegularExpression("^1738311302123-[0-9a-f]{12}$").match(id).hasMatch()) << id.toStdString();
  ASSERT_EQ(pending().size(), 1) << "the start sealed the earlier records";
  auto records = readRecords(current());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["event"], "session_started");
  EXPECT_EQ(records[0]["session_id"], toStd(id));
  EXPECT_EQ(records[0]["method"], "xhttp");
  EXPECT_EQ(records[0]["fields"], (Json{{"session_reason", "connect"}}));

  clock += std::chrono::seconds(12);  // pending names order by their creation time
  QCoro::waitFor(service->endSession(QStringLiteral("disconnected"), QStringLiteral("networkChange"),
                                     Json{{"session_duration_s", 12}}));
  ASSERT_EQ(pending().size(), 2);
  records = readRecords(pending().last());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["event"], "session_finished");
  EXPECT_EQ(records[1]["level"], "warning");
  EXPECT_EQ(records[1]["fields"], (Json{{"outcome", "disconnected"}, {"reason", "networkChange"}}));
  EXPECT_EQ(records[1]["metrics"], (Json{{"session_duration_s", 12}}));
  EXPECT_TRUE(service->sessionId().isEmpty());

  QCoro::waitFor(service->endSession(QStringLiteral("failed"), QString(), Json::object()));
  EXPECT_EQ(pending().size(), 2);
  EXPECT_TRUE(readRecords(current()).empty());
}

TEST_F(TelemetryTest, IdsPersistWithAStoreAndAreEphemeralWithout) {
  auto first = start(settings());
  auto second = start(settings());
  EXPECT_EQ(first->installationId(), second->installationId());
  EXPECT_EQ(first->deviceId(), second->deviceId());
  EXPECT_NE(first->installationId(), first->deviceId());

  for (const bool throws : {false, true}) {
    auto noStore = [&] {
      auto s = settings();
      s.preferences = [throws]() -> std::shared_ptr<Preferences> {
        if (throws) throw KivError::state("locked");
        return nullptr;
      };
      return start(std::move(s));
    };
    auto a = noStore();
    auto b = noStore();
    EXPECT_NE(a->installationId(), b->installationId());
    EXPECT_NE(a->deviceId(), b->deviceId());
    EXPECT_NE(a->installationId(), first->installationId());
    const Json init = readRecords(current()).back();
    EXPECT_EQ(init["event"], "telemetry_initialized");
    EXPECT_EQ(init["level"], "warning");
    if (throws)
      EXPECT_EQ(init["fields"]["init_fallbacks"]["prefs_error"], "Bad state: locked");
    else
      EXPECT_EQ(init["fields"]["init_fallbacks"]["prefs_unavailable"], true);
  }
}

TEST_F(TelemetryTest, InitializedRecordAndPackageFallback) {
  auto s = settings();
  s.version.clear();
  auto service = start(std::move(s));
  EXPECT_EQ(service->release(), "dev+0");
  const Json init = readRecords(current()).at(0);
  EXPECT_EQ(init["event"], "telemetry_initialized");
  EXPECT_EQ(init["fields"]["root_dir"], toStd(QDir::cleanPath(root())));
  EXPECT_EQ(init["fields"]["release"], "dev+0");
  EXPECT_EQ(init["fields"]["environment"], "test");
  EXPECT_TRUE(init["fields"]["init_fallbacks"].contains("package_info_fallback"));
}

TEST_F(TelemetryTest, RecordersShapeTheirEvents) {
  auto service = start(settings());
  QCoro::waitFor(service->recordComponentLog(QStringLiteral("vpn_state"), QStringLiteral("hello")));
  QCoro::waitFor(service->recordNativeLog({{"level", "WARN"}, {"message", "m"}, {"password", "p"}}));
  QCoro::waitFor(service->recordNativeLog({{"level", "Fatal"}, {"log", "l"}, {"runtime", "singbox"}}));
  QCoro::waitFor(service->recordNativeLog({{"level", "trace"}, {"x", 1}}));
  QCoro::waitFor(service->captureException(describeError(KivError(ErrorKind::Tls, "bad")), QStringLiteral("exception"),
                                           CaptureArgs{Json{{"phase", "fetch_config"}}, QString()}));
  QCoro::waitFor(service->captureMessage(QStringLiteral("summary"), QStringLiteral("connection_interrupted_unexpected"),
                                         Json::object(), QStringLiteral("warning"), Json{{"connect_time_ms", 9}}));
  const auto r = readRecords(current());
  ASSERT_EQ(r.size(), 7u);
  EXPECT_EQ(r[1]["event"], "component_log");
  EXPECT_EQ(r[1]["level"], "debug");
  EXPECT_EQ(r[1]["message"], "hello");
  EXPECT_EQ(r[1]["fields"], (Json{{"component", "vpn_state"}}));
  EXPECT_EQ(r[2]["event"], "native_log");
  EXPECT_EQ(r[2]["runtime"], "native");
  EXPECT_EQ(r[2]["level"], "warning");
  EXPECT_EQ(r[2]["message"], "m");
  EXPECT_EQ(r[2]["fields"]["password"], "redacted");
  EXPECT_EQ(r[3]["runtime"], "singbox");
  EXPECT_EQ(r[3]["level"], "error");
  EXPECT_EQ(r[3]["message"], "l");
  EXPECT_EQ(r[4]["level"], "info");
  EXPECT_EQ(r[4]["message"], R"({"level":"trace","x":1})");
  EXPECT_EQ(r[5]["level"], "error");
  EXPECT_EQ(r[5]["message"], "TlsException: bad");
  EXPECT_EQ(r[5]["fields"], (Json{{"phase", "fetch_config"}, {"error_type", "HandshakeException"}}));
  EXPECT_EQ(r[6]["level"], "warning");
  EXPECT_EQ(r[6]["message"], "summary");
  EXPECT_EQ(r[6]["metrics"], (Json{{"connect_time_ms", 9}}));
}

TEST_F(TelemetryTest, LogEventInitializesOnDemand) {
  TelemetryService service(settings());
  QCoro::waitFor(service.logEvent(QStringLiteral("early")));
  EXPECT_TRUE(service.isInitialised());
  const auto r = readRecords(current());
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0]["event"], "telemetry_initialized");
  EXPECT_EQ(r[1]["event"], "early");
}

TEST_F(TelemetryTest, EveryStoredCopyOfAnEngineLineIsRedacted) {
  auto service = start(settings());
  const QString line = QStringLiteral("GET https://p.test/subs/k7f3a9d2e41b8c60/config.json password=hunter2");
  QCoro::waitFor(service->recordNativeLog({{"level", "info"}, {"message", line}, {"runtime", "singbox"}}));
  QCoro::waitFor(service->recordNativeLog({{"level", "info"}, {"log", line}}));
  EventArgs nested;
  nested.fields = Json{{"engine", {{"lines", {toStd(line), "plain"}}}}, {"count", 2}, {"phase", "connect"}};
  QCoro::waitFor(service->logEvent(QStringLiteral("engine_lines"), nested));

  const auto records = readRecords(current());
  ASSERT_EQ(records.size(), 4u);
  const std::string redacted = "GET https://p.test/subs/<redacted>/config.json password=<redacted>";
  EXPECT_EQ(records[1]["message"], redacted);
  EXPECT_EQ(records[1]["fields"]["message"], redacted);
  EXPECT_EQ(records[2]["fields"]["log"], redacted);
  EXPECT_EQ(records[3]["fields"], (Json{{"engine", {{"lines", {redacted, "plain"}}}}, {"count", 2}, {"phase", "connect"}}));
  QFile spool(current());
  ASSERT_TRUE(spool.open(QIODevice::ReadOnly));
  const QByteArray bytes = spool.readAll();
  EXPECT_FALSE(bytes.contains("k7f3a9d2e41b8c60"));
  EXPECT_FALSE(bytes.contains("hunter2"));
}

TEST_F(TelemetryTest, WithoutConsentTheSpoolIsASmallRing) {
  // Well over the ring's size in events with destination-like text: without consent only the
  // current file and two sealed files stay, oldest dropped first.
  auto service = start(settings());
  EventArgs big;
  big.message = QString(100 * 1024, QLatin1Char('h'));
  for (int i = 0; i < 120; ++i) QCoro::waitFor(service->logEvent(QStringLiteral("engine_line"), big));
  const auto spoolBytes = [&] {
    qint64 total = QFileInfo(current()).size();
    for (const QString& f : pending()) total += QFileInfo(f).size();
    return total;
  };
  EXPECT_EQ(pending().size(), TelemetrySpool::kMaxPendingFilesWithoutConsent);
  EXPECT_LE(spoolBytes(), (TelemetrySpool::kMaxPendingFilesWithoutConsent + 1) * TelemetrySpool::kRotateBytes);
  EXPECT_LE(spoolBytes(), 6 * 1024 * 1024);
  bool overflowRecorded = false;
  for (const auto& r : readRecords(current())) overflowRecorded |= r["event"] == "telemetry_queue_overflow";
  EXPECT_TRUE(overflowRecorded);

  // With consent the same spool queues for upload; withdrawn, the next seal trims it again.
  service->setRemoteDeliveryAllowed(true);
  for (int i = 0; i < 60; ++i) QCoro::waitFor(service->logEvent(QStringLiteral("engine_line"), big));
  EXPECT_GT(pending().size(), TelemetrySpool::kMaxPendingFilesWithoutConsent);
  service->setRemoteDeliveryAllowed(false);
  service->seal();
  EXPECT_EQ(pending().size(), TelemetrySpool::kMaxPendingFilesWithoutConsent);
}

#ifndef Q_OS_WIN
TEST_F(TelemetryTest, APreCreatedSharedSpoolFolderIsNeverUsed) {
  // The profile's spool cannot be created (a file is in its way) and another user has prepared
  // the shared temporary folder: no spool at all rather than that one.
  QTemporaryDir shared;
  ASSERT_TRUE(shared.isValid());
  const QString planted = shared.path() + "/kivvpn-telemetry";
  ASSERT_TRUE(QDir().mkpath(planted + "/pending"));
  QFile::setPermissions(planted, QFileDevice::Permissions(0x7777));
  writeFile(planted + "/current.ndjson", "{\"planted\":true}\n");
  writeFile(root(), "not a folder");
  const QByteArray oldTmp = qgetenv("TMPDIR");
  qputenv("TMPDIR", shared.path().toLocal8Bit());
  struct Restore {
    QByteArray value;
    ~Restore() { value.isNull() ? qunsetenv("TMPDIR") : qputenv("TMPDIR", value); }
  } restore{oldTmp};
  ASSERT_EQ(QDir::tempPath(), shared.path());

  auto service = start(settings());
  QCoro::waitFor(service->logEvent(QStringLiteral("private_event"), EventArgs{.message = QStringLiteral("secret host")}));
  EXPECT_TRUE(service->seal().isEmpty());
  EXPECT_TRUE(service->rootDirectory().isEmpty());
  EXPECT_EQ(service->pendingFileCount(), 0);
  QFile current(planted + "/current.ndjson");
  ASSERT_TRUE(current.open(QIODevice::ReadOnly));
  EXPECT_EQ(current.readAll(), "{\"planted\":true}\n");
  EXPECT_TRUE(QDir(planted + "/pending").isEmpty());
  EXPECT_EQ(QDir(shared.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"kivvpn-telemetry"});
}
#endif
