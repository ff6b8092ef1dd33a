// The filter engine: sessions (handles), provider and sublayer, filters by number, transactions.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/errors.h"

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

class FilterEngine {
 public:
  virtual ~FilterEngine() = default;
  virtual Error open(bool dynamic, EngineHandle& out) = 0;
  virtual void close(EngineHandle h) = 0;
  virtual Error addProvider(EngineHandle h) = 0;
  virtual Error addSublayer(EngineHandle h) = 0;
  virtual Error getFilter(EngineHandle h, std::uint32_t number, FilterInfo& out) = 0;
  // Our filters (numbers 100-199) that an enumeration asking for boot-time objects returns: a
  // running engine need not find boot-time filters by key.
  virtual Error enumBootTime(EngineHandle h, std::vector<std::pair<std::uint32_t, FilterInfo>>& out) = 0;
  virtual Error deleteFilter(EngineHandle h, std::uint32_t number) = 0;
  virtual Error addFilter(EngineHandle h, const FilterSpec& spec) = 0;
  virtual Error begin(EngineHandle h) = 0;
  virtual Error commit(EngineHandle h) = 0;
  virtual Error abort(EngineHandle h) = 0;
  // The application identifier of an executable, for AppId conditions.
  virtual Error appId(const std::string& path, std::vector<std::uint8_t>& out) = 0;
};

}  // namespace kiv::guard
