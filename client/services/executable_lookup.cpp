#include "services/executable_lookup.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include "build_settings.h"
#include "services/windows_protection.h"

namespace kiv {

namespace {

std::optional<QString> fromEnvironment(const char* variable) {
  const QString path = qEnvironmentVariable(variable);
  if (!path.isEmpty() && QFileInfo(path).isFile()) return path;
  return std::nullopt;
}

}  // namespace

EngineLookup buildEngineLookup() {
  return KIV_RELEASE_BUILD_FLAG ? EngineLookup::installFolderOnly : EngineLookup::development;
}

std::optional<QString> findBundledFile(const QString& name, const QString& applicationDirectory,
                                       const QString& runtimeDirectory, EngineLookup lookup) {
  QStringList folders{applicationDirectory};
  if (lookup == EngineLookup::development) folders << runtimeDirectory;
  for (const QString& dir : folders) {
    if (dir.isEmpty()) continue;
    const QString candidate = QDir(dir).filePath(name);
    if (QFileInfo(candidate).isFile()) return candidate;
  }
  return std::nullopt;
}

std::optional<QString> findSingboxExecutable(const QString& applicationDirectory, const QString& runtimeDirectory,
                                             EngineLookup lookup) {
  const QString name = platformExecutableName(QStringLiteral("sing-box"));
  if (lookup == EngineLookup::installFolderOnly) return findBundledFile(name, applicationDirectory, {}, lookup);
  if (auto path = fromEnvironment("KIVVPN_SINGBOX_EXECUTABLE")) return path;
  if (auto path = findBundledFile(name, applicationDirectory, runtimeDirectory, lookup)) return path;
  const QString found = QStandardPaths::findExecutable(name);
  if (!found.isEmpty()) return found;
  return std::nullopt;
}

std::optional<QString> findXrayExecutable(const QString& applicationDirectory, const QString& runtimeDirectory,
                                          EngineLookup lookup) {
  const QString name = platformExecutableName(QStringLiteral("xray"));
  if (lookup == EngineLookup::installFolderOnly) return findBundledFile(name, applicationDirectory, {}, lookup);
  if (auto path = fromEnvironment("KIVVPN_XRAY_EXECUTABLE")) return path;
  return findBundledFile(name, applicationDirectory, runtimeDirectory, lookup);
}

}  // namespace kiv
