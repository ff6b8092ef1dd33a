#pragma once

#include <QString>
#include <optional>

namespace kiv {

// Where the engines and the data files bundled with them are found: the application folder, then the
// runtime directory. An engine's environment variable, when it names a file, comes first; sing-box is
// last looked for on the system search path, directly rather than through a shell.
std::optional<QString> findSingboxExecutable(const QString& applicationDirectory, const QString& runtimeDirectory);
std::optional<QString> findXrayExecutable(const QString& applicationDirectory, const QString& runtimeDirectory);
std::optional<QString> findBundledFile(const QString& name, const QString& applicationDirectory,
                                       const QString& runtimeDirectory);

}  // namespace kiv
