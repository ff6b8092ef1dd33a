#pragma once
// The telemetry service's side of sanitising: record text written escaped, fields redacted and
// messages cleaned at log time; spool files anonymised and compressed for upload, and header
// values taken from files kept to printable ASCII. The rules themselves live in diagnostics_privacy.

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <optional>
#include <string>

#include "core/json.h"

namespace kiv::telemetry_detail {

// Appends a QString as a JSON string literal.
void appendText(std::string& out, const QString& s);
// Appends `,"key":value`, or null when there is no value.
void appendMember(std::string& out, const char* key, const std::optional<QString>& value);
// Appends a JSON value, redacting sensitive keys when `redact`; throws when it cannot be encoded.
void appendStrict(std::string& out, const Json& value, bool redact);
// A copy of a fields map whose texts, at any depth, are cleaned like the record's message (engine
// lines are kept in fields too); nothing when no text needed it, so the common case copies nothing.
std::optional<Json> sanitizedFieldTexts(const Json& fields);
// One of the four event levels for a native log line's level.
QString normalizeLevel(const QVariant& level);
// A header value taken from a file: only printable ASCII goes on the wire.
bool safeHeaderValue(const QString& v);

struct Prepared {
  QByteArray gz;
  int kept = 0;
  int malformed = 0;
};

// The anonymised, gzipped body of one spool file (runs on a worker).
Prepared anonymizeAndCompress(QByteArray bytes, std::string packageId);

}  // namespace kiv::telemetry_detail
