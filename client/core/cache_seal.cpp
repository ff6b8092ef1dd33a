#include "core/cache_seal.h"

#include <QCryptographicHash>
#include <QDir>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>

#include <cstring>

#include "core/profile_trust.h"

#ifdef Q_OS_WIN
#include <qt_windows.h>
#include <sddl.h>
#include <shlobj.h>
#endif

namespace kiv::cache_seal {
namespace {

constexpr int kKeyBytes = 32;

#ifdef Q_OS_WIN

// %ProgramData%\Kiv B2B, created for the system and administrators only (no inheritance from above).
std::optional<QString> keyFolder() {
  PWSTR programData = nullptr;
  if (FAILED(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &programData))) return std::nullopt;
  const QString folder = QString::fromWCharArray(programData) + QStringLiteral("\\Kiv B2B");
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

std::optional<QByteArray> readOrCreateKey(const QString& folder) {
  const QString path = folder + QStringLiteral("\\cache-seal.key");
  const std::wstring native = path.toStdWString();
  // A reparse point is opened as itself, never followed; the checks below then refuse it.
  HANDLE file = CreateFileW(native.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  QByteArray key(kKeyBytes, '\0');
  DWORD done = 0;
  bool ok = ReadFile(file, key.data(), kKeyBytes, &done, nullptr) && done == kKeyBytes;
  if (!ok && done == 0) {  // a new, empty file
    for (int i = 0; i < kKeyBytes; i += 4) {
      const quint32 word = QRandomGenerator::system()->generate();
      std::memcpy(key.data() + i, &word, 4);
    }
    ok = WriteFile(file, key.constData(), kKeyBytes, &done, nullptr) && done == kKeyBytes;
  }
  CloseHandle(file);
  if (!ok || profile_trust::adminOnlyRefusal(path)) return std::nullopt;
  return key;
}

#endif

}  // namespace

std::optional<QByteArray> platformKey() {
#ifdef Q_OS_WIN
  if (!profile_trust::runningPrivileged()) return std::nullopt;
  static const std::optional<QByteArray> key = []() -> std::optional<QByteArray> {
    // Needed but not kept safely: an empty key, and no cache at all.
    const auto folder = keyFolder();
    const auto stored = folder ? readOrCreateKey(*folder) : std::nullopt;
    return stored.value_or(QByteArray());
  }();
  return key;
#else
  return std::nullopt;
#endif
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
