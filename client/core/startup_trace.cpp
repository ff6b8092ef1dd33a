#include "core/startup_trace.h"

#include <QtGlobal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kiv::startup {
namespace {
using Clock = std::chrono::steady_clock;

// Resident set size in KiB where the system shows it cheaply; -1 elsewhere.
long residentKiB() {
#if defined(Q_OS_LINUX)
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, "VmRSS:", 6) == 0) {
      kib = std::strtol(line + 6, nullptr, 10);
      break;
    }
  std::fclose(f);
  return kib;
#else
  return -1;
#endif
}
}  // namespace

bool tracing() {
  static const bool on = qEnvironmentVariableIsSet("KIV_STARTUP_TRACE");
  return on;
}

void markTraced(const char* step) {
  static const Clock::time_point first = Clock::now();
  static Clock::time_point previous = first;
  const Clock::time_point now = Clock::now();
  const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::fprintf(stderr, "startup %9.1f %8.1f %8ld %s\n", ms(now - first), ms(now - previous), residentKiB(), step);
  std::fflush(stderr);
  previous = now;
}

}  // namespace kiv::startup
