// Event records: the context fragment, encoding one line, appending it to the spool, and the recorders.
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "telemetry/diagnostics_privacy.h"
#include "telemetry/telemetry_sanitiser.h"
#include "telemetry/telemetry_service.h"

namespace kiv {
namespace {

// 2025-01-31T08:15:02.123456Z; the part up to the seconds is reused while the second lasts.
void appendIsoMicros(std::string& out, std::chrono::system_clock::time_point t) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  std::int64_t secs = us / 1000000;
  std::int64_t frac = us % 1000000;
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  thread_local std::int64_t cachedSecs = INT64_MIN;
  thread_local char cached[24];
  if (secs != cachedSecs) {
    std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &tt);
#else
    gmtime_r(&tt, &tm);
#endif
    std::snprintf(cached, sizeof cached, "%04d-%02d-%02dT%02d:%02d:%02d.", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cachedSecs = secs;
  }
  out += cached;
  char digits[7];
  for (int i = 5; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  out.append(digits, 6);
  out += 'Z';
}

}  // namespace

using telemetry_detail::appendMember;
using telemetry_detail::appendStrict;
using telemetry_detail::appendText;
using telemetry_detail::normalizeLevel;
using telemetry_detail::sanitizedFieldTexts;

void TelemetryService::rebuildContextFragment() {
  std::string f;
  f += ",\"environment\":";
  f += initialised_ ? "\"test\"" : "null";
  appendMember(f, "release", initialised_ ? std::optional<QString>(release_) : std::nullopt);
  appendMember(f, "installation_id", installationId_.isEmpty() ? std::nullopt : std::optional<QString>(installationId_));
  appendMember(f, "device_id", deviceId_.isEmpty() ? std::nullopt : std::optional<QString>(deviceId_));
  appendMember(f, "user_id", userId_);
  appendMember(f, "session_id", sessionId_.isEmpty() ? std::nullopt : std::optional<QString>(sessionId_));
  appendMember(f, "scenario_id", scenarioId_);
  appendMember(f, "selected_server", selectedServer_);
  appendMember(f, "method", method_);
  appendMember(f, "network_type", networkType_);
  contextFragment_ = std::move(f);
}

std::string TelemetryService::encodeRecord(const QString& event, const EventArgs& args) const {
  std::string line;
  line.reserve(512);
  line += "{\"ts\":\"";
  appendIsoMicros(line, now());
  line += "\",\"platform\":\"windows\",\"runtime\":";
  appendText(line, args.runtime.isEmpty() ? kAppRuntime : args.runtime);
  line += contextFragment_;
  line += ",\"level\":";
  appendText(line, args.level);
  line += ",\"event\":";
  appendText(line, event);
  if (!args.message.isEmpty()) {
    line += ",\"message\":";
    appendText(line, privacy::sanitizeMessage(args.message));
  }
  if (args.fields.is_object() && !args.fields.empty()) {
    line += ",\"fields\":";
    // Every stored copy is cleaned: a native line keeps its raw text in fields as well.
    const auto cleaned = sanitizedFieldTexts(args.fields);
    appendStrict(line, cleaned ? *cleaned : args.fields, true);
  }
  if (args.metrics.is_object() && !args.metrics.empty()) {
    line += ",\"metrics\":";
    appendStrict(line, args.metrics, false);
  }
  line += "}\n";
  return line;
}

std::string TelemetryService::overflowMarker(int droppedFiles, qint64 droppedBytes) const {
  EventArgs args;
  args.level = QStringLiteral("warning");
  args.metrics = Json{{"dropped_files", droppedFiles}, {"dropped_bytes", droppedBytes}};
  return encodeRecord(QStringLiteral("telemetry_queue_overflow"), args);
}

QCoro::Task<void> TelemetryService::logEvent(QString event, EventArgs args) {
  if (!initialised_) co_await init(TelemetryContext{});
  if (!spool_) co_return;
  try {
    const std::string line = encodeRecord(event, args);
    spool_->append(line, [this](int files, qint64 bytes) { return overflowMarker(files, bytes); });
  } catch (...) {
    // Recording never fails towards the caller: the event is dropped.
  }
}

QStringList TelemetryService::seal() {
  if (!spool_) return {};
  try {
    return spool_->seal([this](int files, qint64 bytes) { return overflowMarker(files, bytes); });
  } catch (...) {
    return {};
  }
}

QCoro::Task<void> TelemetryService::recordComponentLog(QString component, QString message) {
  EventArgs args;
  args.level = QStringLiteral("debug");
  args.message = std::move(message);
  args.fields = Json{{"component", toStd(component)}};
  co_await logEvent(QStringLiteral("component_log"), std::move(args));
}

QCoro::Task<void> TelemetryService::recordNativeLog(QVariantMap line) {
  EventArgs args;
  args.runtime = line.contains(QStringLiteral("runtime")) ? line.value(QStringLiteral("runtime")).toString()
                                                           : QStringLiteral("native");
  if (args.runtime.isEmpty()) args.runtime = QStringLiteral("native");
  args.level = normalizeLevel(line.value(QStringLiteral("level")));
  if (line.contains(QStringLiteral("message")))
    args.message = line.value(QStringLiteral("message")).toString();
  else if (line.contains(QStringLiteral("log")))
    args.message = line.value(QStringLiteral("log")).toString();
  else
    args.message = dumpJsonText(fromVariant(line));
  args.fields = fromVariant(line);
  co_await logEvent(QStringLiteral("native_log"), std::move(args));
}

QCoro::Task<void> TelemetryService::captureException(ErrorInfo error, QString event, CaptureArgs args) {
  EventArgs e;
  e.level = QStringLiteral("error");
  e.message = args.message.isEmpty() ? error.text : args.message;
  e.fields = args.fields.is_object() ? args.fields : Json::object();
  e.fields["error_type"] = toStd(privacy::telemetryErrorType(error.typeName));
  co_await logEvent(std::move(event), std::move(e));
}

QCoro::Task<void> TelemetryService::captureMessage(QString message, QString event, Json fields, QString level,
                                                   Json metrics) {
  EventArgs e;
  e.level = level.isEmpty() ? QStringLiteral("info") : level;
  e.message = std::move(message);
  e.fields = fields.is_object() ? std::move(fields) : Json::object();
  e.metrics = metrics.is_object() ? std::move(metrics) : Json::object();
  co_await logEvent(std::move(event), std::move(e));
}

}  // namespace kiv
