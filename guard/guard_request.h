// One request to the running guard service over its pipe: the relay's transaction as a small
// library without Qt, used by `kiv-guard --request` and linked into the client, which calls it
// in its own process instead of starting a relay for every request. No connection is kept
// between requests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors.h"

namespace kiv::guard {

inline constexpr std::size_t kMaxRequestBytes = 4095;

struct RequestLimits {
  // Waiting for a free pipe instance (retried while the pipe is busy or briefly absent).
  std::uint32_t waitMs = 5000;
  // Writing the request and reading the reply.
  std::uint32_t transactMs = 5000;
};

// Sends one request line (the words joined by tabs, no line end) and returns the reply text.
// 87 for an empty or over-long line, without contacting the service; 2 when no service listens;
// 1460 when the reply does not come in time; 5 when the pipe is served by anyone but the
// service's account. Every wait is bounded by the limits.
Error requestGuard(std::string_view line, std::string& reply, const RequestLimits& limits = {});

}  // namespace kiv::guard
