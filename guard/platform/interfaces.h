// Network interfaces and change notifications (callbacks arrive on platform threads).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "protocol/errors.h"

namespace kiv::guard {

struct InterfaceRow {
  std::uint32_t type = 0;  // IANA ifType
  bool up = false;
};

inline constexpr std::uint32_t kIfTypeSoftwareLoopback = 24;
inline constexpr std::uint32_t kIfTypePropVirtual = 53;
inline constexpr std::uint32_t kIfTypeTunnel = 131;

class Interfaces {
 public:
  virtual ~Interfaces() = default;
  virtual Error aliasToLuid(const std::string& alias, std::uint64_t& luid) = 0;
  virtual Error interfaceRow(std::uint64_t luid, InterfaceRow& out) = 0;
  using ChangeCallback = std::function<void(std::uint64_t luid)>;
  virtual Error watchInterfaces(ChangeCallback cb) = 0;
  virtual void unwatchInterfaces() = 0;
  virtual Error watchRoutes(ChangeCallback cb) = 0;  // default routes only
  virtual void unwatchRoutes() = 0;
};

}  // namespace kiv::guard
