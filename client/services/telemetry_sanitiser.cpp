/*
 * Turns values into the JSON text of telemetry records and prepares spooled records for upload.
 * The append helpers add to a string the caller owns, so a record is built in one buffer. Spool
 * bytes are anonymised first and compressed only if any record was kept.
 */
#include "services/telemetry_sanitiser.h"

#include "core/errors.h"
#include "services/diagnostics_privacy.h"
#include "services/telemetry_service.h"

namespace kiv {
namespace telemetry_detail {

void appendText(std::string& out, const QString& s) {
  // Plain ASCII without characters to escape (most context values and names) goes straight in.
  bool plain = true;
  for (const QChar c : s) {
    const char16_t u = c.unicode();
    if (u < 0x20 || u >= 0x7f || u == '"' || u == '\\') {
      plain = false;
      break;
    }
  }
  if (plain) {
    out += '"';
    for (const QChar c : s) out += static_cast<char>(c.unicode());
    out += '"';
    return;
  }
  const QByteArray utf8 = s.toUtf8();  // a QString always converts to valid UTF-8
  privacy::appendJsonString(out, std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())));
}

// The leading comma means a member has to follow another one in the object; an absent value is
// written as null, so the key stays present.
void appendMember(std::string& out, const char* key, const std::optional<QString>& value) {
  out += ",\"";
  out += key;
  out += "\":";
  if (value)
    appendText(out, *value);
  else
    out += "null";
}

void appendStrict(std::string& out, const Json& value, bool redact) {
  // Part of the value may already be in out when this throws, so the caller has to discard the
  // buffer.
  if (!privacy::appendJson(out, value, redact))
    throw KivError::argument(QStringLiteral("value cannot be encoded as JSON"));
}

// Folds case first, so "FATAL" gives "error"; a missing or unknown level gives "info".
QString normalizeLevel(const QVariant& level) {
  const QString l = level.toString().toLower();
  if (l == QLatin1String("fatal") || l == QLatin1String("error")) return QStringLiteral("error");
  if (l == QLatin1String("warning") || l == QLatin1String("warn")) return QStringLiteral("warning");
  if (l == QLatin1String("debug")) return QStringLiteral("debug");
  return QStringLiteral("info");
}

// A header value taken from a file: only printable ASCII goes on the wire.
bool safeHeaderValue(const QString& v) {
  if (v.isEmpty()) return false;
  for (const QChar c : v)
    if (c.unicode() < 0x21 || c.unicode() > 0x7e) return false;
  return true;
}

Prepared anonymizeAndCompress(QByteArray bytes, std::string packageId) {
  auto batch = privacy::anonymizeSpool(bytes, packageId);
  Prepared p;
  p.kept = batch.kept;
  p.malformed = batch.malformed;
  // With no record kept, gz stays empty and kept is 0, which tells an empty batch from a failed
  // compression.
  if (batch.kept > 0) p.gz = privacy::gzip(batch.body);
  return p;
}

}  // namespace telemetry_detail

Json TelemetryService::anonymousDiagnostic(const Json& event) const {
  return privacy::anonymousDiagnostic(event, toStd(settings_.mobilePackageId));
}

}  // namespace kiv
