// The filter engine: sessions (handles), provider and sublayer, filters by number, transactions.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "protocol/errors.h"

namespace kiv::guard {

enum class FilterKind { Persistent, BootTime, Dynamic };

enum class CondField { Flags, IpProtocol, LocalPort, RemotePort, RemoteAddress, AppId, LocalInterface };

struct FilterCondition {
  CondField field;
  enum class Value { U8, U16, U32, U64, V6Mask, Bytes16, Blob } type;
  bool flagsAllSet = false;        // FWP_MATCH_FLAGS_ALL_SET instead of FWP_MATCH_EQUAL
  std::uint64_t number = 0;        // U8/U16/U32/U64
  std::uint8_t bytes16[16] = {};   // V6Mask / Bytes16
  std::uint8_t prefixLength = 0;   // V6Mask
  std::vector<std::uint8_t> blob;  // Blob (application identifier)
};

struct FilterSpec {
  std::uint32_t number = 0;
  int layer = 0;  // index into the layer table
  bool permit = false;
  std::uint64_t weight = 0;
  FilterKind kind = FilterKind::Dynamic;
  std::vector<FilterCondition> conditions;
};

struct FilterInfo {
  bool block = false;
  bool persistent = false;
  bool bootTime = false;
};

using EngineHandle = std::uintptr_t;  // 0 = closed

// Flags of a filter enumeration, with the Windows filter engine's values: the engine accepts
// these and no others, and not both boot-time flags at once. Without a boot-time flag an
// enumeration returns no boot-time filter.
namespace enum_flags {
inline constexpr std::uint32_t kBestTerminatingMatch = 0x1;
inline constexpr std::uint32_t kSorted = 0x2;
inline constexpr std::uint32_t kBootTimeOnly = 0x4;
inline constexpr std::uint32_t kIncludeBootTime = 0x8;
inline constexpr std::uint32_t kIncludeDisabled = 0x10;
}  // namespace enum_flags

struct FilterEntry {
  std::uint32_t number = 0;
  FilterInfo info;
  std::uint64_t id = 0;  // the engine's own id, for a delete of what a key cannot reach
};

class FilterEngine {
 public:
  virtual ~FilterEngine() = default;
  virtual Error open(bool dynamic, EngineHandle& out) = 0;
  virtual void close(EngineHandle h) = 0;
  virtual Error addProvider(EngineHandle h) = 0;
  virtual Error addSublayer(EngineHandle h) = 0;
  virtual Error getFilter(EngineHandle h, std::uint32_t number, FilterInfo& out) = 0;
  // Our filters (numbers 100-199) on the packet layers that an enumeration with these flags
  // returns. A running engine answers for boot-time filters only this way: not by key, and a
  // delete by key does not reach them.
  virtual Error enumFilters(EngineHandle h, std::uint32_t flags, std::vector<FilterEntry>& out) = 0;
  virtual Error deleteFilter(EngineHandle h, std::uint32_t number) = 0;
  virtual Error deleteFilterById(EngineHandle h, std::uint64_t id) = 0;
  virtual Error addFilter(EngineHandle h, const FilterSpec& spec) = 0;
  virtual Error begin(EngineHandle h) = 0;
  virtual Error commit(EngineHandle h) = 0;
  virtual Error abort(EngineHandle h) = 0;
  // The application identifier of an executable, for AppId conditions.
  virtual Error appId(const std::string& path, std::vector<std::uint8_t>& out) = 0;
};

}  // namespace kiv::guard
