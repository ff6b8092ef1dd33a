#include "services/executable_lookup.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include "services/windows_protection.h"

namespace kiv {

namespace {

std::optional<QString> fromEnvironment(const char* variable) {
  const QString path = qEnvironmentVariable(variable);
  if (!path.isEmpty() && QFileInfo(path).isFile()) return path;
  return std::nullopt;
}

}  // namespace

std::optional<QString> findBundledFile(const QString& name, const QString& applicationDirectory,
                                       const QString& runtimeDirectory) {
  for (const QString& dir : {applicationDirectory, runtimeDirectory}) {
    const QString candidate = QDir(dir).filePath(name);
    if (QFileInfo(candidate).isFile()) return candidate;
  }
  return std::nullopt;
}

std::optional<QString> findSingboxExecutable(const QString& applicationDirectory, const QString& runtimeDirectory) {
  if (auto path = fromEnvironment("KIVVPN_SINGBOX_EXECUTABLE")) return path;
  const QString name = platformExecutableName(QStringLiteral("sing-box"));
  if (auto path = findBundledFile(name, applicationDirectory, runtimeDirectory)) return path;
  const QString found = QStandardPaths::findExecutable(name);
  if (!found.isEmpty()) return found;
  return std::nullopt;
}

std::optional<QString> findXrayExecutable(const QString& applicationDirectory, const QString& runtimeDirectory) {
  if (auto path = fromEnvironment("KIVVPN_XRAY_EXECUTABLE")) return path;
  return findBundledFile(platformExecutableName(QStringLiteral("xray")), applicationDirectory, runtimeDirectory);
}

}  // namespace kiv
