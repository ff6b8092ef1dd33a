// The client end of the guard's pipe: connect (waiting for a free instance), check who serves
// it, one request and its reply. Win32: the named pipe; POSIX: the stand-in's AF_UNIX socket.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "protocol/errors.h"

namespace kiv::guard {

// Milliseconds on a clock that every process of the machine reads alike (Windows: the tick
// count since boot; POSIX: CLOCK_MONOTONIC), which request deadlines are told on.
std::uint64_t requestClockMs();

// Refuses (5) a pipe served by anyone but the service's account, before the request (which may
// carry the health token) is composed and written; compose runs right before the write.
Error pipeTransact(const std::function<std::string()>& compose, std::string& reply, std::uint32_t waitMs,
                   std::uint32_t transactMs);

}  // namespace kiv::guard
