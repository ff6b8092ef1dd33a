// The kill switch's filter set: the persistent and boot-time blocks with their permits (100-135),
// the server permit and the forwarding permits, each committed in one transaction.
#include <algorithm>

#include "guard_core.h"

namespace kiv::guard {

namespace {

// The persistent set fills 100-135, while deleteRange sweeps the whole range up to 199. The server
// permit (1000) and the forwarding permits (2000-2007) must stay outside it, since they end with
// their own engine handles.
constexpr std::uint32_t kRangeFirst = 100;
constexpr std::uint32_t kRangeLast = 199;

// Tests the loopback flag rather than an address, so the same condition serves the IPv4 and the
// IPv6 layers.
FilterCondition loopback() {
  FilterCondition c{CondField::Flags, FilterCondition::Value::U32};
  c.flagsAllSet = true;
  c.number = 1;  // FWP_CONDITION_FLAG_IS_LOOPBACK
  return c;
}

FilterCondition number(CondField f, FilterCondition::Value v, std::uint64_t n) {
  FilterCondition c{f, v};
  c.number = n;
  return c;
}

FilterCondition protocol(std::uint8_t p) { return number(CondField::IpProtocol, FilterCondition::Value::U8, p); }
FilterCondition localPort(std::uint16_t p) { return number(CondField::LocalPort, FilterCondition::Value::U16, p); }
FilterCondition remotePort(std::uint16_t p) { return number(CondField::RemotePort, FilterCondition::Value::U16, p); }

// Either link-local unicast, fe80::/10, or link-local multicast, ff02::/16. The bytes not set here
// lie beyond the prefix length.
FilterCondition remotePrefix(bool linkLocal) {
  FilterCondition c{CondField::RemoteAddress, FilterCondition::Value::V6Mask};
  if (linkLocal) {
    c.bytes16[0] = 0xfe;
    c.bytes16[1] = 0x80;
    c.prefixLength = 10;
  } else {
    c.bytes16[0] = 0xff;
    c.bytes16[1] = 0x02;
    c.prefixLength = 16;
  }
  return c;
}

FilterCondition appId(const std::vector<std::uint8_t>& id) {
  FilterCondition c{CondField::AppId, FilterCondition::Value::Blob};
  c.blob = id;
  return c;
}

// Protocol 58 is ICMPv6, for which the filtering platform keeps the message type in the local port
// field; `type` is therefore an ICMPv6 type, not a port.
std::vector<FilterCondition> neighbourDiscovery(std::uint16_t type, bool linkLocal) {
  return {protocol(58), localPort(type), remotePrefix(linkLocal)};
}

}  // namespace

// Builds the set in memory only; enableFilters adds it to the engine. A connection that matches
// both a block and a permit passes, because the permits weigh 100 and the blocks 1.
std::vector<FilterSpec> persistentFilterSet() {
  std::vector<FilterSpec> v;
  auto add = [&](int layer, bool permit, std::uint64_t weight, FilterKind kind, std::vector<FilterCondition> c) {
    FilterSpec f;
    // The number comes from the position: after the eight blocks the first permit gets 100 + 8 =
    // 108. An entry inserted earlier renumbers those behind it, and surveyBlocks counts on 100-103
    // being persistent and 104-107 boot-time.
    f.number = kRangeFirst + static_cast<std::uint32_t>(v.size());
    f.layer = layer;
    f.permit = permit;
    f.weight = weight;
    f.kind = kind;
    f.conditions = std::move(c);
    v.push_back(std::move(f));
  };
  using K = FilterKind;
  // No conditions means the block matches everything in its layer. The boot-time twins on the next
  // line cover the time before the filter engine service runs.
  for (int l = 0; l < 4; ++l) add(l, false, 1, K::Persistent, {});
  for (int l = 4; l < 8; ++l) add(l, false, 1, K::BootTime, {});
  const std::uint16_t ndTypes[] = {133, 134, 135, 136};
  // Four types times two prefixes give eight permits a layer: 112-119 for layer 1 and 124-131 for
  // layer 3.
  auto ndSet = [&](int layer) {
    for (auto t : ndTypes) {
      add(layer, true, 100, K::Persistent, neighbourDiscovery(t, true));
      add(layer, true, 100, K::Persistent, neighbourDiscovery(t, false));
    }
  };
  add(0, true, 100, K::Persistent, {loopback()});
  // DHCP over UDP, client port 68 to server port 67; the IPv6 layers use 546 and 547. Without
  // these permits the machine could not get or renew an address while the blocks stand.
  add(0, true, 100, K::Persistent, {protocol(17), localPort(68), remotePort(67)});
  add(1, true, 100, K::Persistent, {loopback()});
  add(1, true, 100, K::Persistent, {protocol(17), localPort(546), remotePort(547)});
  ndSet(1);
  add(2, true, 100, K::Persistent, {loopback()});
  add(2, true, 100, K::Persistent, {protocol(17), localPort(68), remotePort(67)});
  add(3, true, 100, K::Persistent, {loopback()});
  add(3, true, 100, K::Persistent, {protocol(17), localPort(546), remotePort(547)});
  ndSet(3);
  // Boot-time permits cover loopback alone, so DHCP and neighbour discovery wait for the
  // persistent permits.
  for (int l = 4; l < 8; ++l) add(l, true, 100, K::BootTime, {loopback()});
  return v;
}

void GuardCore::closeMain() {
  filters_.close(state_.mainEngine);
  state_.mainEngine = 0;
}

Error GuardCore::openFilters() {
  if (state_.mainEngine == 0) {
    if (Error e = filters_.open(false, state_.mainEngine)) return e;
  }
  // An existing provider or sublayer counts as success, so this can run again on an engine that
  // already holds them.
  Error e = filters_.addProvider(state_.mainEngine);
  if (e != 0 && e != err::kFwpAlreadyExists) return e;
  e = filters_.addSublayer(state_.mainEngine);
  if (e != 0 && e != err::kFwpAlreadyExists) return e;
  return 0;
}

// The eight blocks as far as the running engine can answer for them: 100-103 by key; 104-107
// by key, else through an enumeration that asks for boot-time objects (a running filter engine
// need not return them by key). An engine that shows none of the boot-time blocks either way
// leaves them unverifiable here; 100-103 then decide alone.
GuardCore::BlockSurvey GuardCore::surveyBlocks() {
  BlockSurvey s;
  if (state_.mainEngine == 0) {
    if ((s.error = openFilters()) != 0) return s;
  }
  bool enumerated = false;
  std::vector<FilterEntry> bootTime;
  for (std::uint32_t n = 100; n <= 107; ++n) {
    const bool boot = n >= 104;
    FilterInfo info;
    Error e = filters_.getFilter(state_.mainEngine, n, info);
    if (e == err::kFwpFilterNotFound && boot) {
      if (!enumerated) {
        enumerated = true;
        // A failed enumeration is treated like an empty one: the boot-time blocks count as not
        // found and the survey goes on.
        if (filters_.enumFilters(state_.mainEngine, enum_flags::kBootTimeOnly, bootTime) != 0) bootTime.clear();
      }
      for (const auto& found : bootTime)
        if (found.number == n) {
          info = found.info;
          e = 0;
        }
    }
    if (e == err::kFwpFilterNotFound) continue;
    if (e != 0) {
      s.error = e;
      return s;
    }
    // A block of the wrong kind is still counted, so checkFilters has to look at wrongKind before
    // the counts.
    if (!(info.block && (boot ? info.bootTime : info.persistent))) s.wrongKind = true;
    ++(boot ? s.bootTime : s.persistent);
  }
  return s;
}

// Three outcomes: no blocks at all is {0, false}, which startFilters takes as switched off; a full
// set is {0, true}; anything between is kInvalidData, which leads to a rebuild. Four persistent
// and three boot-time blocks, for example, give kInvalidData.
CheckResult GuardCore::checkFilters() {
  const BlockSurvey s = surveyBlocks();
  if (s.error != 0) return {s.error, false};
  if (s.wrongKind) return {err::kInvalidData, false};
  if (s.persistent == 0 && s.bootTime == 0) return {0, false};
  if (s.persistent == 4 && (s.bootTime == 4 || s.bootTime == 0)) return {0, true};
  return {err::kInvalidData, false};
}

// By key, then the boot-time filters that a running engine lets go only by the id its
// boot-time enumeration shows: left behind, they would block the next boot.
Error GuardCore::deleteRange(EngineHandle h) {
  for (std::uint32_t n = kRangeFirst; n <= kRangeLast; ++n) {
    Error e = filters_.deleteFilter(h, n);
    if (e != 0 && e != err::kFwpFilterNotFound) return e;
  }
  std::vector<FilterEntry> bootTime;
  // Unlike in surveyBlocks, a failed enumeration is an error here, because boot-time filters might
  // be left behind unnoticed.
  if (Error e = filters_.enumFilters(h, enum_flags::kBootTimeOnly, bootTime)) return e;
  for (const auto& f : bootTime) {
    Error e = filters_.deleteFilterById(h, f.id);
    if (e != 0 && e != err::kFwpFilterNotFound) return e;
  }
  return 0;
}

Error GuardCore::enableFilters() {
  // An incomplete or wrong set (13) only means "rebuild"; other errors are returned.
  const CheckResult c = checkFilters();
  if (c.error != 0 && c.error != err::kInvalidData) return c.error;
  if (c.error == 0 && c.foundAll) return 0;
  // Read only after checkFilters, which opens the engine when the handle was still 0.
  EngineHandle h = state_.mainEngine;
  if (Error e = filters_.begin(h)) return e;
  // Deleting and adding share one transaction, so the old set stays in force until the commit and
  // a failure leaves it as it was.
  Error e = deleteRange(h);
  if (e == 0) {
    for (const auto& f : persistentFilterSet()) {
      e = filters_.addFilter(h, f);
      // An engine that shows a boot-time filter of ours to no enumeration still has it.
      if (e == err::kFwpAlreadyExists && f.kind == FilterKind::BootTime) e = 0;
      if (e != 0) break;
    }
  }
  if (e == 0) e = filters_.commit(h);
  if (e != 0) filters_.abort(h);
  return e;
}

// Uses the main handle as it is; disableFilters opens it first when needed.
Error GuardCore::removeAllFilters() {
  EngineHandle h = state_.mainEngine;
  if (Error e = filters_.begin(h)) return e;
  Error e = deleteRange(h);
  if (e == 0) e = filters_.commit(h);
  if (e != 0) filters_.abort(h);
  return e;
}

Error GuardCore::disableFilters() {
  // The permits end before the blocks are touched. If the removal then fails, the blocks remain
  // and dispatchLocked keeps `enabled` true.
  filters_.close(state_.forwardingEngine);
  state_.forwardingEngine = 0;
  filters_.close(state_.serverPermitEngine);
  state_.serverPermitEngine = 0;
  if (state_.mainEngine == 0) {
    if (Error e = openFilters()) return e;
  }
  return removeAllFilters();
}

Error GuardCore::installServerPermit(const std::string& enginePath, const std::string& address, std::uint16_t port) {
  // Both old permits go before anything can fail, so an error below leaves no server permit, and
  // installForwarding refuses with kInvalidState.
  filters_.close(state_.forwardingEngine);
  state_.forwardingEngine = 0;
  filters_.close(state_.serverPermitEngine);
  state_.serverPermitEngine = 0;

  std::vector<std::uint8_t> id;
  if (Error e = filters_.appId(enginePath, id)) return e;
  FilterSpec f;
  f.number = 1000;
  f.permit = true;
  f.weight = 200;
  f.kind = FilterKind::Dynamic;
  FilterCondition addr{CondField::RemoteAddress, FilterCondition::Value::Bytes16};
  std::uint32_t v4;
  // Only address literals are accepted, not host names. IPv6 goes to layer 1 as 16 bytes; IPv4
  // goes to layer 0 as a number in host byte order.
  if (parseIpv6(address, addr.bytes16)) {
    f.layer = 1;
  } else if (parseIpv4(address, v4)) {
    f.layer = 0;
    addr.type = FilterCondition::Value::U32;
    addr.number = v4;
  } else {
    return err::kInvalidParameter;
  }
  // The conditions test different fields, so all must hold: this engine file, this address, this
  // port, and TCP (6).
  f.conditions = {appId(id), addr, remotePort(port), protocol(6)};

  EngineHandle h = 0;
  Error e = filters_.open(true, h);
  if (e == 0) {
    e = filters_.begin(h);
    if (e == 0) {
      e = filters_.addFilter(h, f);
      if (e == 0) e = filters_.commit(h);
      if (e != 0) filters_.abort(h);
    }
  }
  if (e != 0) {
    filters_.close(h);
    return e;
  }
  // Stored only after the commit, so a handle other than 0 means the permit is in force.
  state_.serverPermitEngine = h;
  state_.permitEnginePath = enginePath;
  return 0;
}

Error GuardCore::installForwarding(std::uint64_t luid) {
  // The monitor calls this on every tick that may forward; once the permits stand there is nothing
  // to do.
  if (state_.forwardingEngine != 0) return 0;
  if (state_.serverPermitEngine == 0 || luid == 0) return err::kInvalidState;
  std::vector<std::uint8_t> id;
  if (Error e = filters_.appId(state_.permitEnginePath, id)) return e;
  EngineHandle h = 0;
  Error e = filters_.open(true, h);
  if (e == 0) {
    e = filters_.begin(h);
    if (e == 0) {
      // Each layer gets a pair, one permit for the engine's own traffic and one for whatever uses
      // the tunnel interface. Layer 3, for instance, gets 2006 and 2007. All eight take effect
      // with the one commit.
      for (int layer = 0; layer < 4 && e == 0; ++layer) {
        FilterSpec app;
        app.number = 2000 + 2 * static_cast<std::uint32_t>(layer);
        app.layer = layer;
        app.permit = true;
        app.weight = 200;
        app.conditions = {appId(id)};
        e = filters_.addFilter(h, app);
        if (e != 0) break;
        FilterSpec tun = app;
        tun.number = app.number + 1;
        tun.conditions = {number(CondField::LocalInterface, FilterCondition::Value::U64, luid)};
        e = filters_.addFilter(h, tun);
      }
      if (e == 0) e = filters_.commit(h);
      if (e != 0) filters_.abort(h);
    }
  }
  if (e != 0) {
    filters_.close(h);
    return e;
  }
  state_.forwardingEngine = h;
  return 0;
}

}  // namespace kiv::guard
