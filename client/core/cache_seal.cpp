#include "core/cache_seal.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>

#include <cstring>

#include "core/profile_trust.h"

#ifdef Q_OS_WIN
#include <qt_windows.h>
#include <sddl.h>
#include <shlobj.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace kiv::cache_seal {
namespace {

constexpr int kKeyBytes = 32;

#ifdef Q_OS_WIN

// %ProgramData%\Kiv B2B, created for the system and administrators only (no inheritance from above).
std::optional<QString> keyFolder() {
  PWSTR programData = nullptr;
  if (FAILED(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &programData))) return std::nullopt;
  const QString folder = QString::fromWCharArray(programData) + QStringLiteral("\\Kiv B2B");  // not shown: a folder name
  CoTaskMemFree(programData);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", SDDL_REVISION_1,
                                                            &descriptor, nullptr))
    return std::nullopt;
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  const std::wstring native = folder.toStdWString();
  const bool made = CreateDirectoryW(native.c_str(), &attributes) || GetLastError() == ERROR_ALREADY_EXISTS;
  LocalFree(descriptor);
  if (!made || profile_trust::adminOnlyRefusal(folder)) return std::nullopt;
  return folder;
}

#endif

QByteArray randomKey() {
  QByteArray key(kKeyBytes, '\0');
  for (int i = 0; i < kKeyBytes; i += 4) {
    const quint32 word = QRandomGenerator::system()->generate();
    std::memcpy(key.data() + i, &word, 4);
  }
  return key;
}

}  // namespace

std::optional<QByteArray> keyInFolder(const QString& folder) {
  const QString path = QDir(folder).filePath(QStringLiteral("cache-seal.key"));
  QByteArray key(kKeyBytes, '\0');
  bool ok = false;
#ifdef Q_OS_WIN
  const std::wstring native = QDir::toNativeSeparators(path).toStdWString();
  // A reparse point is opened as itself, never followed; the checks below then refuse it.
  HANDLE file = CreateFileW(native.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  DWORD done = 0;
  ok = ReadFile(file, key.data(), kKeyBytes, &done, nullptr) && done == kKeyBytes;
  if (!ok && done == 0) {  // a new, empty file
    key = randomKey();
    ok = WriteFile(file, key.constData(), kKeyBytes, &done, nullptr) && done == kKeyBytes;
  }
  CloseHandle(file);
#else
  // A link is not followed; a file made here is the owner's alone.
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  ssize_t done = 0;
  while ((done = ::read(fd, key.data(), kKeyBytes)) < 0 && errno == EINTR) {
  }
  ok = done == kKeyBytes;
  if (done == 0) {
    key = randomKey();
    ok = ::write(fd, key.constData(), kKeyBytes) == kKeyBytes;
  }
  ::close(fd);
#endif
  if (!ok || profile_trust::adminOnlyRefusal(path) || profile_trust::adminOnlyRefusal(folder)) return std::nullopt;
  return key;
}

std::optional<QByteArray> platformKey() {
#ifdef Q_OS_WIN
  if (!profile_trust::runningPrivileged()) return std::nullopt;
  static const std::optional<QByteArray> key = []() -> std::optional<QByteArray> {
    // Needed but not kept safely: an empty key, and no cache at all.
    const auto folder = keyFolder();
    const auto stored = folder ? keyInFolder(*folder) : std::nullopt;
    return stored.value_or(QByteArray());
  }();
  return key;
#else
  return std::nullopt;
#endif
}

std::optional<PreferenceSeal> platformPreferenceSeal() {
#ifdef Q_OS_WIN
  const auto key = platformKey();
  if (!key) return std::nullopt;
  const auto folder = keyFolder();
  return PreferenceSeal{folder ? *key : QByteArray(), folder.value_or(QString())};
#else
  return std::nullopt;
#endif
}

QString sealPreference(const QByteArray& key, const QString& file, const QString& name, char type,
                       const QByteArray& value) {
  QMessageAuthenticationCode mac(QCryptographicHash::Sha256, key);
  // Domain-separated from the cache's seals; each part ends with a zero byte (none holds one
  // except the value, which comes last).
  mac.addData(QByteArrayLiteral("kiv-preference"));
  mac.addData(QByteArray(1, '\0'));
  mac.addData(QDir::cleanPath(file).toUtf8());
  mac.addData(QByteArray(1, '\0'));
  mac.addData(name.toUtf8());
  mac.addData(QByteArray(1, '\0'));
  mac.addData(QByteArray(1, type));
  mac.addData(value);
  return QString::fromLatin1(mac.result().toHex());
}

QString seal(const QByteArray& key, const QString& url, const QString& text) {
  QMessageAuthenticationCode mac(QCryptographicHash::Sha256, key);
  mac.addData(url.toUtf8());
  mac.addData(QByteArray(1, '\0'));
  mac.addData(text.toUtf8());
  return QString::fromLatin1(mac.result().toHex());
}

bool matches(const QString& stored, const QString& expected) {
  if (stored.isEmpty() || stored.size() != expected.size()) return false;
  char16_t difference = 0;
  for (qsizetype i = 0; i < stored.size(); ++i) difference |= stored[i].unicode() ^ expected[i].unicode();
  return difference == 0;
}

}  // namespace kiv::cache_seal
