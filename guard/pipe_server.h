// The pipe's request loop, the same on every platform: one client at a time, one message of at
// most kMaxRequestBytes, every read and write bounded by kPipeIoTimeoutMs and the stop event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace kiv::guard {

inline constexpr std::size_t kMaxRequestBytes = 4095;
inline constexpr std::uint32_t kPipeIoTimeoutMs = 5000;

using RequestHandler = std::function<std::string(std::string_view message)>;

// Serves until the stop event is set (returns 0) or the pipe cannot be created or listened on
// (returns that error, already reported, with the stop event set). A message that is empty,
// too long or not read in time gets no reply.
Error runPipeServer(PipeTransport& transport, EventLog& log, StopEvent& stop, const RequestHandler& handler);
inline Error runPipeServer(Platform& platform, StopEvent& stop, const RequestHandler& handler) {
  return runPipeServer(*platform.pipe, *platform.eventLog, stop, handler);
}

}  // namespace kiv::guard
