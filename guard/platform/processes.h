// Processes: a handle that outlives the pid's reuse, and the image name behind it.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/errors.h"

namespace kiv::guard {

using ProcessHandle = std::uintptr_t;  // 0 = none

class Processes {
 public:
  virtual ~Processes() = default;
  virtual Error open(std::uint32_t pid, ProcessHandle& out) = 0;
  virtual Error image(ProcessHandle h, std::string& out) = 0;
  virtual bool running(ProcessHandle h) = 0;
  virtual void close(ProcessHandle h) = 0;
};

}  // namespace kiv::guard
