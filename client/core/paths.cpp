#include "core/paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

namespace kiv::paths {
namespace {
QString& overrideRoot() {
  static QString root;
  return root;
}
}  // namespace

QString profileRoot() {
  if (!overrideRoot().isEmpty()) return overrideRoot();
  const QByteArray env = qgetenv("KIVVPN_PROFILE_DIR");
  if (!env.isEmpty()) return QString::fromLocal8Bit(env);
  QString base = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
  if (base.isEmpty()) base = QDir::homePath() + QStringLiteral("/.kivvpn");
  return base;
}

void setProfileRoot(const QString& dir) { overrideRoot() = dir; }

QString preferencesFile() { return profileRoot() + QStringLiteral("/preferences.ini"); }
QString runtimeDirectory() { return profileRoot() + QStringLiteral("/windows-singbox"); }
QString telemetryRoot() { return profileRoot() + QStringLiteral("/kivvpn-telemetry"); }

QString applicationDirectory() {
  if (QCoreApplication::instance()) return QCoreApplication::applicationDirPath();
  return QDir::currentPath();
}

}  // namespace kiv::paths
