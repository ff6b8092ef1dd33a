#pragma once

#include <QString>
#include <optional>

namespace kiv {

// Where the engines and the data files bundled with them may come from.
enum class EngineLookup {
  // Release builds: the application (install) folder only. The client runs elevated; an engine or
  // data file it would take from a place the user can write (an environment variable, the system
  // search path, the per-user runtime folder) would let any program of the user's run code with
  // the client's rights.
  installFolderOnly,
  // Development builds: an engine's environment variable, when it names a file, first; then the
  // application folder, then the runtime directory; sing-box last on the system search path,
  // looked up directly rather than through a shell.
  development,
};
// The lookup of this build: installFolderOnly in release builds.
EngineLookup buildEngineLookup();

std::optional<QString> findSingboxExecutable(const QString& applicationDirectory, const QString& runtimeDirectory,
                                             EngineLookup lookup = buildEngineLookup());
std::optional<QString> findXrayExecutable(const QString& applicationDirectory, const QString& runtimeDirectory,
                                          EngineLookup lookup = buildEngineLookup());
std::optional<QString> findBundledFile(const QString& name, const QString& applicationDirectory,
                                       const QString& runtimeDirectory, EngineLookup lookup = buildEngineLookup());

// The reason xray's TUN cannot start on Windows for want of its driver beside the executable;
// nothing when it can (always elsewhere).
std::optional<QString> missingXrayTunDriver(const QString& xrayExecutable, bool windows);

}  // namespace kiv
