// The guard's state and its changes: construction, request dispatch, and the health, monitor and
// network-watch steps. The filter set is filter_set.cpp; the request's words are request_text.cpp.
#include "guard_core.h"

#include <algorithm>

namespace kiv::guard {

namespace {

// How long forwarding outlives a network change without a probe that passed after it.
constexpr std::uint64_t kChangeGraceMs = 3000;
// While forwarding, how often the monitor looks whether the engine still runs.
constexpr std::uint64_t kEngineCheckMs = 100;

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

// ---------------------------------------------------------------- construction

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
  std::string reply = dispatchLocked(words);
  noteChangeLocked();
  return reply;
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

namespace {
// Runs its action when the scope ends (after the returned value is made).
template <class F>
struct AtEnd {
  F f;
  ~AtEnd() { f(); }
};
template <class F>
AtEnd(F) -> AtEnd<F>;
}  // namespace

std::uint32_t GuardCore::healthStep(Prober& prober, HealthTiming& timing) {
  std::unique_lock lk(mutex_);
  AtEnd tell{[&] {
    if (lk.owns_lock()) noteChangeLocked();
  }};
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
  AtEnd tell{[&] { noteChangeLocked(); }};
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
  AtEnd tell{[&] { noteChangeLocked(); }};
  if (!armed()) return;
  std::uint64_t tunnel = 0;
  // The tunnel's own adapter gone (its engine ended): nothing is left to forward through.
  if (interfaces_.aliasToLuid(state_.tunnelAlias, tunnel) != 0) {
    dropForwarding();
    return;
  }
  // The tunnel's own row is the monitor's to check: it looks at once.
  if (luid == tunnel) {
    ++wakes_;
    wake_.notify_all();
    return;
  }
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

GuardCore::Visible GuardCore::visibleLocked() const {
  return Visible{state_.enabled,    state_.forwarding,        state_.paused,        armed(),
                 state_.probeRequested, state_.nativeError, state_.generation, state_.forwardingDeadline};
}

void GuardCore::noteChangeLocked() {
  const Visible now = visibleLocked();
  if (now == told_) return;
  const bool shown = now.enabled != told_.enabled || now.forwarding != told_.forwarding ||
                     now.paused != told_.paused || now.nativeError != told_.nativeError;
  told_ = now;
  ++wakes_;
  wake_.notify_all();
  if (shown && onChange) onChange();
}

bool GuardCore::restHealth(std::uint32_t ms) {
  std::unique_lock lk(mutex_);
  if (!armed()) {
    wake_.wait(lk, [&] { return stopping_ || armed(); });
  } else {
    wake_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return stopping_ || state_.probeRequested || !armed(); });
  }
  return !stopping_;
}

bool GuardCore::restMonitor() {
  std::unique_lock lk(mutex_);
  const auto changed = [&] { return stopping_ || wakes_ != monitorSeen_; };
  if (state_.forwarding) {
    // The deadline and the engine's end are the tick's to check; the tunnel's row changes are
    // told (onNetworkChange).
    const std::uint64_t now = clock();
    const std::uint64_t left = state_.forwardingDeadline > now ? state_.forwardingDeadline - now : 0;
    wake_.wait_for(lk, std::chrono::milliseconds(std::min(left, kEngineCheckMs)), changed);
  } else if (!changed()) {
    // Nothing happened since the last tick: nothing may start forwarding until something does
    // (an attach, a probe that passed, the tunnel's row).
    wake_.wait(lk, changed);
  }
  monitorSeen_ = wakes_;
  return !stopping_;
}

void GuardCore::stopping() {
  std::lock_guard lk(mutex_);
  stopping_ = true;
  wake_.notify_all();
}

Error GuardCore::startFilters() {
  std::lock_guard lk(mutex_);
  AtEnd tell{[&] { noteChangeLocked(); }};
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
