#include "core/profile_trust.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#ifdef Q_OS_WIN
#include <qt_windows.h>
#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kiv::profile_trust {
namespace {

// The profile's refusal is shown (before the window, in the system's language); the other
// refusals go to the log and telemetry in English.
QString say(bool shown, const char* english) {
  return shown ? QCoreApplication::translate("Kiv", english) : QString::fromUtf8(english);
}

// The folder being checked, as the subject of a reason.
QString itself(bool shown) {
  //: The profile folder itself, as in "Profile folder X refused: it is a symbolic link".
  return shown ? QCoreApplication::translate("Kiv", "it") : QStringLiteral("it");  // not shown in English
}

// What the client keeps in a profile; the two folders are checked with everything in them.
const QStringList& ownFiles() {
  static const QStringList files{QStringLiteral("preferences.ini"), QStringLiteral("preferences.ini.lock")};
  return files;
}
const QStringList& ownFolders() {
  static const QStringList folders{QStringLiteral("windows-singbox"), QStringLiteral("kivvpn-telemetry")};
  return folders;
}

#ifdef Q_OS_WIN

// A SID from the process token, owned by the caller's buffer.
bool currentUserSid(std::vector<unsigned char>& buffer) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  buffer.resize(size);
  const bool ok = size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  CloseHandle(token);
  return ok;
}

// The accounts that may own or write what an elevated client keeps: itself, the local
// administrators, SYSTEM and TrustedInstaller.
bool trusted(PSID sid, PSID self, bool allowSelf = true) {
  if (!sid || !IsValidSid(sid)) return false;
  if (allowSelf && self && EqualSid(sid, self)) return true;
  if (IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || IsWellKnownSid(sid, WinLocalSystemSid)) return true;
  PSID installer = nullptr;
  bool same = false;
  if (ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", &installer)) {
    same = EqualSid(sid, installer);
    LocalFree(installer);
  }
  return same;
}

// Why `path` (shown as `label`) may not be used; nothing when it may, or when it does not exist.
std::optional<QString> entryRefusal(const QString& path, const QString& label, bool shown, bool allowSelf = true) {
  const std::wstring native = QDir::toNativeSeparators(path).toStdWString();
  const DWORD attributes = GetFileAttributesW(native.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return std::nullopt;
  // Junctions, symbolic links and mount points all carry the reparse attribute.
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return say(shown, QT_TRANSLATE_NOOP("Kiv", "%1 is a link (reparse point)")).arg(label);
  std::vector<unsigned char> userBuffer;
  PSID self = currentUserSid(userBuffer) ? reinterpret_cast<TOKEN_USER*>(userBuffer.data())->User.Sid : nullptr;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(native.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                            &owner, nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
    return say(shown, QT_TRANSLATE_NOOP("Kiv", "%1 cannot be checked (its security information is unreadable)")).arg(label);
  std::optional<QString> why;
  if (!trusted(owner, self, allowSelf)) {
    why = say(shown, QT_TRANSLATE_NOOP("Kiv", "%1 is owned by another account")).arg(label);
  } else if (!dacl) {
    why = say(shown, QT_TRANSLATE_NOOP("Kiv", "%1 can be written by everyone (no access list)")).arg(label);
  } else {
    constexpr ACCESS_MASK kWriteLike = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                                       FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                       GENERIC_ALL;
    for (DWORD i = 0; i < dacl->AceCount && !why; ++i) {
      void* ace = nullptr;
      if (!GetAce(dacl, i, &ace)) continue;
      const auto* header = static_cast<ACE_HEADER*>(ace);
      if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
      const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      PSID trustee = const_cast<DWORD*>(&allowed->SidStart);
      if ((allowed->Mask & kWriteLike) && !trusted(trustee, self, allowSelf))
        why = say(shown, QT_TRANSLATE_NOOP("Kiv", "%1 can be written by another account")).arg(label);
    }
  }
  LocalFree(descriptor);
  return why;
}

std::optional<QString> ancestorsRefusal(const QString&, bool) {
  // A folder's parents on Windows grant users the creation of their own subfolders (C:\), which
  // gives them no right over a folder an administrator owns: the folder's own checks decide.
  return std::nullopt;
}

#else

std::optional<QString> entryRefusal(const QString& path, const QString& label, bool shown) {
  struct stat st {};
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode)) return say(shown, QT_TRANSLATE_NOOP("Kiv", "%1 is a symbolic link")).arg(label);
  if (st.st_uid != ::geteuid())
    return say(shown, QT_TRANSLATE_NOOP("Kiv", "%1 is owned by user %2, not by this account (%3)")).arg(label, QString::number(st.st_uid), QString::number(::geteuid()));
  if (st.st_mode & 022) return say(shown, QT_TRANSLATE_NOOP("Kiv", "%1 can be written by other users")).arg(label);
  return std::nullopt;
}

// A parent another user can write (without the sticky bit) or owns could swap the folder.
std::optional<QString> ancestorsRefusal(const QString& root, bool shown) {
  const QString parent = QFileInfo(QDir::cleanPath(QDir(root).absolutePath())).absolutePath();
  const QString canonical = QFileInfo(parent).canonicalFilePath();
  if (canonical.isEmpty()) return std::nullopt;  // created on first use, by this account
  for (QString at = canonical;;) {
    struct stat st {};
    if (::stat(QFile::encodeName(at).constData(), &st) == 0) {
      if (st.st_uid != 0 && st.st_uid != ::geteuid())
        return say(shown, QT_TRANSLATE_NOOP("Kiv", "its parent folder %1 is owned by user %2")).arg(at, QString::number(st.st_uid));
      if ((st.st_mode & 022) && !(st.st_mode & S_ISVTX))
        return say(shown, QT_TRANSLATE_NOOP("Kiv", "its parent folder %1 can be written by other users")).arg(at);
    }
    const QString up = QFileInfo(at).absolutePath();
    if (up == at) break;
    at = up;
  }
  return std::nullopt;
}

#endif

QString refused(const QString& root, const QString& why) {
  return QCoreApplication::translate("Kiv", "Profile folder %1 refused: %2").arg(QDir::toNativeSeparators(root), why);
}

}  // namespace

bool runningPrivileged() {
#ifdef Q_OS_WIN
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return true;  // unknown: check
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const bool ok = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
  CloseHandle(token);
  return !ok || elevation.TokenIsElevated != 0;
#else
  return ::geteuid() == 0;
#endif
}

QString elevatedAccount() {
#ifdef Q_OS_WIN
  if (!runningPrivileged()) return {};
  std::vector<unsigned char> buffer;
  if (!currentUserSid(buffer)) return {};
  PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  wchar_t name[256];
  wchar_t domain[256];
  DWORD nameLength = 256, domainLength = 256;
  SID_NAME_USE use;
  if (!LookupAccountSidW(nullptr, sid, name, &nameLength, domain, &domainLength, &use)) {
    // An account the machine cannot name (a domain out of reach): its SID still tells which.
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) return {};
    const QString out = QString::fromWCharArray(text);
    LocalFree(text);
    return out;
  }
  return QString::fromWCharArray(domain, int(domainLength)) + QLatin1Char('\\') + QString::fromWCharArray(name, int(nameLength));
#else
  return {};
#endif
}

std::optional<QString> checkProfile(const QString& root) {
  if (auto why = ancestorsRefusal(root, true)) return refused(root, *why);
  if (auto why = entryRefusal(root, itself(true), true)) return refused(root, *why);
  for (const QString& name : ownFiles())
    if (auto why = entryRefusal(root + QLatin1Char('/') + name, name, true)) return refused(root, *why);
  for (const QString& name : ownFolders()) {
    const QString folder = root + QLatin1Char('/') + name;
    if (auto why = entryRefusal(folder, name, true)) return refused(root, *why);
    if (!QFileInfo(folder).isDir()) continue;
    // The walk does not follow links; each entry is judged itself.
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
      const QString entry = it.next();
      if (auto why = entryRefusal(entry, QDir(root).relativeFilePath(entry), true)) return refused(root, *why);
    }
  }
  return std::nullopt;
}

std::optional<QString> refusal(const QString& root) {
  if (!runningPrivileged()) return std::nullopt;
  return checkProfile(root);
}

std::optional<QString> adminOnlyRefusal(const QString& path) {
#ifdef Q_OS_WIN
  // The same account unelevated may not write it either: only administrators and the system.
  if (auto why = entryRefusal(path, itself(false), false, /*allowSelf=*/false))
    return QStringLiteral("%1 refused: %2").arg(QDir::toNativeSeparators(path), *why);  // not shown: for the log and telemetry
  return std::nullopt;
#else
  if (auto why = entryRefusal(path, itself(false), false))
    return QStringLiteral("%1 refused: %2").arg(path, *why);  // not shown: for the log and telemetry
  return std::nullopt;
#endif
}

std::optional<QString> folderRefusal(const QString& folder) {
  if (!runningPrivileged()) return std::nullopt;
  if (auto why = entryRefusal(folder, itself(false), false))
    return QStringLiteral("Folder %1 refused: %2").arg(QDir::toNativeSeparators(folder), *why);  // not shown: telemetry
  return std::nullopt;
}

}  // namespace kiv::profile_trust
