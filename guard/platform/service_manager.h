// The service control manager, for the one service KivB2BGuard, and the service side of it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "protocol/errors.h"

namespace kiv::guard {

enum class ServiceState : std::uint32_t { Stopped = 1, StartPending = 2, StopPending = 3, Running = 4 };

struct ServiceStatus {
  ServiceState state = ServiceState::Stopped;
  Error exitCode = 0;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;

  struct ServiceConfig {
    std::string binaryPath;  // already quoted
  };
  virtual Error scmOpen() = 0;
  virtual void scmClose() = 0;
  // Opens the service; exists is false (and 0 returned) when it is not installed.
  virtual Error serviceOpen(bool& exists) = 0;
  virtual Error serviceCreate(const ServiceConfig& cfg) = 0;
  virtual Error serviceUpdate(const ServiceConfig& cfg) = 0;
  virtual Error serviceSetFailureActions() = 0;
  virtual Error serviceStart() = 0;
  virtual Error serviceQuery(ServiceStatus& out) = 0;
  virtual Error serviceStop() = 0;  // sends the stop control
  virtual Error serviceDelete() = 0;

  // Service side: runs the dispatcher, which calls main on its thread. 1063 from a console.
  using ServiceMain = std::function<void()>;
  virtual Error serviceDispatch(ServiceMain main) = 0;
  // Controls: 1 stop, 4 interrogate, 5 shutdown. Returns the control result (0 or 120).
  using ControlHandler = std::function<Error(std::uint32_t control)>;
  virtual Error serviceRegisterHandler(ControlHandler handler) = 0;
  // A pending state carries the time until the next report (waitHintMs) and a checkpoint that
  // grows with every report of it, so the service manager sees the service progress.
  virtual void serviceReportStatus(ServiceState state, bool acceptStop, Error exitCode, std::uint32_t waitHintMs = 0) = 0;
};

}  // namespace kiv::guard
