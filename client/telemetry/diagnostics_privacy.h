#pragma once
// What may be written to the local spool and what may leave the device.
//
// Two layers: log-time sanitising hides secrets in the local spool (keys that look sensitive,
// tokens in URLs and key=value pairs), and upload-time anonymising keeps only a small fixed
// vocabulary of each event (allow-lists below) and drops everything else.

#include <QByteArray>
#include <QString>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace kiv::privacy {

// A lower-cased key that names a secret: its value is written as "redacted".
bool isSensitiveKey(std::string_view key);
// Copies a fields map, redacting the values of sensitive keys at any depth.
Json sanitizeFields(const Json& fields);
// Writes a fields map as compact JSON with the redactions of sanitizeFields applied on the way,
// without copying it (`redact` false writes any value as it is). False, with `out` partly written,
// when the value cannot be encoded: a non-finite number or a text that is not UTF-8.
bool appendJson(std::string& out, const Json& value, bool redact);
// Appends a JSON string literal; false when the text is not valid UTF-8.
bool appendJsonString(std::string& out, std::string_view text);
// Hides account tokens after known URL path prefixes and the values of secret-looking pairs.
QString sanitizeMessage(const QString& message);

// The allow-listed type name carried as "error_type" for a client error's type name.
QString telemetryErrorType(const QString& typeName);

// `maybe@1.4.2+57`: three groups of 1-3 digits, "+", 1-7 digits, optionally prefixed by the
// mobile package identifier and "@".
bool isWellFormedRelease(std::string_view release, std::string_view packageId);

// The anonymised form of one spooled event (keys in a fixed order; unknown values left out).
Json anonymousDiagnostic(const Json& event, std::string_view packageId);

// The same for one spooled line, without building a document: the compact JSON text of the
// anonymised event, or nothing when the line is not a JSON object. `malformed` is set when the
// line is not valid JSON at all (a cut line).
std::optional<std::string> anonymizeLine(std::string_view line, std::string_view packageId, bool* malformed = nullptr);

struct AnonymizedBatch {
  QByteArray body;       // anonymised lines, each ended by "\n"; empty when nothing is kept
  int kept = 0;
  int malformed = 0;
};
// Anonymises a whole spool file's bytes (UTF-8, lines separated by "\n").
AnonymizedBatch anonymizeSpool(const QByteArray& bytes, std::string_view packageId);

// gzip with the standard settings (level 6, 15-bit window, memory level 8, default strategy).
QByteArray gzip(const QByteArray& data);

}  // namespace kiv::privacy
