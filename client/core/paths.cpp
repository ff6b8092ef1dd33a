#include "core/paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryFile>

#ifdef Q_OS_WIN
#include <qt_windows.h>
#else
#include <cstdio>
#endif

#ifndef Q_OS_WIN
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kiv::paths {
namespace {
QString& overrideRoot() {
  static QString root;
  return root;
}
bool& programFolder() {
  static bool on = false;
  return on;
}
}  // namespace

void useProgramProfileFolder(bool on) { programFolder() = on; }

QString profileRoot() {
  if (!overrideRoot().isEmpty()) return overrideRoot();
  const QByteArray env = qgetenv("KIVVPN_PROFILE_DIR");
  if (!env.isEmpty()) return QString::fromLocal8Bit(env);
  QString base;
  if (programFolder()) {
    // What the per-user application-data folder is for organisation "Kiv B2B", application "kivvpn".
    base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (!base.isEmpty()) {
      const QString org = QCoreApplication::organizationName();
      if (!org.isEmpty()) base += QLatin1Char('/') + org;
      base += QStringLiteral("/kivvpn");
    }
  } else {
    base = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
  }
  if (base.isEmpty()) base = QDir::homePath() + QStringLiteral("/.kivvpn");
  return base;
}

void setProfileRoot(const QString& dir) { overrideRoot() = dir; }

bool profileRootIsNamed() { return !overrideRoot().isEmpty() || !qgetenv("KIVVPN_PROFILE_DIR").isEmpty(); }

QString preferencesFile() { return profileRoot() + QStringLiteral("/preferences.ini"); }
QString runtimeDirectory() { return profileRoot() + QStringLiteral("/windows-singbox"); }
QString telemetryRoot() { return profileRoot() + QStringLiteral("/kivvpn-telemetry"); }

void restrictToOwner(const QString& path) {
#ifndef Q_OS_WIN
  const QByteArray native = QFile::encodeName(path);
  struct stat st {};
  if (::lstat(native.constData(), &st) != 0 || S_ISLNK(st.st_mode) || st.st_uid != ::geteuid()) return;
  if ((st.st_mode & 077) != 0) ::chmod(native.constData(), st.st_mode & 07700);
#else
  Q_UNUSED(path);
#endif
}

bool makePrivateDirectory(const QString& dir) {
  const QString target = QDir::cleanPath(QDir(dir).absolutePath());
  // The folders mkpath is about to create, deepest last.
  QStringList created;
  for (QString at = target; !at.isEmpty() && !QFileInfo::exists(at);) {
    created.prepend(at);
    const QString parent = QFileInfo(at).absolutePath();
    if (parent == at) break;
    at = parent;
  }
  if (!QDir().mkpath(target)) return false;
  for (const QString& folder : created) restrictToOwner(folder);
  restrictToOwner(target);
  return true;
}

void restrictTreeToOwner(const QString& root) {
  // A link named like a folder of ours would lead the walk into someone else's tree.
  const QFileInfo info(root);
  if (!info.exists() || info.isSymLink()) return;
  restrictToOwner(root);
  QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) restrictToOwner(it.next());
}

void restrictProfileToOwner(const QString& root, bool named) {
  const QStringList ours{QStringLiteral("preferences.ini"), QStringLiteral("preferences.ini.lock"),
                         QStringLiteral("windows-singbox"), QStringLiteral("kivvpn-telemetry")};
  bool onlyOurs = true;
  const auto entries = QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  for (const QString& entry : entries) onlyOurs = onlyOurs && ours.contains(entry);
  if (!named || onlyOurs) restrictToOwner(root);
  restrictToOwner(root + QLatin1Char('/') + ours[0]);
  restrictToOwner(root + QLatin1Char('/') + ours[1]);
  restrictTreeToOwner(root + QLatin1Char('/') + ours[2]);
  restrictTreeToOwner(root + QLatin1Char('/') + ours[3]);
}

QString applicationDirectory() {
  if (QCoreApplication::instance()) return QCoreApplication::applicationDirPath();
  return QDir::currentPath();
}

bool replaceFileContents(const QString& path, const QByteArray& bytes, QString* error) {
  const auto fail = [&](const QString& why) {
    if (error) *error = why;
    return false;
  };
  // Created in the target's folder (so the rename stays on one volume), 0600 on POSIX.
  QTemporaryFile file(path + QStringLiteral(".XXXXXX"));
  if (!file.open()) return fail(QStringLiteral("Cannot create a file next to %1: %2").arg(path, file.errorString()));  // not shown: the log and the technical cause
  if (file.write(bytes) != bytes.size() || !file.flush())
    return fail(QStringLiteral("Cannot write %1: %2").arg(path, file.errorString()));  // not shown: the log and the technical cause
  const QString written = file.fileName();
  file.close();  // Windows renames no file that is open
#ifdef Q_OS_WIN
  const bool moved = MoveFileExW(reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(written).utf16()),
                                 reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(path).utf16()),
                                 MOVEFILE_REPLACE_EXISTING) != 0;
#else
  const bool moved = std::rename(QFile::encodeName(written).constData(), QFile::encodeName(path).constData()) == 0;
#endif
  if (!moved) return fail(QStringLiteral("Cannot replace %1").arg(path));  // not shown: the log and the technical cause
  file.setAutoRemove(false);
  return true;
}

}  // namespace kiv::paths
