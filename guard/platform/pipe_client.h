// The client end of the guard's pipe: connect (waiting for a free instance), check who serves
// it, one request and its reply. Win32: the named pipe; POSIX: the stand-in's AF_UNIX socket.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors.h"

namespace kiv::guard {

// Refuses (5) a pipe served by anyone but the service's account, before the request (which may
// carry the health token) is written.
Error pipeTransact(std::string_view request, std::string& reply, std::uint32_t waitMs, std::uint32_t transactMs);

}  // namespace kiv::guard
