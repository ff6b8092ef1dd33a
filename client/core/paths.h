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

}  // namespace kiv::paths
