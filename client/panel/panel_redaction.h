// Keeps user tokens out of log lines and error texts about panel URLs.
#pragma once

#include <QString>
#include <QUrl>

namespace kiv {

// At most 8 characters: unchanged; longer: first 4 + "..." + last 4.
QString redactToken(const QString& token);
// The token segment after "subs", "subs/v2" and the token-bearing API paths reads "<redacted>";
// the query is emptied.
QString redactPanelUri(const QUrl& url);
// `text` with every occurrence of the URL (as Qt prints it) replaced by its redacted form, and any
// remaining token path segment redacted.
QString redactPanelText(const QString& text, const QUrl& url);

}  // namespace kiv
