// The seam between the guard's logic and the operating system: one small interface per
// concern, handed to the core together. Everything speaks Windows error codes; the Win32 side
// makes the real calls, the POSIX side is a stand-in rooted in one state directory so the same
// logic runs and is tested on Linux.
#pragma once

#include <memory>

#include "protocol/errors.h"
#include "platform/event_log.h"
#include "platform/filter_engine.h"
#include "platform/health_probe.h"
#include "platform/interfaces.h"
#include "platform/pipe_transport.h"
#include "platform/processes.h"
#include "platform/service_manager.h"
#include "platform/system.h"

namespace kiv::guard {

// The collaborators of one process. Members are destroyed in reverse order: the event log
// outlives the pipe transport, which reports through it.
struct Platform {
  std::unique_ptr<System> system;
  std::unique_ptr<EventLog> eventLog;
  std::unique_ptr<FilterEngine> filters;
  std::unique_ptr<Processes> processes;
  std::unique_ptr<Interfaces> interfaces;
  std::unique_ptr<HealthProbe> healthProbe;
  std::unique_ptr<ServiceManager> services;
  std::unique_ptr<PipeTransport> pipe;
};

// The platform's own collaborators (platform/win32/platform.cpp, platform/posix/platform.cpp).
std::unique_ptr<Platform> createPlatform();

}  // namespace kiv::guard
