#include "guard_core.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace kiv::guard {

namespace {

constexpr std::uint32_t kRangeFirst = 100;
constexpr std::uint32_t kRangeLast = 199;
// How long forwarding outlives a network change without a probe that passed after it.
constexpr std::uint64_t kChangeGraceMs = 3000;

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

std::vector<FilterCondition> neighbourDiscovery(std::uint16_t type, bool linkLocal) {
  return {protocol(58), localPort(type), remotePrefix(linkLocal)};
}

bool parseDecimal(std::string_view s, std::uint64_t max, std::uint64_t& out) {
  if (s.empty() || s.size() > 10) return false;
  std::uint64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(ch - '0');
  }
  if (v < 1 || v > max) return false;
  out = v;
  return true;
}

bool validToken(std::string_view t) {
  if (t.size() < 32 || t.size() > 128) return false;
  for (char ch : t) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------- text helpers

std::vector<std::string_view> splitRequest(std::string_view text) {
  std::vector<std::string_view> words;
  if (text.empty()) return words;
  std::size_t start = 0;
  for (;;) {
    std::size_t tab = text.find('\t', start);
    if (tab == std::string_view::npos) {
      if (start < text.size()) words.push_back(text.substr(start));
      break;
    }
    words.push_back(text.substr(start, tab - start));
    start = tab + 1;
    if (start == text.size()) break;  // a final tab adds no word
  }
  return words;
}

bool isValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::string formatStatus(bool enabled, bool enforced, bool blocked, bool paused, Error error, Error nativeError) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  char buf[160];
  std::snprintf(buf, sizeof buf,
                "{\"enabled\":%s,\"enforced\":%s,\"blocked\":%s,\"paused\":%s,\"error\":%u,\"nativeError\":%u}",
                b(enabled), b(enforced), b(blocked), b(paused), static_cast<unsigned>(error),
                static_cast<unsigned>(nativeError));
  return buf;
}

bool parseIpv4(std::string_view s, std::uint32_t& hostOrder) {
  std::uint32_t v = 0;
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    std::size_t start = i;
    std::uint32_t part = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) part = part * 10 + (s[i++] - '0');
    if (i == start || part > 255) return false;
    if (i - start > 1 && s[start] == '0') return false;  // no octal-looking parts
    v = (v << 8) | part;
    ++parts;
    if (parts < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  if (i != s.size()) return false;
  hostOrder = v;
  return true;
}

bool parseIpv6(std::string_view s, std::uint8_t out[16]) {
  std::uint16_t groups[8] = {};
  int count = 0;
  int gap = -1;  // index where "::" stands
  std::size_t i = 0;
  if (s.size() < 2) return false;
  if (s[0] == ':') {
    if (s[1] != ':') return false;
    gap = 0;
    i = 2;
    if (i == s.size()) {
      std::memset(out, 0, 16);
      return true;
    }
  }
  while (i < s.size()) {
    if (count >= 8) return false;
    // Embedded IPv4 in the last 32 bits.
    std::size_t end = s.find(':', i);
    std::string_view piece = s.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    if (end == std::string_view::npos && piece.find('.') != std::string_view::npos) {
      std::uint32_t v4;
      if (count > 6 || !parseIpv4(piece, v4)) return false;
      groups[count++] = static_cast<std::uint16_t>(v4 >> 16);
      groups[count++] = static_cast<std::uint16_t>(v4 & 0xFFFF);
      i = s.size();
      break;
    }
    if (piece.empty() || piece.size() > 4) return false;
    std::uint16_t g = 0;
    for (char ch : piece) {
      int d;
      if (ch >= '0' && ch <= '9') d = ch - '0';
      else if (ch >= 'a' && ch <= 'f') d = ch - 'a' + 10;
      else if (ch >= 'A' && ch <= 'F') d = ch - 'A' + 10;
      else return false;
      g = static_cast<std::uint16_t>((g << 4) | d);
    }
    groups[count++] = g;
    i += piece.size();
    if (i == s.size()) break;
    ++i;  // the ':'
    if (i == s.size()) return false;  // trailing single ':'
    if (s[i] == ':') {
      if (gap >= 0) return false;
      gap = count;
      ++i;
      if (i == s.size()) break;
    }
  }
  if (gap < 0 && count != 8) return false;
  if (gap >= 0 && count > 7) return false;
  std::uint16_t full[8] = {};
  if (gap < 0) {
    std::copy(groups, groups + 8, full);
  } else {
    std::copy(groups, groups + gap, full);
    int tail = count - gap;
    std::copy(groups + gap, groups + count, full + 8 - tail);
  }
  for (int k = 0; k < 8; ++k) {
    out[2 * k] = static_cast<std::uint8_t>(full[k] >> 8);
    out[2 * k + 1] = static_cast<std::uint8_t>(full[k] & 0xFF);
  }
  return true;
}

std::string foldSeparators(std::string_view path, const PathRules& rules) {
  std::string out(path);
  if (rules.alternateSeparator != 0) std::replace(out.begin(), out.end(), rules.alternateSeparator, rules.separator);
  return out;
}

std::string trustedEnginePath(std::string_view requested, std::string_view guardModulePath, const PathRules& rules,
                              const PathEquality& equalIgnoringCase) {
  const std::string module = foldSeparators(guardModulePath, rules);
  const auto cut = module.rfind(rules.separator);
  if (cut == std::string::npos) return {};
  const std::string folder = module.substr(0, cut + 1);
  std::string path = foldSeparators(requested, rules);
  for (const char* name : {"sing-box", "xray"}) {
    if (equalIgnoringCase(path, folder + name + rules.exeSuffix)) return path;
  }
  return {};
}

std::string resolveEnginePath(System& system, std::string_view requested, std::string_view guardModulePath,
                              Error& openError) {
  openError = 0;
  const PathRules rules = system.pathRules();
  auto equal = [&system](std::string_view a, std::string_view b) { return system.pathsEqualIgnoringCase(a, b); };
  std::string module;
  if (system.finalPath(guardModulePath, module) != 0) module = foldSeparators(guardModulePath, rules);
  const auto cut = module.rfind(rules.separator);
  if (cut == std::string::npos) return {};
  const std::string folder = module.substr(0, cut + 1);
  std::string path;
  if (Error e = system.finalPath(requested, path)) {
    // Spelled as one of the engines but not there: the open error says more than 87.
    if (!trustedEnginePath(requested, guardModulePath, rules, equal).empty()) openError = e;
    return {};
  }
  for (const char* name : {"sing-box", "xray"}) {
    std::string expected;
    if (system.finalPath(folder + name + rules.exeSuffix, expected) == 0 && equal(path, expected)) return path;
  }
  return {};
}

std::vector<FilterSpec> persistentFilterSet() {
  std::vector<FilterSpec> v;
  auto add = [&](int layer, bool permit, std::uint64_t weight, FilterKind kind, std::vector<FilterCondition> c) {
    FilterSpec f;
    f.number = kRangeFirst + static_cast<std::uint32_t>(v.size());
    f.layer = layer;
    f.permit = permit;
    f.weight = weight;
    f.kind = kind;
    f.conditions = std::move(c);
    v.push_back(std::move(f));
  };
  using K = FilterKind;
  for (int l = 0; l < 4; ++l) add(l, false, 1, K::Persistent, {});
  for (int l = 4; l < 8; ++l) add(l, false, 1, K::BootTime, {});
  const std::uint16_t ndTypes[] = {133, 134, 135, 136};
  auto ndSet = [&](int layer) {
    for (auto t : ndTypes) {
      add(layer, true, 100, K::Persistent, neighbourDiscovery(t, true));
      add(layer, true, 100, K::Persistent, neighbourDiscovery(t, false));
    }
  };
  add(0, true, 100, K::Persistent, {loopback()});
  add(0, true, 100, K::Persistent, {protocol(17), localPort(68), remotePort(67)});
  add(1, true, 100, K::Persistent, {loopback()});
  add(1, true, 100, K::Persistent, {protocol(17), localPort(546), remotePort(547)});
  ndSet(1);
  add(2, true, 100, K::Persistent, {loopback()});
  add(2, true, 100, K::Persistent, {protocol(17), localPort(68), remotePort(67)});
  add(3, true, 100, K::Persistent, {loopback()});
  add(3, true, 100, K::Persistent, {protocol(17), localPort(546), remotePort(547)});
  ndSet(3);
  for (int l = 4; l < 8; ++l) add(l, true, 100, K::BootTime, {loopback()});
  return v;
}

// ---------------------------------------------------------------- filter set

GuardCore::GuardCore(Platform& platform)
    : system_(*platform.system),
      log_(*platform.eventLog),
      filters_(*platform.filters),
      processes_(*platform.processes),
      interfaces_(*platform.interfaces) {
  clock = [this] { return system_.tickCount(); };
  modulePath = [this](std::string& out) { return system_.modulePath(out); };
}

GuardCore::~GuardCore() {
  detach();
  filters_.close(state_.forwardingEngine);
  filters_.close(state_.serverPermitEngine);
  closeMain();
}

void GuardCore::closeMain() {
  filters_.close(state_.mainEngine);
  state_.mainEngine = 0;
}

Error GuardCore::openFilters() {
  if (state_.mainEngine == 0) {
    if (Error e = filters_.open(false, state_.mainEngine)) return e;
  }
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
    if (!(info.block && (boot ? info.bootTime : info.persistent))) s.wrongKind = true;
    ++(boot ? s.bootTime : s.persistent);
  }
  return s;
}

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
  EngineHandle h = state_.mainEngine;
  if (Error e = filters_.begin(h)) return e;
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

Error GuardCore::removeAllFilters() {
  EngineHandle h = state_.mainEngine;
  if (Error e = filters_.begin(h)) return e;
  Error e = deleteRange(h);
  if (e == 0) e = filters_.commit(h);
  if (e != 0) filters_.abort(h);
  return e;
}

Error GuardCore::disableFilters() {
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
  if (parseIpv6(address, addr.bytes16)) {
    f.layer = 1;
  } else if (parseIpv4(address, v4)) {
    f.layer = 0;
    addr.type = FilterCondition::Value::U32;
    addr.number = v4;
  } else {
    return err::kInvalidParameter;
  }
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
  state_.serverPermitEngine = h;
  state_.permitEnginePath = enginePath;
  return 0;
}

Error GuardCore::installForwarding(std::uint64_t luid) {
  if (state_.forwardingEngine != 0) return 0;
  if (state_.serverPermitEngine == 0 || luid == 0) return err::kInvalidState;
  std::vector<std::uint8_t> id;
  if (Error e = filters_.appId(state_.permitEnginePath, id)) return e;
  EngineHandle h = 0;
  Error e = filters_.open(true, h);
  if (e == 0) {
    e = filters_.begin(h);
    if (e == 0) {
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

// ---------------------------------------------------------------- state changes

void GuardCore::dropForwarding() {
  ++state_.generation;
  state_.forwardingDeadline = 0;
  state_.forwarding = false;
  filters_.close(state_.forwardingEngine);
  state_.forwardingEngine = 0;
}

void GuardCore::detach() {
  processes_.close(state_.engineProcess);
  state_.engineProcess = 0;
}

bool GuardCore::armed() const { return state_.enabled && !state_.paused && state_.engineProcess != 0; }

// ---------------------------------------------------------------- requests

std::string GuardCore::handleMessage(std::string_view message, Deadline dispatchBy) {
  std::vector<std::string_view> words;
  if (isValidUtf8(message)) words = splitRequest(message);
  if (words.empty()) return "{\"error\":87}";
  // Its sender has given up by now: carried out, it would change the protection for nobody who
  // asked. Checked when read and again when its turn at the mutex comes.
  const auto expired = [&] {
    if (std::chrono::steady_clock::now() <= dispatchBy) return false;
    logError(err::kTimeout);
    return true;
  };
  if (expired()) return kExpiredReply;
  std::lock_guard lk(mutex_);
  if (expired()) return kExpiredReply;
  return dispatchLocked(words);
}

Error GuardCore::doPrepare(const std::vector<std::string_view>& w) {
  // The stored form is the engine file's final path: the image name that "attach" compares with
  // and the filter engine's application identifier both see the platform's own spelling.
  std::string modulePath, enginePath;
  Error openError = 0;
  if (this->modulePath(modulePath) == 0) enginePath = resolveEnginePath(system_, w[1], modulePath, openError);
  if (enginePath.empty()) return openError != 0 ? openError : err::kInvalidParameter;
  std::uint64_t serverPort, healthPort;
  if (!parseDecimal(w[3], 65535, serverPort)) return err::kInvalidParameter;
  if (!parseDecimal(w[4], 65535, healthPort)) return err::kInvalidParameter;
  if (!validToken(w[5])) return err::kInvalidParameter;
  state_.enginePath = std::move(enginePath);
  state_.serverAddress = std::string(w[2]);
  state_.serverPort = static_cast<std::uint16_t>(serverPort);
  state_.healthPort = static_cast<std::uint16_t>(healthPort);
  state_.healthToken = std::string(w[5]);
  Error e = installServerPermit(state_.enginePath, state_.serverAddress, state_.serverPort);
  state_.prepared = (e == 0);
  return e;
}

Error GuardCore::doAttach(const std::vector<std::string_view>& w) {
  std::uint64_t pid;
  if (!parseDecimal(w[1], 4294967295ull, pid)) return err::kInvalidParameter;
  if (w[2] != "Kiv B2B" && w[2] != "Kiv B2B XHTTP") return err::kInvalidParameter;
  ProcessHandle h = 0;
  if (Error e = processes_.open(static_cast<std::uint32_t>(pid), h)) return e;
  state_.engineProcess = h;
  std::string image, imageFile;
  if (Error e = processes_.image(h, image)) {
    detach();
    return e;
  }
  // Compared as the file it names, like the engine path of "prepare".
  if (system_.finalPath(image, imageFile) == 0) image = std::move(imageFile);
  if (!system_.pathsEqualIgnoringCase(image, state_.enginePath)) {
    detach();
    return err::kAccessDenied;
  }
  state_.tunnelAlias = std::string(w[2]);
  state_.paused = false;
  return 0;
}

std::string GuardCore::dispatchLocked(const std::vector<std::string_view>& w) {
  Error result = 0;
  const std::string_view cmd = w[0];
  const bool isStatus = cmd == "status" && w.size() == 1;
  if (!isStatus) {
    bool ok = false;
    if (cmd == "enable" || cmd == "disable" || cmd == "pause") ok = w.size() == 1;
    else if (cmd == "prepare") ok = w.size() == 6 && state_.enabled;
    else if (cmd == "attach") ok = w.size() == 3 && state_.enabled && state_.prepared;
    if (!ok) {
      result = err::kInvalidParameter;
    } else {
      dropForwarding();
      state_.paused = true;
      if (cmd != "enable") detach();
      if (cmd == "prepare") state_.prepared = false;
      if (cmd == "enable") {
        result = enableFilters();
        if (result == 0) state_.enabled = true;
      } else if (cmd == "disable") {
        result = disableFilters();
        if (result == 0) state_.enabled = false;
      } else if (cmd == "prepare") {
        result = doPrepare(w);
      } else if (cmd == "attach") {
        result = doAttach(w);
      }
    }
    if (result == 0) {
      state_.nativeError = 0;
    } else {
      state_.nativeError = result;
      logError(result);
    }
  }
  CheckResult check = checkFilters();
  if (check.error != 0) {
    state_.nativeError = check.error;
    logError(check.error);
  }
  bool enforced = state_.enabled && check.error == 0 && check.foundAll;
  return formatStatus(state_.enabled, enforced, !state_.forwarding, state_.paused, result != 0 ? result : check.error,
                      state_.nativeError);
}

// ---------------------------------------------------------------- health, monitor, network

std::uint32_t GuardCore::healthStep(Prober& prober, HealthTiming& timing) {
  std::unique_lock lk(mutex_);
  if (!armed()) {
    prober.reset();
    timing.backoff = 2000;
    return 100;
  }
  const std::uint64_t g = state_.generation;
  const std::uint64_t changes = state_.networkChanges;
  const std::uint16_t port = state_.healthPort;
  const std::string token = state_.healthToken;
  state_.probeRequested = false;
  lk.unlock();
  const std::uint64_t t = clock();
  const bool ok = prober.probe(g, port, token);
  lk.lock();
  if (state_.generation != g || !armed()) return 100;
  if (ok) {
    timing.backoff = 2000;
    // A change while it ran: the path it proved may be gone; the change's grace stands.
    if (state_.networkChanges != changes) {
      state_.probeRequested = true;
      return 100;
    }
    state_.forwardingDeadline = t + 4800;
    return 2000;
  }
  dropForwarding();
  std::uint32_t wait = timing.backoff;
  timing.backoff = std::min<std::uint32_t>(timing.backoff * 2, 30000);
  return wait;
}

void GuardCore::monitorTick() {
  std::lock_guard lk(mutex_);
  bool mayRun = armed() && processes_.running(state_.engineProcess) && clock() < state_.forwardingDeadline;
  if (!mayRun) {
    if (state_.forwarding) dropForwarding();
    return;
  }
  std::uint64_t luid = 0;
  InterfaceRow row;
  Error r = interfaces_.aliasToLuid(state_.tunnelAlias, luid);
  if (r == 0) r = interfaces_.interfaceRow(luid, row);
  if (r == 0) {
    if (!row.up) r = err::kNotReady;
    else if (row.type != kIfTypePropVirtual && row.type != kIfTypeTunnel) r = err::kInvalidData;
    else r = installForwarding(luid);
  }
  if (r == 0) {
    state_.forwarding = true;
    return;
  }
  if (r != state_.nativeError) logError(r);
  state_.nativeError = r;
  dropForwarding();
}

// The forwarding permits name the tunnel's interface and the engine, so a change elsewhere (a
// roam, a resume, another adapter's route) leaves them right; what it may break is the path
// under the tunnel, which only the tunnel's probe can tell. Forwarding stays while a probe made
// after the change passes: one is asked for at once, and the permits end within the grace
// unless it does. The tunnel's own row is the monitor's to check, every tick.
void GuardCore::onNetworkChange(std::uint64_t luid) {
  std::lock_guard lk(mutex_);
  if (!armed()) return;
  std::uint64_t tunnel = 0;
  // The tunnel's own adapter gone (its engine ended): nothing is left to forward through.
  if (interfaces_.aliasToLuid(state_.tunnelAlias, tunnel) != 0) {
    dropForwarding();
    return;
  }
  if (luid == tunnel) return;
  InterfaceRow row;
  if (interfaces_.interfaceRow(luid, row) == 0 && row.type == kIfTypeSoftwareLoopback) return;
  ++state_.networkChanges;
  state_.probeRequested = true;
  if (state_.forwarding) state_.forwardingDeadline = std::min(state_.forwardingDeadline, clock() + kChangeGraceMs);
}

bool GuardCore::probeRequested() {
  std::lock_guard lk(mutex_);
  return state_.probeRequested;
}

Error GuardCore::startFilters() {
  std::lock_guard lk(mutex_);
  if (Error e = openFilters()) return e;
  CheckResult c = checkFilters();
  if (c.error == err::kInvalidData) {
    logError(err::kInvalidData);
    if (Error e = enableFilters()) return e;
    c = checkFilters();
  }
  if (c.error != 0) return c.error;
  state_.enabled = c.foundAll;
  return 0;
}

}  // namespace kiv::guard
