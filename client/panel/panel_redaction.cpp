/*
 * Rewrites panel URLs, and texts that quote them, so that they can be logged or thrown without the
 * user's token. Path tokens are found by the engine_config helper; the query is dropped as a
 * whole, since it can carry identifiers such as device_id.
 */
#include "panel/panel_redaction.h"

#include "engine_config/token_redaction.h"

namespace kiv {

namespace {
// Token path segments read "<redacted>".
QString redactTokenSegments(const QString& text) {
  // The view borrows the string's own UTF-16 buffer without copying, so `text` must stay alive and
  // unchanged while it is used.
  const std::u16string_view view(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<size_t>(text.size()));
  if (!cfg::hasTokenPath(view)) return text;
  const std::u16string out =
      cfg::redactTokenPaths<char16_t>(view, [](std::u16string_view) { return std::u16string(u"<redacted>"); });
  return QString::fromStdU16String(out);
}
}  // namespace

QString redactToken(const QString& token) {
  if (token.size() <= 8) return token;
  return token.left(4) + QStringLiteral("...") + token.right(4);
}

QString redactPanelUri(const QUrl& url) {
  // Built as text: QUrl would percent-encode the angle brackets of the marker.
  QString text = url.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment).toString(QUrl::FullyEncoded);
  text = redactTokenSegments(text);
  // The bare "?" is added whether or not the URL had a query, so the output does not tell the two
  // apart.
  text += QLatin1Char('?');
  if (url.hasFragment()) text += QLatin1Char('#') + url.fragment(QUrl::FullyEncoded);
  return text;
}

QString redactPanelText(const QString& text, const QUrl& url) {
  QString out = text;
  // Both spellings are searched because a text may quote the URL percent-encoded or decoded.
  for (const auto format : {QUrl::FullyEncoded, QUrl::PrettyDecoded}) {
    const QString s = url.toString(format);
    if (!s.isEmpty()) out.replace(s, redactPanelUri(url));
  }
  // This pass catches token paths in URLs that differ from `url`, for example in the port or host.
  return redactTokenSegments(out);
}

}  // namespace kiv
