#include "services/panel_redaction.h"

#include <QRegularExpression>

namespace kiv {

namespace {
const QRegularExpression& tokenPathPattern() {
  static const QRegularExpression re(
      QStringLiteral("/(subs(?:/v2)?|api/(?:settings|vk-turn-config|vk-turn-credentials))/[^/\\s?#]+"));
  return re;
}
}  // namespace

QString redactToken(const QString& token) {
  if (token.size() <= 8) return token;
  return token.left(4) + QStringLiteral("...") + token.right(4);
}

QString redactPanelUri(const QUrl& url) {
  // Built as text: QUrl would percent-encode the angle brackets of the marker.
  QString text = url.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment).toString(QUrl::FullyEncoded);
  text.replace(tokenPathPattern(), QStringLiteral("/\\1/<redacted>"));
  text += QLatin1Char('?');
  if (url.hasFragment()) text += QLatin1Char('#') + url.fragment(QUrl::FullyEncoded);
  return text;
}

QString redactPanelText(const QString& text, const QUrl& url) {
  QString out = text;
  for (const auto format : {QUrl::FullyEncoded, QUrl::PrettyDecoded}) {
    const QString s = url.toString(format);
    if (!s.isEmpty()) out.replace(s, redactPanelUri(url));
  }
  out.replace(tokenPathPattern(), QStringLiteral("/\\1/<redacted>"));
  return out;
}

}  // namespace kiv
