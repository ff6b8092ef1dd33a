#include "telemetry/telemetry_sanitiser.h"

#include "engine_config/token_redaction.h"

#include "core/errors.h"
#include "telemetry/diagnostics_privacy.h"
#include "telemetry/telemetry_service.h"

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
  if (!privacy::appendJson(out, value, redact))
    throw KivError::argument(QStringLiteral("value cannot be encoded as JSON"));
}

namespace {

// Whether sanitizeMessage could change the text: a token path, user-info or a secret word in it (ASCII, so
// bytes of UTF-8 text are compared directly).
bool mayHoldSecret(std::string_view text) {
  // The shared rule decides for paths and user-info: any case, any run of slashes.
  if (text.find('/') != std::string_view::npos && cfg::hasTokenPath<char>(text)) return true;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto rest = text.substr(i);
    for (std::string_view word : {"credential", "password", "secret", "token", "turn_"}) {
      if (rest.size() < word.size()) continue;
      bool same = true;
      for (size_t k = 0; k < word.size() && same; ++k) {
        char c = rest[k];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        same = c == word[k];
      }
      if (same) return true;
    }
  }
  return false;
}

bool needsSanitizing(const Json& value, int depth) {
  if (depth > 64) return true;  // replaced below rather than walked further
  if (value.is_string()) return mayHoldSecret(value.get_ref<const std::string&>());
  if (value.is_structured())
    for (const auto& item : value)
      if (needsSanitizing(item, depth + 1)) return true;
  return false;
}

void sanitizeTexts(Json& value, int depth) {
  if (depth > 64) {
    value = nullptr;
    return;
  }
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    if (!mayHoldSecret(text)) return;
    const QString decoded = QString::fromStdString(text);
    // Text that is not UTF-8 stays as it is: the writer refuses it and the event is dropped.
    if (decoded.toStdString() != text) return;
    text = privacy::sanitizeMessage(decoded).toStdString();
    return;
  }
  if (value.is_structured())
    for (auto& item : value) sanitizeTexts(item, depth + 1);
}

}  // namespace

std::optional<Json> sanitizedFieldTexts(const Json& fields) {
  if (!needsSanitizing(fields, 0)) return std::nullopt;
  Json copy = fields;
  sanitizeTexts(copy, 0);
  return copy;
}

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
  if (batch.kept > 0) p.gz = privacy::gzip(batch.body);
  return p;
}

}  // namespace telemetry_detail

Json TelemetryService::anonymousDiagnostic(const Json& event) const {
  return privacy::anonymousDiagnostic(event, toStd(settings_.mobilePackageId));
}

}  // namespace kiv
