// The one seam between the guard's logic and the operating system. Everything here
// speaks Windows error codes; the Win32 side makes the real calls, the POSIX side is a
// stand-in rooted in one state directory so the same logic runs and is tested on Linux.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::guard {

using Error = std::uint32_t;

namespace err {
inline constexpr Error kSuccess = 0;
inline constexpr Error kFileNotFound = 2;
inline constexpr Error kAccessDenied = 5;
inline constexpr Error kInvalidData = 13;
inline constexpr Error kNotReady = 21;
inline constexpr Error kInvalidParameter = 87;
inline constexpr Error kCallNotImplemented = 120;
inline constexpr Error kServiceAlreadyRunning = 1056;
inline constexpr Error kServiceDoesNotExist = 1060;
inline constexpr Error kServiceNotActive = 1062;
inline constexpr Error kFailedServiceControllerConnect = 1063;
inline constexpr Error kProcessAborted = 1067;
inline constexpr Error kTimeout = 1460;
inline constexpr Error kInvalidState = 5023;
inline constexpr Error kFwpFilterNotFound = 0x80320003u;
inline constexpr Error kFwpAlreadyExists = 0x80320009u;
}  // namespace err

// ---- paths ----

// How a platform spells paths: its separator, another character it also accepts as one
// (Windows takes a forward slash for a backslash), and the executables' suffix.
struct PathRules {
  char separator;
  char alternateSeparator;  // 0 = none
  const char* exeSuffix;
};
inline constexpr PathRules kWindowsPathRules{'\\', '/', ".exe"};
inline constexpr PathRules kPosixPathRules{'/', 0, ""};

// ---- filter engine ----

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

// ---- service manager ----

enum class ServiceState : std::uint32_t { Stopped = 1, StartPending = 2, StopPending = 3, Running = 4 };

struct ServiceStatus {
  ServiceState state = ServiceState::Stopped;
  Error exitCode = 0;
};

// ---- interfaces ----

struct InterfaceRow {
  std::uint32_t type = 0;  // IANA ifType
  bool up = false;
};

inline constexpr std::uint32_t kIfTypeSoftwareLoopback = 24;
inline constexpr std::uint32_t kIfTypePropVirtual = 53;
inline constexpr std::uint32_t kIfTypeTunnel = 131;

// A manual-reset event that every wait of the service can also end on.
class StopEvent {
 public:
  virtual ~StopEvent() = default;
  virtual void set() = 0;
  virtual bool isSet() = 0;
  // Waits up to ms; true when the event is set.
  virtual bool wait(std::uint32_t ms) = 0;
};

// The health probe's HTTPS-through-proxy request. Owned and used by the health thread only.
class Prober {
 public:
  virtual ~Prober() = default;
  // One GET of https://<probe host>/generate_204 through the health proxy; true on 204.
  virtual bool probe(std::uint64_t generation, std::uint16_t healthPort, const std::string& token) = 0;
  virtual void reset() = 0;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // Naming conventions of the platform's engine executables.
  virtual PathRules pathRules() const = 0;
  virtual bool pathsEqualIgnoringCase(std::string_view a, std::string_view b) const = 0;
  virtual Error modulePath(std::string& out) = 0;
  virtual std::uint64_t tickCount() = 0;

  // Event log: one error event whose insertion string is "Kiv B2B protection error <code>".
  virtual void reportError(Error code) = 0;

  // Filter engine.
  virtual Error fwOpen(bool dynamic, EngineHandle& out) = 0;
  virtual void fwClose(EngineHandle h) = 0;
  virtual Error fwAddProvider(EngineHandle h) = 0;
  virtual Error fwAddSublayer(EngineHandle h) = 0;
  virtual Error fwGetFilter(EngineHandle h, std::uint32_t number, FilterInfo& out) = 0;
  virtual Error fwDeleteFilter(EngineHandle h, std::uint32_t number) = 0;
  virtual Error fwAddFilter(EngineHandle h, const FilterSpec& spec) = 0;
  virtual Error fwBegin(EngineHandle h) = 0;
  virtual Error fwCommit(EngineHandle h) = 0;
  virtual Error fwAbort(EngineHandle h) = 0;
  virtual Error fwAppId(const std::string& path, std::vector<std::uint8_t>& out) = 0;

  // Processes.
  using ProcessHandle = std::uintptr_t;  // 0 = none
  virtual Error processOpen(std::uint32_t pid, ProcessHandle& out) = 0;
  virtual Error processImage(ProcessHandle h, std::string& out) = 0;
  virtual bool processRunning(ProcessHandle h) = 0;
  virtual void processClose(ProcessHandle h) = 0;

  // Interfaces and change notifications (callbacks arrive on platform threads).
  virtual Error aliasToLuid(const std::string& alias, std::uint64_t& luid) = 0;
  virtual Error interfaceRow(std::uint64_t luid, InterfaceRow& out) = 0;
  using ChangeCallback = std::function<void(std::uint64_t luid)>;
  virtual Error watchInterfaces(ChangeCallback cb) = 0;
  virtual void unwatchInterfaces() = 0;
  virtual Error watchRoutes(ChangeCallback cb) = 0;  // default routes only
  virtual void unwatchRoutes() = 0;

  virtual std::unique_ptr<StopEvent> createStopEvent(Error& error) = 0;
  virtual std::unique_ptr<Prober> createProber() = 0;

  // Pipe. The server loop runs until the stop event is set (returns 0) or the pipe cannot be
  // created (returns that error, already reported, with the stop event set).
  using RequestHandler = std::function<std::string(std::string_view message)>;
  virtual Error runPipeServer(StopEvent& stop, const RequestHandler& handler) = 0;
  // One request and its reply; refuses (5) a pipe served by anyone but the service's account.
  virtual Error relayTransact(const std::string& request, std::string& reply) = 0;

  // Service control manager, for the one service KivB2BGuard.
  struct ServiceConfig {
    std::string binaryPath;  // already quoted
  };
  virtual Error scmOpen() = 0;
  virtual void scmClose() = 0;
  // Opens the service; *exists is false (and 0 returned) when it is not installed.
  virtual Error serviceOpen(bool& exists) = 0;
  virtual Error serviceCreate(const ServiceConfig& cfg) = 0;
  virtual Error serviceUpdate(const ServiceConfig& cfg) = 0;
  virtual Error serviceSetFailureActions() = 0;
  virtual Error serviceStart() = 0;
  virtual Error serviceQuery(ServiceStatus& out) = 0;
  virtual Error serviceStop() = 0;  // sends the stop control
  virtual Error serviceDelete() = 0;

  // Service side: runs the dispatcher, which calls main on its thread. 1063 from a console.
  using ServiceMain = std::function<void()>;
  virtual Error serviceDispatch(ServiceMain main) = 0;
  // Returns the control result (0 or 120).
  using ControlHandler = std::function<Error(std::uint32_t control)>;
  virtual Error serviceRegisterHandler(ControlHandler handler) = 0;
  virtual void serviceReportStatus(ServiceState state, bool acceptStop, Error exitCode) = 0;
};

std::unique_ptr<Platform> createPlatform();

}  // namespace kiv::guard
