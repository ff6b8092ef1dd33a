#pragma once

#include <QString>

namespace kiv::paths {

// Everything the client keeps per user lives under one profile root. It is the platform's
// per-user application-data folder unless KIVVPN_PROFILE_DIR (or setProfileRoot, for tests and
// the --profile option) names another.
QString profileRoot();
void setProfileRoot(const QString& dir);
// The default root keeps the program's own name ("kivvpn") in its path, so that the application can
// show its product name ("Kiv B2B", which the tray and the screen reader read) without moving every
// user's profile. The client turns it on at start; tools and tests keep their own names.
void useProgramProfileFolder(bool on = true);
// True when the root was named (setProfileRoot, --profile or KIVVPN_PROFILE_DIR) rather than the
// platform's default: the folder itself may then be the user's, not the client's.
bool profileRootIsNamed();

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
// Removes the group and other permission bits of one file or folder of this user (symbolic links
// and entries of other users are left alone).
void restrictToOwner(const QString& path);
// restrictToOwner for `root` and everything below it (a `root` that is a symbolic link is left alone).
void restrictTreeToOwner(const QString& root);
// An existing profile tightened at start: only what the client keeps there (the preferences file,
// the runtime and telemetry folders with their contents). The root folder itself when it is the
// default location, or when a named one holds nothing but those: a `--profile` folder may be the
// user's own, with files whose modes stay as they are.
void restrictProfileToOwner(const QString& root, bool named);

// Replaces `path` with `bytes` in one step (a reader sees the old or the new file, never a part),
// owner-only on POSIX, without waiting for the disk: for files rebuilt at each use (staged engine
// configurations, the record of running engines), where a flush would only slow every connect.
// Stored user data goes through QSaveFile instead. False, with the reason in `error`, when it
// cannot be written; nothing is left behind then.
bool replaceFileContents(const QString& path, const QByteArray& bytes, QString* error = nullptr);

}  // namespace kiv::paths
