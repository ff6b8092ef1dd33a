// Small shared facilities: path conventions, the guard's own path, the tick clock and the
// stop event that every wait of the service can end on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "protocol/errors.h"

namespace kiv::guard {

// How a platform spells paths: its separator, another character it also accepts as one
// (Windows takes a forward slash for a backslash), and the executables' suffix.
struct PathRules {
  char separator;
  char alternateSeparator;  // 0 = none
  const char* exeSuffix;
};
inline constexpr PathRules kWindowsPathRules{'\\', '/', ".exe"};
inline constexpr PathRules kPosixPathRules{'/', 0, ""};

// A manual-reset event that every wait of the service can also end on.
class StopEvent {
 public:
  virtual ~StopEvent() = default;
  virtual void set() = 0;
  virtual bool isSet() = 0;
  // Waits up to ms; true when the event is set.
  virtual bool wait(std::uint32_t ms) = 0;
};

class System {
 public:
  virtual ~System() = default;
  // Naming conventions of the platform's engine executables.
  virtual PathRules pathRules() const = 0;
  virtual bool pathsEqualIgnoringCase(std::string_view a, std::string_view b) const = 0;
  virtual Error modulePath(std::string& out) = 0;
  // The final path of the file a path names, as the opened file gives it: links, junctions and
  // other spellings resolved (Win32: 8.3 names, "\\?\", trailing dots; no "\\?\" prefix in the result).
  virtual Error finalPath(std::string_view path, std::string& out) = 0;
  // Whether the service may be installed from the folder of this executable: refused (5, with
  // what standard users could change in `why`) when others than the administrators can write the
  // folder or the executables in it, since the service runs them with the system's rights.
  virtual Error checkInstallFolder(std::string_view modulePath, std::string& why) = 0;
  virtual std::uint64_t tickCount() = 0;
  virtual std::unique_ptr<StopEvent> createStopEvent(Error& error) = 0;
};

}  // namespace kiv::guard
