/*
 * Finds engine programs and bundled data files by testing candidate places in order and returning
 * the first that is an existing file. The engine finders branch on the lookup mode first and leave
 * the folder search to findBundledFile. No result is remembered, so a file added or removed counts
 * at the next call.
 */
#include "engines/executable_lookup.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include "build_settings.h"
#include "protection/windows_protection.h"

namespace kiv {

namespace {

// An unset variable, or one naming a folder or a missing file, gives nullopt, so the caller moves
// on to its next place instead of failing.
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
  // List order is priority: when both folders hold the name, the application folder's copy wins.
  QStringList folders{applicationDirectory};
  if (lookup == EngineLookup::development) folders << runtimeDirectory;
  for (const QString& dir : folders) {
    // QDir takes an empty path as the current working directory, so without this skip the result
    // would depend on where the process was started.
    if (dir.isEmpty()) continue;
    const QString candidate = QDir(dir).filePath(name);
    if (QFileInfo(candidate).isFile()) return candidate;
  }
  return std::nullopt;
}

std::optional<QString> findSingboxExecutable(const QString& applicationDirectory, const QString& runtimeDirectory,
                                             EngineLookup lookup) {
  const QString name = platformExecutableName(QStringLiteral("sing-box"));
  // Returns even when nothing was found: falling through would reach the environment variable and
  // the search path.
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

std::optional<QString> missingXrayTunDriver(const QString& xrayExecutable, bool windows) {
  // xray's Windows TUN loads wintun.dll from its own folder or System32 only; the client ships it
  // beside xray.exe and does not rely on a copy some other program left in System32.
  if (!windows) return std::nullopt;
  // Built from the absolute folder, so C:/App/xray.exe is checked against C:/App/wintun.dll
  // whatever the working directory.
  const QString driver = QFileInfo(xrayExecutable).absoluteDir().filePath(QStringLiteral("wintun.dll"));
  if (QFileInfo(driver).isFile()) return std::nullopt;
  return QStringLiteral("wintun.dll not found beside ") + QFileInfo(xrayExecutable).fileName() +
         QStringLiteral(": the XHTTP tunnel needs it. Reinstall Kiv B2B.");
}

}  // namespace kiv
