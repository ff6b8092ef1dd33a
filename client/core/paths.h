#pragma once

#include <QString>

namespace kiv::paths {

// Everything the client keeps per user lives under one profile root. It is the platform's
// per-user application-data folder unless KIVVPN_PROFILE_DIR (or setProfileRoot, for tests and
// the --profile option) names another.
QString profileRoot();
void setProfileRoot(const QString& dir);

QString preferencesFile();    // <root>/preferences.ini
QString runtimeDirectory();   // <root>/windows-singbox
QString telemetryRoot();      // <root>/kivvpn-telemetry
QString applicationDirectory();

// The profile holds the account's access token and server credentials, so on POSIX it is owner-only:
// folders 0700, files 0600 (group and other bits removed). On Windows these do nothing: the
// per-user application-data folder's ACL already keeps other users out.
//
// Creates `dir` like mkpath; `dir` and every folder created on the way become owner-only.
bool makePrivateDirectory(const QString& dir);
// Removes the group and other permission bits of one file or folder (symbolic links are left alone).
void restrictToOwner(const QString& path);
// restrictToOwner for `root` and everything below it: an existing profile tightened at start.
void restrictTreeToOwner(const QString& root);

}  // namespace kiv::paths
