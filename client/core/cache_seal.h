// Authentication of the cached subscription where the profile is not the client's alone.
//
// Elevated on Windows, the profile sits in the user's own application-data folder, which the same
// user's unelevated programs can write: a planted cache entry would be handed to the elevated
// engine when the panel is down. The cache is then sealed with an HMAC whose key lives where only
// administrators can read or write it; an entry without a valid seal is not used.
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace kiv::cache_seal {

// The key, created on first use; nothing when no seal is needed (unelevated, or POSIX, where a
// root-run client refuses any profile another user can write); an empty key when one is needed
// but cannot be kept safely: the cache is then neither written nor read.
std::optional<QByteArray> platformKey();

// The seal of one cached document (HMAC-SHA256 over the URL and the text, hex).
QString seal(const QByteArray& key, const QString& url, const QString& text);

// The key kept in `folder` as cache-seal.key, made on first use; nothing when it cannot be kept
// safely (a link, another owner, writable by others: on Windows anyone but administrators and the
// system). The platform's key is this in %ProgramData%\Kiv B2B; tests give a temporary folder.
std::optional<QByteArray> keyInFolder(const QString& folder);

// What seals the security-relevant preferences of an elevated client: the key, and the folder
// (only administrators can write it) that records which preference files were sealed before.
struct PreferenceSeal {
  QByteArray key;  // empty: a seal is needed but none can be kept, so no sealed value is trusted
  QString folder;
};
// Nothing where no seal is needed (as platformKey()).
std::optional<PreferenceSeal> platformPreferenceSeal();

// The seal of one preference (HMAC-SHA256 over the file, the name, the type and the value, hex).
QString sealPreference(const QByteArray& key, const QString& file, const QString& name, char type,
                       const QByteArray& value);

// Compares two seals in time independent of where they differ.
bool matches(const QString& stored, const QString& expected);

}  // namespace kiv::cache_seal
