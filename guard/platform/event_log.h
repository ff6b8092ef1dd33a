// The event log.
#pragma once

#include "platform/errors.h"

namespace kiv::guard {

class EventLog {
 public:
  virtual ~EventLog() = default;
  // One error event whose insertion string is "Kiv B2B protection error <code>".
  virtual void reportError(Error code) = 0;
};

}  // namespace kiv::guard
