#pragma once

namespace kiv::startup {

// Start-up timing: with KIV_STARTUP_TRACE set, each mark prints one line to standard error,
// "startup <ms since the first mark> <ms since the previous mark> <resident KiB> <step>".
// Without it a mark is one test of a cached flag.
bool tracing();
void markTraced(const char* step);
inline void mark(const char* step) {
  if (tracing()) markTraced(step);
}

}  // namespace kiv::startup
