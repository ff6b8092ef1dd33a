#include "telemetry/diagnostics.h"

#include <QTimeZone>

namespace kiv {

Json SessionDiagnostics::toJson() const {
  Json j = Json::object();
  j["timestamp"] = timestamp.toUTC().toString(Qt::ISODateWithMs);
  j["network_type"] = networkType;
  j["method"] = method;
  j["server"] = server;
  j["connect_time_ms"] = connectTimeMs;
  if (exitIp) j["exit_ip"] = *exitIp;
  j["session_duration_s"] = sessionDurationS;
  if (disconnectReason) j["disconnect_reason"] = *disconnectReason;
  return j;
}

std::optional<SessionDiagnostics> SessionDiagnostics::fromJson(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  const QString ts = jsonString(j, "timestamp");
  if (ts.isEmpty()) return std::nullopt;
  SessionDiagnostics s;
  s.timestamp = QDateTime::fromString(ts, Qt::ISODateWithMs);
  if (!s.timestamp.isValid()) return std::nullopt;
  s.networkType = jsonString(j, "network_type", QStringLiteral("unknown"));
  s.method = jsonString(j, "method", QStringLiteral("unknown"));
  s.server = jsonString(j, "server");
  s.connectTimeMs = jsonInt(j, "connect_time_ms").value_or(-1);
  if (j.contains("exit_ip") && j["exit_ip"].is_string()) s.exitIp = jsonString(j, "exit_ip");
  s.sessionDurationS = jsonInt(j, "session_duration_s").value_or(0);
  if (j.contains("disconnect_reason") && j["disconnect_reason"].is_string())
    s.disconnectReason = jsonString(j, "disconnect_reason");
  return s;
}

Json MethodTestResult::toJson() const {
  Json j{{"method", method}, {"success", success}, {"latency_ms", latencyMs}};
  if (error) j["error"] = *error;
  return j;
}

}  // namespace kiv
