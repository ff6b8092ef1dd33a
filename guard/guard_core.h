// Platform-neutral guard logic: the guard state, the kill-switch filter set, request
// dispatch, and the health, monitor and network-watch steps. Everything takes the one
// process-wide mutex; nothing here blocks on the network while holding it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pipe_server.h"
#include "platform/platform.h"

namespace kiv::guard {

struct GuardState {
  bool enabled = false;
  bool forwarding = false;
  bool prepared = false;
  bool paused = true;
  Error nativeError = 0;
  std::uint64_t generation = 0;
  std::uint64_t forwardingDeadline = 0;
  // Network changes seen (other interfaces): a probe proves the path only if none came while
  // it ran; one is asked for at once after a change.
  std::uint64_t networkChanges = 0;
  bool probeRequested = false;
  std::uint16_t serverPort = 0;
  std::uint16_t healthPort = 0;
  std::string enginePath, serverAddress, healthToken, tunnelAlias;
  ProcessHandle engineProcess = 0;
  EngineHandle mainEngine = 0, serverPermitEngine = 0, forwardingEngine = 0;
  std::string permitEnginePath;  // remembered by the server permit for the forwarding permits
};

// The reply to a request that came too late to be carried out (1460, ERROR_TIMEOUT).
inline constexpr const char* kExpiredReply = "{\"error\":1460,\"expired\":true}";

struct CheckResult {
  Error error = 0;
  bool foundAll = false;
};

// Words of a request: split at tabs; a final tab adds no word.
std::vector<std::string_view> splitRequest(std::string_view text);
bool isValidUtf8(std::string_view text);
std::string formatStatus(bool enabled, bool enforced, bool blocked, bool paused, Error error, Error nativeError);

// Alternate separators folded to the platform's own (on Windows every "/" becomes a backslash).
std::string foldSeparators(std::string_view path, const PathRules& rules);
// The engine path that "prepare" may name: sing-box or xray in the guard executable's folder,
// compared after folding separators. Returns the folded path, or empty when it is not one of them.
using PathEquality = std::function<bool(std::string_view, std::string_view)>;
std::string trustedEnginePath(std::string_view requested, std::string_view guardModulePath, const PathRules& rules,
                              const PathEquality& equalIgnoringCase);

// The same check on the files the paths name: both the requested path and the guard's own path
// resolved to their final paths (links, junctions, 8.3 names, "\\?\", trailing dots) before the
// compare. Returns the requested engine's final path, or empty; openError is set when the path is
// spelled as one of the engines but cannot be opened.
std::string resolveEnginePath(System& system, std::string_view requested, std::string_view guardModulePath,
                              Error& openError);

// Filter table entries 100-135, in the order they are added.
std::vector<FilterSpec> persistentFilterSet();
// Strict address literals: dotted-quad IPv4 (host byte order) and IPv6 without scope.
bool parseIpv4(std::string_view text, std::uint32_t& hostOrder);
bool parseIpv6(std::string_view text, std::uint8_t out[16]);

class GuardCore {
 public:
  // Uses the platform's system, event log, filter engine, processes and interfaces.
  explicit GuardCore(Platform& platform);
  ~GuardCore();

  std::mutex& mutex() { return mutex_; }
  GuardState& state() { return state_; }  // caller holds mutex()

  // Clock in milliseconds since boot; tests inject their own.
  std::function<std::uint64_t()> clock;
  // Path of the running guard executable; tests may point it elsewhere.
  std::function<Error(std::string&)> modulePath;
  // Told (under the mutex) when what a status reply says may have changed: enabled, paused,
  // forwarding or the native error. Must neither block nor take the mutex.
  std::function<void()> onChange;

  // ---- filter set (caller holds the mutex, or owns the process as a management command) ----
  Error openFilters();
  CheckResult checkFilters();
  Error enableFilters();
  Error disableFilters();
  Error removeAllFilters();  // deletion of 100-199 in one transaction on the main handle
  Error installServerPermit(const std::string& enginePath, const std::string& address, std::uint16_t port);
  Error installForwarding(std::uint64_t luid);
  void closeMain();

  // ---- state changes ----
  void dropForwarding();
  void detach();
  bool armed() const;

  // ---- requests ----
  // Full message handling: decode, dispatch under the mutex, reply text. A request read, or
  // whose turn at the mutex comes, after dispatchBy is not carried out: kExpiredReply.
  std::string handleMessage(std::string_view message, Deadline dispatchBy = Deadline::max());
  // Error logging that also keeps the native error.
  void logError(Error code) { log_.reportError(code); }

  // ---- health and monitor ----
  struct HealthTiming {
    std::uint32_t nextWait = 100;
    std::uint32_t backoff = 2000;
  };
  // One pass of the health thread after its wait; returns the next wait.
  std::uint32_t healthStep(Prober& prober, HealthTiming& timing);
  void monitorTick();
  void onNetworkChange(std::uint64_t luid);
  // Whether the health thread should probe now rather than after its wait.
  bool probeRequested();

  // The service threads' rests, without polling. The health thread: up to ms, or until a probe
  // is asked for; while not armed, until the state changes. The monitor: while forwarding, until
  // its deadline or a change, at most 100 ms (the engine's end is looked at then); otherwise
  // until something changed since its last tick. Both false once stopping() was called.
  bool restHealth(std::uint32_t ms);
  bool restMonitor();
  // Ends every rest, now and later (the service's stop).
  void stopping();

  // Service start-up (steps 4 of the service main): open, check, rebuild when incomplete.
  Error startFilters();

 private:
  struct BlockSurvey {
    Error error = 0;
    bool wrongKind = false;
    int persistent = 0;  // of 100-103
    int bootTime = 0;    // of 104-107, by key or by enumeration
  };
  BlockSurvey surveyBlocks();
  std::string dispatchLocked(const std::vector<std::string_view>& words);
  Error doPrepare(const std::vector<std::string_view>& words);
  Error doAttach(const std::vector<std::string_view>& words);
  Error deleteRange(EngineHandle h);
  // Tells onChange and wakes the rests when the visible state differs from the last told.
  void noteChangeLocked();
  struct Visible {
    bool enabled = false, forwarding = false, paused = true, armed = false, probeRequested = false;
    Error nativeError = 0;
    std::uint64_t generation = 0, forwardingDeadline = 0;
    bool operator==(const Visible&) const = default;
  };
  Visible visibleLocked() const;

  System& system_;
  EventLog& log_;
  FilterEngine& filters_;
  Processes& processes_;
  Interfaces& interfaces_;
  std::mutex mutex_;
  GuardState state_;
  std::condition_variable wake_;
  bool stopping_ = false;
  Visible told_;
  std::uint64_t wakes_ = 0;        // every change the rests may care for
  std::uint64_t monitorSeen_ = 0;  // wakes_ when the monitor last looked
};

// Service main routine and the command line.
int runService(Platform& platform);
int runCommandLine(Platform& platform, int argc, char** argv);

}  // namespace kiv::guard
