#include "core/telemetry.h"

namespace kiv {
namespace {
std::shared_ptr<Telemetry>& slot() {
  static std::shared_ptr<Telemetry> service = std::make_shared<NullTelemetry>();
  return service;
}
}  // namespace

Telemetry& telemetry() { return *slot(); }

void installTelemetry(std::shared_ptr<Telemetry> service) {
  slot() = service ? std::move(service) : std::make_shared<NullTelemetry>();
}

}  // namespace kiv
