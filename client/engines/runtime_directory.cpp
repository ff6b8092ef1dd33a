#include "engines/runtime_directory.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "build_settings.h"
#include "core/async.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/telemetry.h"
#include "engine_config/engine_config.h"
#include "engine_config/rule_data.h"
#include "engines/executable_lookup.h"

#include <map>
#include <set>

#ifdef Q_OS_WIN
#include <qt_windows.h>
#include <aclapi.h>
#include <sddl.h>
#endif

namespace kiv {

namespace {

void restrictToOwner(const QString& path) {
  QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

void copyOver(const QString& from, const QString& to) {
  if (QFile::exists(to) && !QFile::remove(to)) throw KivError(ErrorKind::Os, QStringLiteral("Cannot replace ") + to);
  QFile source(from);
  if (!source.copy(to))
    throw KivError(ErrorKind::Os, QStringLiteral("Cannot copy %1 to %2: %3").arg(from, to, source.errorString()));
}

// A copy staged earlier with the same bytes: copied again at every connect, the rule set would
// cost a new file each time, where reading both is cheap.
bool sameStagedCopy(const QString& source, const QString& staged) {
  const QFileInfo from(source), to(staged);
  if (!to.isFile() || to.isSymLink() || to.size() != from.size() || from.size() > 64 * 1024 * 1024) return false;
  QFile a(source), b(staged);
  return a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly) && a.readAll() == b.readAll();
}

#ifdef Q_OS_WIN
// SYSTEM and Administrators only, inherited by everything created below; no inherited entries.
constexpr wchar_t kAdminOnlySddl[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// Creates `dir` (its parent must exist) or takes it over, and gives it the admin-only DACL, so
// that no unelevated program can write or replace what the elevated client stages there.
bool makeAdminOnlyDirectory(const QString& dir) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kAdminOnlySddl, SDDL_REVISION_1, &descriptor, nullptr))
    return false;
  const std::wstring native = QDir::toNativeSeparators(dir).toStdWString();
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  bool ok = CreateDirectoryW(native.c_str(), &attributes) != 0;
  if (!ok && GetLastError() == ERROR_ALREADY_EXISTS) {
    // A folder that is there already gets the same DACL (and loses whatever it had).
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ok = GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) &&
         SetNamedSecurityInfoW(const_cast<wchar_t*>(native.c_str()), SE_FILE_OBJECT,
                               DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                               dacl, nullptr) == ERROR_SUCCESS;
    // A link or junction in its place would lead the engines' files elsewhere.
    const DWORD attributesNow = GetFileAttributesW(native.c_str());
    if (attributesNow == INVALID_FILE_ATTRIBUTES || (attributesNow & FILE_ATTRIBUTE_REPARSE_POINT) ||
        !(attributesNow & FILE_ATTRIBUTE_DIRECTORY))
      ok = false;
  }
  LocalFree(descriptor);
  return ok;
}
#endif

// Where the engines' files are staged when no folder is given. On Windows a release client runs
// elevated while the per-user folder stays writable by every unelevated program of the user, which
// could swap a configuration between its check and its run: there the files live in the install
// folder (writable by administrators only), in a folder of this user and profile made admin-only.
// Elsewhere, and in development builds, the per-user runtime directory.
QString defaultRuntimeDirectory(const QString& applicationDirectory) {
#ifdef Q_OS_WIN
  if (KIV_RELEASE_BUILD_FLAG && !applicationDirectory.isEmpty()) {
    const QByteArray key = QCryptographicHash::hash(QDir::cleanPath(paths::runtimeDirectory()).toLower().toUtf8(),
                                                    QCryptographicHash::Sha256)
                               .toHex()
                               .left(16);
    return QDir(applicationDirectory).filePath(QStringLiteral("runtime/") + QString::fromLatin1(key));
  }
#else
  Q_UNUSED(applicationDirectory);
#endif
  return paths::runtimeDirectory();
}

}  // namespace

void writeStagedFile(const QString& path, const QByteArray& bytes) {
  QString error;
  if (!paths::replaceFileContents(path, bytes, &error)) throw KivError(ErrorKind::Os, error);
}

void writeStagedEngineConfig(const QString& path, const QByteArray& bytes, EngineFormat engine) {
  const auto document = parseJson(bytes);
  if (!document) throw KivError(ErrorKind::Format, QStringLiteral("Invalid staged engine configuration: not JSON"));
  try {
    checkStagedEngineConfig(*document, engine);
  } catch (const ConfigError& e) {
    throw KivError(ErrorKind::Format, QString::fromStdString(e.what()));
  }
  writeStagedFile(path, bytes);
}

void writePrivateTextFile(const QString& path, const QByteArray& bytes) {
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly))
    throw KivError(ErrorKind::Os, QStringLiteral("Cannot open %1: %2").arg(path, file.errorString()));
  if (file.write(bytes) != bytes.size() || !file.commit())
    throw KivError(ErrorKind::Os, QStringLiteral("Cannot write %1: %2").arg(path, file.errorString()));
  restrictToOwner(path);
}

RuntimeDirectory::RuntimeDirectory(QString directory, QString applicationDirectory, ComponentLog log)
    : directory_(std::move(directory)), applicationDirectory_(std::move(applicationDirectory)), log_(std::move(log)) {}

QString RuntimeDirectory::path() const {
  return directory_.isEmpty() ? defaultRuntimeDirectory(applicationDirectory_) : directory_;
}

QString RuntimeDirectory::ensure() const {
  const QString dir = path();
#ifdef Q_OS_WIN
  if (directory_.isEmpty() && KIV_RELEASE_BUILD_FLAG && !applicationDirectory_.isEmpty()) {
    const QString parent = QFileInfo(dir).absolutePath();
    if (!makeAdminOnlyDirectory(parent) || !makeAdminOnlyDirectory(dir))
      throw KivError(ErrorKind::Os, QStringLiteral("Cannot create the administrators-only folder ") + dir);
    return dir;
  }
#endif
  if (!paths::makePrivateDirectory(dir)) throw KivError(ErrorKind::Os, QStringLiteral("Cannot create ") + dir);
  return dir;
}

QString RuntimeDirectory::singboxConfigPath() const { return QDir(path()).filePath(QStringLiteral("sing-box.json")); }
QString RuntimeDirectory::defaultsFile() const { return QDir(path()).filePath(QStringLiteral("shared-defaults.json")); }

namespace {

// Bundled data files are small; anything past this is not one of ours.
constexpr qint64 kMaxDataFileBytes = 64 * 1024 * 1024;

std::optional<std::string> readDataFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxDataFileBytes) return std::nullopt;
  const QByteArray bytes = file.readAll();
  return bytes.toStdString();
}

}  // namespace

QStringList RuntimeDirectory::unavailableData() const {
  QStringList unavailable;
  for (const auto& bundled : kBundledRuleSets) {
    const auto source = findBundledFile(QLatin1String(bundled.file), applicationDirectory_, path());
    const auto bytes = source ? readDataFile(*source) : std::nullopt;
    if (!bytes || checkSingboxRuleSet(*bytes) != RuleDataProblem::none) {
      log_(QLatin1String(bundled.file) + QStringLiteral(" missing or unreadable — ") + QLatin1String(bundled.notice));
      unavailable << QLatin1String(bundled.tag);
    }
  }
  std::map<std::string, std::optional<std::set<std::string>>> codesByFile;
  for (const auto& code : kBundledGeoCodes) {
    auto found = codesByFile.find(code.file);
    if (found == codesByFile.end()) {
      const auto source = findBundledFile(QLatin1String(code.file), applicationDirectory_, path());
      const auto bytes = source ? readDataFile(*source) : std::nullopt;
      found = codesByFile.emplace(code.file, bytes ? geoFileCodes(*bytes) : std::nullopt).first;
    }
    if (!found->second || !found->second->count(code.code)) {
      log_(QLatin1String(code.file) + QStringLiteral(" lacks ") + QLatin1String(code.code));
      unavailable << QLatin1String(code.reference);
    }
  }
  return unavailable;
}

void RuntimeDirectory::stageRuleSets() {
  for (const auto& bundled : kBundledRuleSets) {
    const QString name = QLatin1String(bundled.file);
    try {
      const auto source = findBundledFile(name, applicationDirectory_, path());
      if (!source) {
        log_(name + QStringLiteral(" missing from bundle — ") + QLatin1String(bundled.notice));
        continue;
      }
      const QString staged = QDir(ensure()).filePath(name);
      if (sameStagedCopy(*source, staged)) continue;
      copyOver(*source, staged);
      log_(QStringLiteral("staged ") + name);
    } catch (...) {
      spawn(telemetry().captureException(std::current_exception(), QStringLiteral("windows_backend_geoip_stage_failed")));
    }
  }
}

QString RuntimeDirectory::stageXrayGeodata() {
  const QString datDir = QDir(ensure()).filePath(QStringLiteral("dat"));
  if (!paths::makePrivateDirectory(datDir)) throw KivError(ErrorKind::Os, QStringLiteral("Cannot create ") + datDir);
  for (const QString name : {QStringLiteral("geoip.dat"), QStringLiteral("geosite.dat")}) {
    // A missing file leaves its references out of the configuration (see unavailableData).
    const auto source = findBundledFile(name, applicationDirectory_, path());
    if (!source) {
      log_(name + QStringLiteral(" missing from bundle — the routing that needs it is off"));
      continue;
    }
    copyOver(*source, QDir(datDir).filePath(name));
    log_(QStringLiteral("staged ") + name + QStringLiteral(" for xray.exe"));
  }
  return datDir;
}

void RuntimeDirectory::removeRuntimeFiles() const {
  const QDir dir(path());
  for (const char* name : {"shared-defaults.json", "sing-box.json", "xray.json"}) {
    const QString file = dir.filePath(QLatin1String(name));
    if (QFileInfo::exists(file) && !QFile::remove(file)) throw KivError(ErrorKind::Os, QStringLiteral("Cannot delete ") + file);
  }
}

}  // namespace kiv
