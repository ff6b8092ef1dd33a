// The Win32 pipe server with a stand-in request handler, for the wine smoke test; the relays
// are real "kiv-guard.exe --request" processes.
//   kiv-guard-pipe-test serve      serve until the request "quit"; prints the number served;
//                                  exit code = the server's result
//   kiv-guard-pipe-test squatted   another instance holds the name first: the server must not
//                                  serve, must name the holder in one event, and ends when stopped
//   kiv-guard-pipe-test boottime key|enum|none
//                                  the filter check, enable and service start over an in-memory
//                                  filter engine that answers for boot-time filters by key, only
//                                  by enumeration, or not at all
//   kiv-guard-pipe-test paths FOLDER [LINKED-FOLDER]
//                                  the engine path check with FOLDER\sing-box.exe spelled in
//                                  other ways (case, "/", "\\?\", trailing dot, 8.3 name, a
//                                  linked folder); a file elsewhere must not pass
//   kiv-guard-pipe-test acl PATH OWNER [WRITER]
//                                  gives PATH an access list of its own (not inherited): OWNER
//                                  (a SID string, or "me" for the current user) owns it; SYSTEM
//                                  and Administrators have full control, Users read and execute;
//                                  WRITER (a SID string, or "me") may also write
//   kiv-guard-pipe-test installacl  the install folder's rule over a table of security descriptors
//                                  (wine keeps no owner or group entry of its own on a file)
//   kiv-guard-pipe-test watch      the network watcher's change notifications register and cancel
//   kiv-guard-pipe-test subscribe  a subscriber gets the status at once and after every change,
//                                  while another that never reads delays no request; the
//                                  server's stop ends the subscription
// The last five print one "ok"/"FAIL"/"note" line per case and exit 1 on any failure.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "guard_core.h"
#include "platform/win32/win32_common.h"
#include "protocol/guard_request.h"
#include "pipe_server.h"
#include "protocol/pipe_client.h"

using namespace kiv::guard;

namespace {

int failures = 0;
void check(const std::string& name, bool ok, const std::string& detail = "") {
  std::printf("%s %s%s%s\n", ok ? "ok  " : "FAIL", name.c_str(), detail.empty() ? "" : ": ", detail.c_str());
  if (!ok) ++failures;
}

int serve(Platform& platform) {
  Error e = 0;
  auto stop = platform.system->createStopEvent(e);
  if (!stop) return static_cast<int>(e);
  std::atomic<int> served{0};
  std::atomic<bool> quit{false};
  // Stops after "quit" has been answered, and in any case after a minute.
  std::thread stopper([&] {
    for (int i = 0; i < 600 && !quit; ++i) Sleep(100);
    Sleep(300);
    stop->set();
  });
  Error result = runPipeServer(platform, *stop, [&](std::string_view msg, Deadline) -> std::string {
    if (msg == "quit") {
      quit = true;
      return "bye";
    }
    Sleep(100);  // slow enough that the relays overlap
    ++served;
    return "ok " + std::string(msg);
  });
  quit = true;
  stopper.join();
  std::printf("%d\n", served.load());
  return static_cast<int>(result);
}

// The events of one run, kept for the checks.
class CapturingEventLog : public EventLog {
 public:
  void reportError(Error code, const std::string& detail) override {
    std::lock_guard lk(mu);
    events.push_back(std::to_string(code) + " " + detail);
  }
  std::mutex mu;
  std::vector<std::string> events;
};

int squatted(Platform& platform) {
  // Default security, no first-instance claim: what any local process could create.
  HANDLE foreign = CreateNamedPipeW(L"\\\\.\\pipe\\KivB2BGuard-v1", PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE, 4, 4096,
                                    4096, 0, nullptr);
  if (foreign == INVALID_HANDLE_VALUE) return 100;
  Error e = 0;
  auto stop = platform.system->createStopEvent(e);
  if (!stop) return 101;
  // The server waits for the name: end it after a few seconds (two retries).
  std::atomic<bool> done{false};
  std::thread guard([&] {
    for (int i = 0; i < 40 && !done; ++i) Sleep(100);
    stop->set();
  });
  CapturingEventLog log;
  std::atomic<bool> served{false};
  Error result = runPipeServer(*platform.pipe, log, *stop, [&](std::string_view, Deadline) {
    served = true;
    return std::string("served");
  });
  done = true;
  guard.join();
  CloseHandle(foreign);
  const std::string holder = "held by process " + std::to_string(GetCurrentProcessId());
  check("the server ends when stopped, without an error", result == 0, std::to_string(result));
  check("it never served under the held name", !served);
  check("one event for the holder", log.events.size() == 1, std::to_string(log.events.size()));
  check("the event names the holding process",
        !log.events.empty() && log.events[0].find(holder) != std::string::npos &&
            (log.events[0].rfind("5 ", 0) == 0 || log.events[0].rfind("231 ", 0) == 0),
        log.events.empty() ? "" : log.events[0]);
  return failures ? 1 : 0;
}


// The filter engine as the guard sees it, in memory; boot-time filters answered as told.
class MemoryFilterEngine : public FilterEngine {
 public:
  explicit MemoryFilterEngine(std::string mode) : mode_(std::move(mode)) {}
  Error open(bool, EngineHandle& out) override {
    out = ++next_;
    return 0;
  }
  void close(EngineHandle) override {}
  Error addProvider(EngineHandle) override { return 0; }
  Error addSublayer(EngineHandle) override { return 0; }
  Error getFilter(EngineHandle, std::uint32_t number, FilterInfo& out) override {
    auto it = filters_.find(number);
    if (it == filters_.end() || (it->second.bootTime && mode_ != "key")) return err::kFwpFilterNotFound;
    out = it->second;
    return 0;
  }
  // "enum" is a running Windows filter engine: boot-time filters neither found nor deleted by
  // key, listed only to a boot-time enumeration, deleted by the id it shows.
  Error enumFilters(EngineHandle, std::uint32_t flags, std::vector<FilterEntry>& out) override {
    out.clear();
    if (flags & ~0x1Fu || (flags & enum_flags::kBootTimeOnly && flags & enum_flags::kIncludeBootTime))
      return err::kInvalidParameter;
    if (mode_ == "none" || !(flags & (enum_flags::kBootTimeOnly | enum_flags::kIncludeBootTime))) return 0;
    for (const auto& [n, f] : filters_)
      if (f.bootTime) out.push_back(FilterEntry{n, f, 5000 + n});
    return 0;
  }
  Error deleteFilter(EngineHandle, std::uint32_t number) override {
    auto it = filters_.find(number);
    if (it == filters_.end() || (it->second.bootTime && mode_ != "key")) return err::kFwpFilterNotFound;
    filters_.erase(it);
    return 0;
  }
  Error deleteFilterById(EngineHandle, std::uint64_t id) override {
    return id > 5000 && filters_.erase(static_cast<std::uint32_t>(id - 5000)) ? 0 : err::kFwpFilterNotFound;
  }
  Error addFilter(EngineHandle, const FilterSpec& spec) override {
    if (filters_.count(spec.number)) return err::kFwpAlreadyExists;
    filters_[spec.number] = FilterInfo{!spec.permit, spec.kind == FilterKind::Persistent, spec.kind == FilterKind::BootTime};
    ++adds;
    return 0;
  }
  Error begin(EngineHandle) override { return 0; }
  Error commit(EngineHandle) override { return 0; }
  Error abort(EngineHandle) override { return 0; }
  Error appId(const std::string&, std::vector<std::uint8_t>& out) override {
    out.assign(1, 0);
    return 0;
  }
  int adds = 0;
  std::map<std::uint32_t, FilterInfo> filters_;

 private:
  std::string mode_;
  EngineHandle next_ = 0;
};

int bootTime(Platform& platform, const std::string& mode) {
  auto engine = std::make_unique<MemoryFilterEngine>(mode);
  MemoryFilterEngine& filters = *engine;
  platform.filters = std::move(engine);
  GuardCore core(platform);  // one thread: no lock needed around the filter calls
  check("service start finds protection off", core.startFilters() == 0 && !core.state().enabled);
  check("enable builds 100-135", core.enableFilters() == 0 && filters.filters_.size() == 36);
  CheckResult c = core.checkFilters();
  check("check after enable: complete", c.error == 0 && c.foundAll, std::to_string(c.error));
  const int adds = filters.adds;
  check("enable again adds nothing", core.enableFilters() == 0 && filters.adds == adds);
  core.state().enabled = false;
  check("service start finds protection on", core.startFilters() == 0 && core.state().enabled);
  filters.filters_.erase(105);
  c = core.checkFilters();
  if (mode == "none") {
    check("a missing boot-time block is not visible here", c.error == 0 && c.foundAll);
  } else {
    check("a missing boot-time block is an incomplete set", c.error == 13, std::to_string(c.error));
  }
  filters.filters_.erase(101);
  c = core.checkFilters();
  check("a missing persistent block is an incomplete set", c.error == 13, std::to_string(c.error));
  check("enable rebuilds", core.enableFilters() == 0 && core.checkFilters().foundAll && filters.filters_.size() == 36);
  if (mode != "none") {
    const Error removed = core.removeAllFilters();
    check("removal leaves no filter behind", removed == 0 && filters.filters_.empty(),
          std::to_string(filters.filters_.size()) + " left");
  }
  return failures ? 1 : 0;
}

std::wstring wideOf(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrowOf(const std::wstring& w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

int paths(Platform& platform, const std::string& folder, const std::string& linked) {
  System& system = *platform.system;
  const std::string guard = folder + "\\kiv-guard.exe";
  const std::string engine = folder + "\\sing-box.exe";
  std::string final;
  Error e = system.finalPath(engine, final);
  check("final path of the engine", e == 0, e ? std::to_string(e) : final);
  auto accepted = [&](const std::string& name, const std::string& requested) {
    Error openError = 0;
    const std::string got = resolveEnginePath(system, requested, guard, openError);
    check(name, !got.empty() && system.pathsEqualIgnoringCase(got, final),
          requested + " -> " + (got.empty() ? "refused (" + std::to_string(openError) + ")" : got));
  };
  accepted("same spelling", engine);
  std::string upper = engine;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  accepted("other case", upper);
  std::string slashes = engine;
  for (char& ch : slashes)
    if (ch == '\\') ch = '/';
  accepted("forward slashes", slashes);
  accepted("\\\\?\\ prefix", "\\\\?\\" + engine);
  accepted("trailing dot", engine + ".");
  wchar_t shortBuf[MAX_PATH];
  DWORD n = GetShortPathNameW(wideOf(folder).c_str(), shortBuf, MAX_PATH);
  const std::string shortFolder = n > 0 && n < MAX_PATH ? narrowOf(std::wstring(shortBuf, n)) : std::string();
  if (!shortFolder.empty() && shortFolder != folder) {
    accepted("8.3 folder name", shortFolder + "\\sing-box.exe");
  } else {
    std::printf("note no 8.3 name differs here for %s (got [%s])\n", folder.c_str(), shortFolder.c_str());
  }
  if (!linked.empty()) accepted("linked folder", linked + "\\sing-box.exe");
  Error openError = 0;
  check("a file elsewhere is refused", resolveEnginePath(system, guard, guard, openError).empty());
  return failures ? 1 : 0;
}

// The current user's SID as a string.
std::wstring currentUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return L"";
  BYTE buf[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD n = 0;
  std::wstring out;
  wchar_t* text = nullptr;
  if (GetTokenInformation(token, TokenUser, buf, sizeof buf, &n) &&
      ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &text)) {
    out = text;
    LocalFree(text);
  }
  CloseHandle(token);
  return out;
}

int setAcl(const std::string& path, const std::string& ownerArg, const std::string& writerArg) {
  auto sidOf = [](const std::string& s) { return s == "me" ? currentUserSid() : wideOf(s); };
  std::wstring sddl = L"O:" + sidOf(ownerArg) + L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
  if (!writerArg.empty()) sddl += L"(A;OICI;0x1301bf;;;" + sidOf(writerArg) + L")";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    std::printf("bad descriptor %lu\n", GetLastError());
    return 1;
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  PSID owner = nullptr;
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  GetSecurityDescriptorOwner(sd, &owner, &defaulted);
  DWORD e = SetNamedSecurityInfoW(const_cast<wchar_t*>(wideOf(path).c_str()), SE_FILE_OBJECT,
                                  OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                      PROTECTED_DACL_SECURITY_INFORMATION,
                                  owner, nullptr, dacl, nullptr);
  LocalFree(sd);
  if (e != 0) std::printf("SetNamedSecurityInfoW %s: %lu\n", path.c_str(), e);
  return e == 0 ? 0 : 1;
}

int installAcl() {
  const std::wstring me = currentUserSid();
  const std::wstring ti = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
  const std::wstring domainUsers = L"S-1-5-21-1004336348-1177238915-682003330-513";
  // The access list of C:\Program Files on Windows 10 and 11 (minus the application packages).
  const std::wstring programFiles = L"D:P(A;;FA;;;" + ti + L")(A;;0x1301bf;;;SY)(A;;0x1301bf;;;BA)(A;;0x1200a9;;;BU)"
                                    L"(A;OICIIO;GA;;;CO)(A;OICIIO;GA;;;SY)(A;OICIIO;GA;;;BA)(A;OICIIO;GXGR;;;BU)";
  struct Case {
    const char* what;
    std::wstring sddl;
    bool parent;
    bool accepted;
  } cases[] = {
      {"Program Files, owned by TrustedInstaller", L"O:" + ti + programFiles, false, true},
      {"owned by Administrators", L"O:BA" + programFiles, false, true},
      {"owned by SYSTEM", L"O:SY" + programFiles, false, true},
      {"owned by the installing user", L"O:" + me + programFiles, false, false},
      {"owned by a domain group", L"O:" + domainUsers + programFiles, false, false},
      {"write for the installing user", L"O:BA" + programFiles + L"(A;;0x1301bf;;;" + me + L")", false, false},
      {"write for a domain group", L"O:BA" + programFiles + L"(A;;FW;;;" + domainUsers + L")", false, false},
      {"append for Authenticated Users", L"O:BA" + programFiles + L"(A;;0x4;;;AU)", false, false},
      {"delete for Users", L"O:BA" + programFiles + L"(A;;SD;;;BU)", false, false},
      {"access list rights for INTERACTIVE", L"O:BA" + programFiles + L"(A;;WD;;;IU)", false, false},
      {"full control for Everyone, inherit-only", L"O:BA" + programFiles + L"(A;OICIIO;FA;;;WD)", false, true},
      {"no access list", L"O:BA", false, false},
      {"parent: folders may be created (C:\\)", L"O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x4;;;AU)(A;;0x1200a9;;;BU)", true, true},
      {"parent: delete-child for a domain group", L"O:SY" + programFiles + L"(A;;0x40;;;" + domainUsers + L")", true, false},
      {"parent: owned by the installing user", L"O:" + me + programFiles, true, false},
  };
  for (const auto& c : cases) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(c.sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
      check(c.what, false, "descriptor not made: " + std::to_string(GetLastError()));
      continue;
    }
    std::string why;
    const Error e = kiv::guard::win32::checkInstallDescriptor(sd, c.parent, "F", why);
    LocalFree(sd);
    check(c.what, (e == 0) == c.accepted && (c.accepted || (e == 5 && !why.empty())),
          std::to_string(e) + (why.empty() ? "" : " " + why));
  }
  return failures ? 1 : 0;
}

}  // namespace

// Every change notification the network watcher asks for registers and cancels cleanly.
int watch(Platform& platform) {
  const Error e = platform.interfaces->watchInterfaces([](std::uint64_t) {});
  check("interface and address change notifications registered", e == 0, std::to_string(e));
  const Error r = platform.interfaces->watchRoutes([](std::uint64_t) {});
  check("route change notifications registered", r == 0, std::to_string(r));
  platform.interfaces->unwatchRoutes();
  platform.interfaces->unwatchInterfaces();
  return failures ? 1 : 0;
}

// The status is "state N"; each request "bump" raises N and tells the subscribers.
int subscribe(Platform& platform) {
  Error e = 0;
  auto stop = platform.system->createStopEvent(e);
  if (!stop) return static_cast<int>(e);
  StatusSubscribers subscribers;
  std::atomic<int> state{0};
  Error served = 0;
  std::thread server([&] {
    served = runPipeServer(
        platform, *stop,
        [&](std::string_view msg, Deadline) -> std::string {
          if (msg == "status") return "state " + std::to_string(state.load());
          if (msg != "bump") return "?";
          ++state;
          subscribers.notify();
          return "bumped";
        },
        &subscribers);
  });
  const wchar_t* name = L"\\\\.\\pipe\\KivB2BGuard-v1";
  for (int i = 0; i < 50 && !WaitNamedPipeW(name, 100); ++i) Sleep(100);
  // A subscriber that never reads: its pushes pile up until one is not taken in time.
  HANDLE silent = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  check("a silent subscriber connects", silent != INVALID_HANDLE_VALUE, std::to_string(GetLastError()));
  const std::string line = stampDeadline(kSubscribeCommand, requestClockMs() + 5000);
  DWORD written = 0;
  DWORD mode = PIPE_READMODE_MESSAGE;
  SetNamedPipeHandleState(silent, &mode, nullptr, nullptr);
  WriteFile(silent, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);

  GuardSubscription watch;
  std::mutex mu;
  std::vector<std::string> got;
  std::atomic<Error> watched{0};
  std::thread listener([&] {
    watched = watch.run([&](std::string_view status) {
      std::lock_guard lk(mu);
      got.emplace_back(status);
    });
  });
  auto last = [&] {
    std::lock_guard lk(mu);
    return got.empty() ? std::string() : got.back();
  };
  auto waitFor = [&](const std::string& want) {
    for (int i = 0; i < 100 && last() != want; ++i) Sleep(50);
    return last() == want;
  };
  check("the status comes at once", waitFor("state 0"), last());
  bool answered = true;
  for (int i = 0; i < 40; ++i) {
    std::string reply;
    const Error r = requestGuard("bump", reply);
    answered = answered && r == 0 && reply == "bumped";
  }
  check("every request is answered beside a silent subscriber", answered);
  check("the last change is pushed", waitFor("state 40"), last());
  {
    std::lock_guard lk(mu);
    bool distinct = true;
    for (std::size_t i = 1; i < got.size(); ++i) distinct = distinct && got[i] != got[i - 1];
    check("a status is pushed only when it changed", distinct, std::to_string(got.size()) + " pushes");
  }
  stop->set();
  server.join();
  for (int i = 0; i < 100 && listener.joinable(); ++i) {
    // The stop closes the subscriber's instance: its read ends.
    if (watched != 0) break;
    Sleep(50);
  }
  watch.cancel();
  listener.join();
  check("the server's stop ends the subscription", watched != 0, std::to_string(watched.load()));
  check("the server ends without an error", served == 0, std::to_string(served));
  if (silent != INVALID_HANDLE_VALUE) CloseHandle(silent);
  return failures ? 1 : 0;
}

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "installacl") == 0) return installAcl();
  if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "acl") == 0)
    return setAcl(argv[2], argv[3], argc == 5 ? argv[4] : "");
  auto platform = createPlatform();
  if (argc == 2 && std::strcmp(argv[1], "watch") == 0) return watch(*platform);
  if (argc == 3 && std::strcmp(argv[1], "boottime") == 0) return bootTime(*platform, argv[2]);
  if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "paths") == 0)
    return paths(*platform, argv[2], argc == 4 ? argv[3] : "");
  if (argc == 2 && std::strcmp(argv[1], "serve") == 0) return serve(*platform);
  if (argc == 2 && std::strcmp(argv[1], "squatted") == 0) return squatted(*platform);
  if (argc == 2 && std::strcmp(argv[1], "subscribe") == 0) return subscribe(*platform);
  std::fprintf(stderr, "usage: kiv-guard-pipe-test serve|squatted|boottime MODE|paths FOLDER [LINKED]|acl PATH OWNER [WRITER]|installacl|watch|subscribe\n");
  return 2;
}
