// The health probe's HTTPS-through-proxy request.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kiv::guard {

// Owned and used by the health thread only.
class Prober {
 public:
  virtual ~Prober() = default;
  // One GET of https://<probe host>/generate_204 through the health proxy; true on 204.
  virtual bool probe(std::uint64_t generation, std::uint16_t healthPort, const std::string& token) = 0;
  virtual void reset() = 0;
  // From any thread: ends a probe under way (false) and every later one at once.
  virtual void cancel() = 0;
};

class HealthProbe {
 public:
  virtual ~HealthProbe() = default;
  virtual std::unique_ptr<Prober> createProber() = 0;
};

}  // namespace kiv::guard
