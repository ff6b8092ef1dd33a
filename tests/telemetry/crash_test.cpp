#include <QProcess>
#include <QThread>
#include <csignal>

#include "telemetry/diagnostics_privacy.h"
#include "telemetry_fixture.h"

using namespace kiv;
using namespace kiv::test;

namespace {
class CrashTest : public TelemetryTest {};

QByteArray readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
}  // namespace

TEST_F(CrashTest, KilledWriterLosesAtMostTheLineBeingWrittenAndUploadSkipsIt) {
  QProcess writer;
  writer.start(QStringLiteral(KIV_SPOOL_WRITER), {root()});
  ASSERT_TRUE(writer.waitForStarted(10000));
  ASSERT_TRUE(writer.waitForReadyRead(20000));
  ASSERT_EQ(writer.readLine().trimmed(), "ready");
  QThread::msleep(300);  // mid-burst
  ::kill(static_cast<pid_t>(writer.processId()), SIGKILL);
  ASSERT_TRUE(writer.waitForFinished(10000));
  EXPECT_EQ(writer.exitStatus(), QProcess::CrashExit);

  // Everything the writer finished is on disk, in order; only the very last line may be cut.
  QStringList files = pending();
  files << current();
  QList<QByteArray> lines;
  for (const auto& f : files)
    for (const auto& line : readAll(f).split('\n'))
      if (!line.isEmpty()) lines << line;
  ASSERT_GT(lines.size(), 10);
  qint64 expectedSeq = 0;
  for (int i = 0; i < lines.size(); ++i) {
    const auto record = parseJson(lines[i]);
    if (!record) {
      EXPECT_EQ(i, lines.size() - 1) << "only the last line may be cut: " << lines[i].toStdString();
      continue;
    }
    if ((*record)["event"] != "vpn_start_failed") continue;
    EXPECT_EQ((*record)["metrics"]["elapsed_ms"], expectedSeq);
    ++expectedSeq;
  }
  const qint64 written = expectedSeq;
  ASSERT_GT(written, 0);

  // Make sure a torn write is on disk (kill -9 rarely lands inside a single write).
  QByteArray tail = readAll(current());
  if (tail.endsWith('\n')) {
    QFile f(current());
    ASSERT_TRUE(f.open(QIODevice::Append));
    f.write(R"({"ts":"2025-01-31T08:15:02.123456Z","platform":"windows","event":"vpn_start_fai)");
  }

  // A new process records after the cut line, then uploads everything.
  QList<QByteArray> bodies;
  auto s = settings();
  s.now = {};  // the writer's clock: sealed files must sort after the files it left
  s.uploader = [&bodies](QUrl, QByteArray body, HttpHeaders) -> QCoro::Task<int> {
    bodies << gunzip(body);
    return [](int st) -> QCoro::Task<int> { co_return st; }(204);
  };
  auto service = start(std::move(s));
  const QList<QByteArray> after = readAll(current()).split('\n');
  ASSERT_GE(after.size(), 3);
  EXPECT_FALSE(parseJson(after[after.size() - 3])) << "the cut line stays cut";
  EXPECT_EQ(parseJson(after[after.size() - 2]).value_or(Json())["event"], "telemetry_initialized")
      << "the next record starts on a line of its own";

  service->setRemoteDeliveryAllowed(true);
  QCoro::waitFor(service->updateContext({.subscriptionUrl = QStringLiteral("https://h.test/subs/t/config.json")}));
  for (int pass = 0; pass < 40 && !pending().isEmpty(); ++pass) QCoro::waitFor(service->flushQueue("periodic"));
  for (int pass = 0; pass < 2; ++pass) QCoro::waitFor(service->flushQueue("periodic"));

  qint64 uploadedBurst = 0;
  int initialized = 0;
  for (const auto& body : bodies)
    for (const auto& line : body.split('\n')) {
      if (line.isEmpty()) continue;
      const auto e = parseJson(line);
      ASSERT_TRUE(e) << line.toStdString();
      if ((*e)["event"] == "vpn_start_failed") {
        EXPECT_EQ((*e)["metrics"]["elapsed_ms"], uploadedBurst);
        ++uploadedBurst;
      } else {
        ++initialized;
      }
    }
  EXPECT_EQ(uploadedBurst, written);
  EXPECT_GE(initialized, 2);  // both processes' telemetry_initialized (as client events), plus flush requests
}
