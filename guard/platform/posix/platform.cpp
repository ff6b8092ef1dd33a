// The POSIX stand-in's collaborators, rooted in one state directory.
#include <sys/stat.h>

#include "platform/posix/posix_common.h"

namespace kiv::guard {

std::unique_ptr<Platform> createPlatform() {
  ::mkdir(posix::stateRoot().c_str(), 0700);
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

}  // namespace kiv::guard
