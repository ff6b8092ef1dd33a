/*
 * Prepares the folder the engines run from and cleans it up again. Paths are derived from path()
 * on each call, and ensure() creates the folder before anything is staged in it. Failures reach
 * the caller as KivError, except in stageGeoipRuleSet, which reports them to telemetry and carries
 * on.
 */
#include "services/runtime_directory.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "core/async.h"
#include "core/errors.h"
#include "core/paths.h"
#include "core/telemetry.h"
#include "services/executable_lookup.h"

namespace kiv {

namespace {

void restrictToOwner(const QString& path) {
  QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

void copyOver(const QString& from, const QString& to) {
  // QFile::copy refuses to overwrite, so an existing target has to be removed first.
  if (QFile::exists(to) && !QFile::remove(to)) throw KivError(ErrorKind::Os, QStringLiteral("Cannot replace ") + to);
  QFile source(from);
  if (!source.copy(to))
    throw KivError(ErrorKind::Os, QStringLiteral("Cannot copy %1 to %2: %3").arg(from, to, source.errorString()));
}

}  // namespace

void writePrivateTextFile(const QString& path, const QByteArray& bytes) {
  // QSaveFile writes to a temporary file and puts it in place on commit, so a failed write leaves
  // the previous file as it was.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly))
    throw KivError(ErrorKind::Os, QStringLiteral("Cannot open %1: %2").arg(path, file.errorString()));
  if (file.write(bytes) != bytes.size() || !file.commit())
    throw KivError(ErrorKind::Os, QStringLiteral("Cannot write %1: %2").arg(path, file.errorString()));
  restrictToOwner(path);
}

RuntimeDirectory::RuntimeDirectory(QString directory, QString applicationDirectory, ComponentLog log)
    : directory_(std::move(directory)), applicationDirectory_(std::move(applicationDirectory)), log_(std::move(log)) {}

// An empty directory_ selects the default location; a given one overrides it.
QString RuntimeDirectory::path() const { return directory_.isEmpty() ? paths::runtimeDirectory() : directory_; }

QString RuntimeDirectory::ensure() const {
  const QString dir = path();
  if (!paths::makePrivateDirectory(dir)) throw KivError(ErrorKind::Os, QStringLiteral("Cannot create ") + dir);
  return dir;
}

QString RuntimeDirectory::singboxConfigPath() const { return QDir(path()).filePath(QStringLiteral("sing-box.json")); }
QString RuntimeDirectory::defaultsFile() const { return QDir(path()).filePath(QStringLiteral("shared-defaults.json")); }

void RuntimeDirectory::stageGeoipRuleSet() {
  try {
    const QString source = QDir(applicationDirectory_).filePath(QStringLiteral("geoip-ru.srs"));
    if (!QFileInfo(source).isFile()) {
      log_(QStringLiteral("geoip-ru.srs missing from bundle — RU IP bypass unavailable"));
      return;
    }
    copyOver(source, QDir(ensure()).filePath(QStringLiteral("geoip-ru.srs")));
    log_(QStringLiteral("staged geoip-ru.srs"));
  } catch (...) {
    // Without the rule set only the IP bypass is lost, so the error is captured and not thrown on.
    spawn(telemetry().captureException(std::current_exception(), QStringLiteral("windows_backend_geoip_stage_failed")));
  }
}

QString RuntimeDirectory::stageXrayGeodata() {
  const QString datDir = QDir(ensure()).filePath(QStringLiteral("dat"));
  if (!paths::makePrivateDirectory(datDir)) throw KivError(ErrorKind::Os, QStringLiteral("Cannot create ") + datDir);
  // Both files are required: the first one missing ends the staging with an error, and a file
  // copied before it stays.
  for (const QString name : {QStringLiteral("geoip.dat"), QStringLiteral("geosite.dat")}) {
    const auto source = findBundledFile(name, applicationDirectory_, path());
    if (!source)
      throw KivError::plain(name + QStringLiteral(" missing from Windows bundle. Run scripts/prepare_windows_runtime.sh."));
    copyOver(*source, QDir(datDir).filePath(name));
    log_(QStringLiteral("staged ") + name + QStringLiteral(" for xray.exe"));
  }
  return datDir;
}

// Deletes the generated configurations and leaves staged data files alone. A file that is already
// absent is fine; the first failed deletion throws and the names after it are not tried.
void RuntimeDirectory::removeRuntimeFiles() const {
  const QDir dir(path());
  for (const char* name : {"shared-defaults.json", "sing-box.json", "xray.json"}) {
    const QString file = dir.filePath(QLatin1String(name));
    if (QFileInfo::exists(file) && !QFile::remove(file)) throw KivError(ErrorKind::Os, QStringLiteral("Cannot delete ") + file);
  }
}

}  // namespace kiv
