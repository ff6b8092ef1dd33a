// Whether a privileged client may use a profile folder.
//
// Run as root (or elevated on Windows), the client writes its preferences and the cached
// subscription into the profile, and reads the cache back into the engine it runs with the same
// rights. A folder or file that another user owns or can write, or a link planted among them,
// would let that user choose a file of root's to overwrite or hand the engine a document of
// theirs. Such a profile is refused, with the folder named and why.
#pragma once

#include <QString>

#include <optional>

namespace kiv::profile_trust {

// Root on POSIX; an elevated token on Windows.
bool runningPrivileged();

// The account whose profile this process uses, as DOMAIN\name, when it runs elevated on Windows
// (elevated with an administrator's credentials, the client runs in that administrator's profile,
// not the signed-in employee's); empty otherwise.
QString elevatedAccount();

// Nothing when this process may use `root` as its profile; else the message the user sees
// ("Profile folder /tmp/p refused: preferences.ini is a symbolic link"). An unprivileged process
// is always allowed: the profile can then only hold what its user could write anyway.
std::optional<QString> refusal(const QString& root);

// The same check for one folder a privileged process keeps its own files in (the telemetry
// spool): no link, owner this account (or administrators), no write by anyone else.
std::optional<QString> folderRefusal(const QString& folder);

// A file or folder that only administrators and the system may own or write (Windows; on POSIX
// this account). Refused when it is a link too.
std::optional<QString> adminOnlyRefusal(const QString& path);

// The check itself, also for an unprivileged process (tests).
std::optional<QString> checkProfile(const QString& root);

}  // namespace kiv::profile_trust
