// Figures for the spool and the upload path.
//
//   BM_LogEvent        events/s through logEvent (sanitise, encode, append and hand to the OS per event)
//   BM_PlainAppend     the same lines through a plain write-and-flush loop
//   BM_AnonymizeGzip   anonymise + gzip of a 2 MiB spool file
//   BM_GzipCli         `gzip -6` of the same anonymised bytes (process included)
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "telemetry/diagnostics_privacy.h"
#include "telemetry/telemetry_service.h"

using namespace kiv;

namespace {

EventArgs sampleArgs(qint64 i) {
  EventArgs args;
  args.level = QStringLiteral("info");
  args.message = QStringLiteral("engine status Started after fetch of /subs/k7f3a9d2e41b8c60/config.json");
  args.fields = Json{{"phase", "start_vpn"}, {"server", "nl-amsterdam"}, {"attempt", i}};
  args.metrics = Json{{"elapsed_ms", i}};
  return args;
}

std::unique_ptr<TelemetryService> makeService(const QString& root) {
  TelemetrySettings s;
  s.rootDirectory = root;
  s.version = QStringLiteral("1.4.2");
  s.buildNumber = QStringLiteral("57");
  s.preferences = [] { return std::shared_ptr<Preferences>(); };
  auto service = std::make_unique<TelemetryService>(s);
  QCoro::waitFor(service->init(TelemetryContext{QStringLiteral("https://p/subs/t/config.json"), QStringLiteral("alice"),
                                                QStringLiteral("nl-amsterdam"), QStringLiteral("vless_reality"),
                                                QStringLiteral("wifi"), std::nullopt}));
  return service;
}

void BM_LogEvent(benchmark::State& state) {
  QTemporaryDir dir;
  auto service = makeService(dir.path());
  // The caller's arguments are built before the clock runs: the figure is what logEvent costs.
  std::vector<EventArgs> args;
  args.reserve(static_cast<size_t>(state.max_iterations));
  for (benchmark::IterationCount i = 0; i < state.max_iterations; ++i) args.push_back(sampleArgs(i));
  size_t i = 0;
  for (auto _ : state) service->logEvent(QStringLiteral("connect_succeeded"), std::move(args[i++]));
  state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(i), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LogEvent)->Iterations(200000)->Repetitions(3)->ReportAggregatesOnly(false);

void BM_PlainAppend(benchmark::State& state) {
  // The lines logEvent produced, appended with one write and flush each.
  QTemporaryDir dir;
  auto service = makeService(dir.path() + "/src");
  for (int i = 0; i < 1000; ++i) service->logEvent(QStringLiteral("connect_succeeded"), sampleArgs(i));
  QFile src(service->currentFile());
  src.open(QIODevice::ReadOnly);
  const QList<QByteArray> lines = src.readAll().split('\n');
  std::FILE* out = std::fopen(QFile::encodeName(dir.path() + "/plain.ndjson").constData(), "ab");
  qint64 i = 0;
  for (auto _ : state) {
    const QByteArray& line = lines[static_cast<int>(i++ % 1000)];
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), out);
    std::fputc('\n', out);
    std::fflush(out);
  }
  std::fclose(out);
  state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(i), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainAppend)->Iterations(200000)->Repetitions(3);

QByteArray spoolOf2MiB() {
  QTemporaryDir dir;
  auto service = makeService(dir.path());
  for (qint64 i = 0; QFile(service->currentFile()).size() < TelemetrySpool::kRotateBytes - 1024; ++i)
    service->logEvent(QString::fromLatin1(i % 3 ? "connect_succeeded" : "component_log"), sampleArgs(i));
  QFile f(service->currentFile());
  f.open(QIODevice::ReadOnly);
  return f.readAll();
}

void BM_AnonymizeGzip(benchmark::State& state) {
  const QByteArray spool = spoolOf2MiB();
  for (auto _ : state) {
    auto batch = privacy::anonymizeSpool(spool, "com.kivb2b.vpn");
    benchmark::DoNotOptimize(privacy::gzip(batch.body));
  }
  state.counters["spool_bytes"] = static_cast<double>(spool.size());
}
BENCHMARK(BM_AnonymizeGzip)->Unit(benchmark::kMillisecond);

void BM_GzipCli(benchmark::State& state) {
  QTemporaryDir dir;
  const QByteArray anonymized = privacy::anonymizeSpool(spoolOf2MiB(), "com.kivb2b.vpn").body;
  const QString path = dir.path() + "/anon.ndjson";
  QFile f(path);
  f.open(QIODevice::WriteOnly);
  f.write(anonymized);
  f.close();
  const std::string cmd = "gzip -6 -c '" + path.toStdString() + "' > /dev/null";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("gzip failed");
  state.counters["anonymized_bytes"] = static_cast<double>(anonymized.size());
}
BENCHMARK(BM_GzipCli)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
