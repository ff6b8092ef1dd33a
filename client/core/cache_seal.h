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

// Compares two seals in time independent of where they differ.
bool matches(const QString& stored, const QString& expected);

}  // namespace kiv::cache_seal
