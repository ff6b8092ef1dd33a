// The POSIX stand-in's collaborators, rooted in one state directory.
#include <cstdio>

#include "platform/posix/posix_common.h"

namespace kiv::guard {

std::unique_ptr<Platform> posix::createStandInPlatform() {
  if (const std::string problem = posix::stateRootProblem(posix::stateRoot()); !problem.empty()) {
    std::fprintf(stderr, "kiv-guard: %s\n", problem.c_str());
    return nullptr;
  }
  auto p = std::make_unique<Platform>();
  p->system = posix::createSystem();
  p->eventLog = posix::createEventLog();
  p->filters = posix::createFilterEngine();
  p->processes = posix::createProcesses();
  p->interfaces = posix::createInterfaces();
  p->healthProbe = posix::createHealthProbe();
  p->services = posix::createServiceManager();
  p->pipe = posix::createPipeTransport();
  return p;
}

#ifndef KIV_GUARD_LINUX
// Without the Linux side (other POSIX systems) the stand-in is the platform.
std::unique_ptr<Platform> createPlatform() { return posix::createStandInPlatform(); }
#endif

}  // namespace kiv::guard
