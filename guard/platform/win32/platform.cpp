// The Win32 side's collaborators.
#include "platform/win32/win32_common.h"

namespace kiv::guard {

std::unique_ptr<Platform> createPlatform() {
  auto p = std::make_unique<Platform>();
  p->system = win32::createSystem();
  p->eventLog = win32::createEventLog();
  p->filters = win32::createFilterEngine();
  p->processes = win32::createProcesses();
  p->interfaces = win32::createInterfaces();
  p->healthProbe = win32::createHealthProbe();
  p->services = win32::createServiceManager();
  p->pipe = win32::createPipeTransport(*p->eventLog);
  return p;
}

}  // namespace kiv::guard
