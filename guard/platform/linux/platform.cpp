// The choice of platform: the POSIX stand-in when KIV_GUARD_ROOT names its state directory (tests
// and scripts/run, no privileges needed), otherwise the real Linux side. Both share the state
// directory's pipe, status and event log; the Linux side enforces in nftables.
#include <cstdio>
#include <cstdlib>

#include "platform/linux/linux_common.h"
#include "platform/posix/posix_common.h"

namespace kiv::guard {

std::unique_ptr<Platform> createPlatform() {
  const char* root = std::getenv("KIV_GUARD_ROOT");
  if (root && *root) return posix::createStandInPlatform();
  if (const std::string problem = posix::stateRootProblem(posix::stateRoot()); !problem.empty()) {
    std::fprintf(stderr, "kiv-guard: %s\n", problem.c_str());
    return nullptr;
  }
  auto p = std::make_unique<Platform>();
  p->system = posix::createSystem();
  p->eventLog = posix::createEventLog();
  p->filters = lnx::createFilterEngine();
  p->processes = posix::createProcesses();
  p->interfaces = lnx::createInterfaces();
  p->healthProbe = posix::createHealthProbe();
  p->services = lnx::createServiceManager(posix::createServiceManager());
  p->pipe = posix::createPipeTransport();
  return p;
}

}  // namespace kiv::guard
