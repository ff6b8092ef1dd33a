#include "guard_request.h"

#include "platform/pipe_client.h"

namespace kiv::guard {

Error requestGuard(std::string_view line, std::string& reply, const RequestLimits& limits) {
  reply.clear();
  if (line.empty() || line.size() > kMaxRequestBytes) return err::kInvalidParameter;
  return pipeTransact(line, reply, limits.waitMs, limits.transactMs);
}

}  // namespace kiv::guard
