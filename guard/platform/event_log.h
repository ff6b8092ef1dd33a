// The event log.
#pragma once

#include <string>

#include "protocol/errors.h"

namespace kiv::guard {

class EventLog {
 public:
  virtual ~EventLog() = default;
  // One error event whose insertion string is "Kiv B2B protection error <code>", followed by
  // ": <detail>" when there is one.
  virtual void reportError(Error code, const std::string& detail = {}) = 0;
};

}  // namespace kiv::guard
