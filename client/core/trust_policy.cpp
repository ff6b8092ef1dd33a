#include "core/trust_policy.h"

#include <QHostAddress>

#include "build_settings.h"
#include "core/errors.h"

namespace kiv {

bool isDevelopmentBuild() { return KIV_RELEASE_BUILD_FLAG == 0; }

bool embedsDevelopmentCa() { return KIV_EMBEDS_DEVELOPMENT_CA != 0; }

QString developmentCaNote() {
  if (!embedsDevelopmentCa()) return {};
  return QStringLiteral("Build: development CA embedded (not a release build)");  // English on purpose: the diagnostics report
}

bool isRefusedPlainHttp(const QUrl& url, bool developmentBuild) {
  if (url.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) != 0) return false;
  if (!developmentBuild) return true;
  // Only an address literal: a name could resolve anywhere.
  const QHostAddress address(url.host());
  return address.isNull() || !address.isLoopback();
}

QString plainHttpRefusedMessage() {
  return QStringLiteral("Insecure panel URL: plain HTTP is refused, use https://");  // not shown: the log
}

void requireSecurePanelUrl(const QUrl& url, bool developmentBuild) {
  if (isRefusedPlainHttp(url, developmentBuild)) throw KivError::plain(plainHttpRefusedMessage());
}

}  // namespace kiv
