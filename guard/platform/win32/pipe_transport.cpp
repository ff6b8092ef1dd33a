// The named pipe: a pool of instances of \\.\pipe\KivB2BGuard-v1 for the server, and the
// relay's one request with its check of who serves the pipe.
#include "platform/win32/win32_common.h"

#include <sddl.h>

#include <array>
#include <vector>

namespace kiv::guard::win32 {

namespace {

constexpr wchar_t kPipeName[] = L"\\\\.\\pipe\\KivB2BGuard-v1";
constexpr std::size_t kPipeInstances = 4;

// Overlapped I/O that also ends on the stop event; false on time-out, stop or error.
bool finishIo(HANDLE h, OVERLAPPED& ov, BOOL started, HANDLE stop, DWORD ms, DWORD& bytes) {
  if (!started) {
    DWORD e = GetLastError();
    if (e != ERROR_IO_PENDING) return false;
    HANDLE waits[2] = {ov.hEvent, stop};
    DWORD r = WaitForMultipleObjects(2, waits, FALSE, ms);
    if (r != WAIT_OBJECT_0) {
      CancelIo(h);
      GetOverlappedResult(h, &ov, &bytes, TRUE);
      return false;
    }
  }
  return GetOverlappedResult(h, &ov, &bytes, FALSE) != FALSE;
}

struct PipeInstance {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  HANDLE event = nullptr;
  OVERLAPPED ov{};
  bool pending = false;    // a ConnectNamedPipe is outstanding on ov
  bool connected = false;  // a client connected before the wait began

  Error open(SECURITY_ATTRIBUTES& sa, bool first) {
    event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!event) return GetLastError();
    DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    pipe = CreateNamedPipeW(kPipeName, openMode,
                            PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                            static_cast<DWORD>(kPipeInstances), 4096, 4096, 0, &sa);
    if (pipe == INVALID_HANDLE_VALUE) {
      Error e = GetLastError();
      close();
      return e;
    }
    Error e = listen();
    if (e != 0) close();
    return e;
  }
  // Starts waiting for the next client; the event is set once one is connected.
  Error listen() {
    ov = OVERLAPPED{};
    ov.hEvent = event;
    ResetEvent(event);
    connected = false;
    if (ConnectNamedPipe(pipe, &ov)) {
      connected = true;
    } else {
      DWORD e = GetLastError();
      if (e == ERROR_IO_PENDING) {
        pending = true;
        return 0;
      }
      if (e != ERROR_PIPE_CONNECTED) return e;
      connected = true;
    }
    SetEvent(event);
    return 0;
  }
  void close() {
    if (pipe != INVALID_HANDLE_VALUE) {
      if (pending) {
        DWORD bytes = 0;
        CancelIoEx(pipe, &ov);
        GetOverlappedResult(pipe, &ov, &bytes, TRUE);
        pending = false;
      }
      CloseHandle(pipe);
      pipe = INVALID_HANDLE_VALUE;
    }
    if (event) CloseHandle(event);
    event = nullptr;
  }
};

// Waits for a free instance within the relay's 5-second budget. A name that vanished for a
// moment (2) or an instance another relay took first (231) is tried again.
Error openPipe(HANDLE& out) {
  const ULONGLONG start = GetTickCount64();
  Error last = ERROR_FILE_NOT_FOUND;
  for (;;) {
    const ULONGLONG spent = GetTickCount64() - start;
    if (spent >= 5000) return last;
    const DWORD left = static_cast<DWORD>(5000 - spent);
    if (WaitNamedPipeW(kPipeName, left)) {
      // Identification only: the server may learn who calls, never act as the caller.
      out = CreateFileW(kPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
      if (out != INVALID_HANDLE_VALUE) return 0;
    }
    last = GetLastError();
    if (last != ERROR_FILE_NOT_FOUND && last != ERROR_PIPE_BUSY) return last;
    if (last == ERROR_FILE_NOT_FOUND) Sleep(left < 20 ? left : 20);
  }
}

bool tokenIsSystemOrAdmin(HANDLE token);
bool pipeOwnerIsSystemOrAdmins(HANDLE pipe);

// The server end must belong to LocalSystem (the service's account) or an elevated
// administrator: the accounts the pipe's own access list admits. Anyone else who took the
// name while the service was down gets neither the request nor a say in the reply.
// First the server process's token; where that cannot be read, the pipe object's owner,
// which a process without those rights cannot set to either of them.
Error checkPipeServer(HANDLE pipe) {
  ULONG pid = 0;
  if (!GetNamedPipeServerProcessId(pipe, &pid)) return GetLastError();
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  HANDLE token = nullptr;
  if (process) {
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) token = nullptr;
    CloseHandle(process);
  }
  bool trusted;
  if (token) {
    trusted = tokenIsSystemOrAdmin(token);
    CloseHandle(token);
  } else {
    trusted = pipeOwnerIsSystemOrAdmins(pipe);
  }
  return trusted ? 0 : ERROR_ACCESS_DENIED;
}

struct WellKnownSids {
  BYTE system[SECURITY_MAX_SID_SIZE], admins[SECURITY_MAX_SID_SIZE];
  bool ok = false;
  WellKnownSids() {
    DWORD n1 = sizeof system, n2 = sizeof admins;
    ok = CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &n1) &&
         CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &n2);
  }
};

bool tokenIsSystemOrAdmin(HANDLE token) {
  WellKnownSids sids;
  if (!sids.ok) return false;
  auto query = [&](TOKEN_INFORMATION_CLASS cls, std::vector<BYTE>& out) {
    DWORD needed = 0;
    GetTokenInformation(token, cls, nullptr, 0, &needed);
    if (needed == 0 || needed > 65536) return false;
    out.resize(needed);
    return GetTokenInformation(token, cls, out.data(), needed, &needed) != FALSE;
  };
  std::vector<BYTE> data;
  if (!query(TokenUser, data)) return false;
  if (EqualSid(reinterpret_cast<TOKEN_USER*>(data.data())->User.Sid, sids.system)) return true;
  if (!query(TokenGroups, data)) return false;
  const auto* groups = reinterpret_cast<TOKEN_GROUPS*>(data.data());
  for (DWORD i = 0; i < groups->GroupCount; ++i) {
    const SID_AND_ATTRIBUTES& g = groups->Groups[i];
    // A filtered (not elevated) token carries the group for deny only.
    if ((g.Attributes & SE_GROUP_ENABLED) && !(g.Attributes & SE_GROUP_USE_FOR_DENY_ONLY) &&
        EqualSid(g.Sid, sids.admins))
      return true;
  }
  return false;
}

bool pipeOwnerIsSystemOrAdmins(HANDLE pipe) {
  WellKnownSids sids;
  if (!sids.ok) return false;
  DWORD needed = 0;
  GetKernelObjectSecurity(pipe, OWNER_SECURITY_INFORMATION, nullptr, 0, &needed);
  if (needed == 0 || needed > 65536) return false;
  std::vector<BYTE> sd(needed);
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (!GetKernelObjectSecurity(pipe, OWNER_SECURITY_INFORMATION, sd.data(), needed, &needed) ||
      !GetSecurityDescriptorOwner(sd.data(), &owner, &defaulted) || !owner)
    return false;
  return EqualSid(owner, sids.system) || EqualSid(owner, sids.admins);
}

class NamedPipeServer;

// A client connected to one instance of the pool.
class NamedPipeClient : public PipeClient {
 public:
  NamedPipeClient(NamedPipeServer& server, PipeInstance& in, HANDLE stop) : server_(server), in_(in), stop_(stop) {}
  ~NamedPipeClient() override { close(0); }

  bool read(std::string& message, std::size_t capacity, std::uint32_t ms) override {
    message.resize(capacity);
    DWORD bytes = 0;
    if (!io(false, message.data(), static_cast<DWORD>(capacity), ms, bytes)) {
      message.clear();
      return false;
    }
    message.resize(bytes);
    return true;
  }
  bool write(std::string_view reply, std::uint32_t ms) override {
    DWORD bytes = 0;
    replied_ = io(true, const_cast<char*>(reply.data()), static_cast<DWORD>(reply.size()), ms, bytes);
    return replied_;
  }
  void close(std::uint32_t ms) override;

 private:
  bool io(bool write, void* data, DWORD len, DWORD ms, DWORD& bytes) {
    in_.ov = OVERLAPPED{};
    in_.ov.hEvent = in_.event;
    ResetEvent(in_.event);
    BOOL started =
        write ? WriteFile(in_.pipe, data, len, nullptr, &in_.ov) : ReadFile(in_.pipe, data, len, nullptr, &in_.ov);
    return finishIo(in_.pipe, in_.ov, started, stop_, ms, bytes);
  }

  NamedPipeServer& server_;
  PipeInstance& in_;
  HANDLE stop_;
  bool replied_ = false;
  bool closed_ = false;
};

// A pool of instances that are never closed between clients: each one is disconnected and
// listens again, so the name never vanishes while the service runs and waiting relays never
// see 2. Clients are served one at a time.
class NamedPipeServer : public PipeServer {
 public:
  NamedPipeServer(EventLog& log, HANDLE stop, PSECURITY_DESCRIPTOR sd) : log_(log), stop_(stop), sd_(sd) {}
  ~NamedPipeServer() override {
    for (auto& in : pool_) in.close();
    LocalFree(sd_);
  }

  Error open() {
    SECURITY_ATTRIBUTES sa{sizeof sa, sd_, FALSE};
    for (std::size_t i = 0; i < pool_.size(); ++i) {
      // Only the very first instance claims the name: creation fails when anyone else holds it.
      Error e = pool_[i].open(sa, i == 0);
      if (e != 0 && i == 0) return e;
      if (e != 0) log_.reportError(e);  // fewer instances still serve
    }
    return 0;
  }

  Error accept(std::unique_ptr<PipeClient>& client) override {
    for (;;) {
      std::vector<HANDLE> waits{stop_};
      std::vector<PipeInstance*> live;
      for (auto& in : pool_) {
        if (in.pipe == INVALID_HANDLE_VALUE) continue;
        waits.push_back(in.event);
        live.push_back(&in);
      }
      if (live.empty()) return lastListenError_;
      DWORD r = WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, INFINITE);
      if (r == WAIT_OBJECT_0) return 0;
      if (r < WAIT_OBJECT_0 + 1 || r >= WAIT_OBJECT_0 + waits.size()) return GetLastError();
      PipeInstance& in = *live[r - WAIT_OBJECT_0 - 1];
      DWORD bytes = 0;
      bool connected = in.connected || GetOverlappedResult(in.pipe, &in.ov, &bytes, FALSE);
      in.pending = false;
      if (connected) {
        client = std::make_unique<NamedPipeClient>(*this, in, stop_);
        return 0;
      }
      if (WaitForSingleObject(stop_, 0) == WAIT_OBJECT_0) return 0;
      DisconnectNamedPipe(in.pipe);
      relisten(in);
    }
  }

  // After a served client: listen again, once more after a disconnect (a client that came and
  // went answers ERROR_NO_DATA), else give the instance up.
  void relisten(PipeInstance& in) {
    Error e = in.listen();
    if (e != 0) {
      DisconnectNamedPipe(in.pipe);
      e = in.listen();
    }
    if (e != 0) {
      log_.reportError(e);
      lastListenError_ = e;
      in.close();
    }
  }

 private:
  EventLog& log_;
  HANDLE stop_;
  PSECURITY_DESCRIPTOR sd_;
  std::array<PipeInstance, kPipeInstances> pool_;
  Error lastListenError_ = ERROR_GEN_FAILURE;
};

void NamedPipeClient::close(std::uint32_t ms) {
  if (closed_) return;
  closed_ = true;
  if (replied_) {
    // Disconnecting discards what the client has not read yet: wait (bounded) until it closes
    // its end, which ends this read with an error.
    char rest[1];
    DWORD bytes = 0;
    io(false, rest, sizeof rest, ms, bytes);
  }
  // A stopping server keeps the instance as it is; the pool closes it.
  if (WaitForSingleObject(stop_, 0) == WAIT_OBJECT_0) return;
  DisconnectNamedPipe(in_.pipe);
  server_.relisten(in_);
}

class NamedPipeTransport : public PipeTransport {
 public:
  explicit NamedPipeTransport(EventLog& log) : log_(log) {}

  Error listen(StopEvent& stopEvent, std::unique_ptr<PipeServer>& out) override {
    HANDLE stop = static_cast<Win32StopEvent&>(stopEvent).handle();
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;GA;;;SY)(A;;GA;;;BA)", SDDL_REVISION_1, &sd,
                                                              nullptr))
      return GetLastError();
    auto server = std::make_unique<NamedPipeServer>(log_, stop, sd);
    if (Error e = server->open()) return e;
    out = std::move(server);
    return 0;
  }

  Error transact(const std::string& request, std::string& reply) override {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    if (Error e = openPipe(pipe)) return e;
    Error result = checkPipeServer(pipe);
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (result == 0 && !SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr)) result = GetLastError();
    OVERLAPPED ov{};
    if (result == 0) {
      ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      if (!ov.hEvent) result = GetLastError();
    }
    char buf[4096];
    DWORD bytes = 0;
    if (result == 0) {
      BOOL done = TransactNamedPipe(pipe, const_cast<char*>(request.data()), static_cast<DWORD>(request.size()), buf,
                                    sizeof buf, nullptr, &ov);
      if (!done) {
        DWORD e = GetLastError();
        if (e != ERROR_IO_PENDING) {
          result = e;
        } else if (WaitForSingleObject(ov.hEvent, 5000) != WAIT_OBJECT_0) {
          CancelIo(pipe);
          GetOverlappedResult(pipe, &ov, &bytes, TRUE);
          result = ERROR_TIMEOUT;
        }
      }
      if (result == 0 && !GetOverlappedResult(pipe, &ov, &bytes, FALSE)) result = GetLastError();
      if (result == 0) reply.assign(buf, bytes);
    }
    if (ov.hEvent) CloseHandle(ov.hEvent);
    CloseHandle(pipe);
    return result;
  }

 private:
  EventLog& log_;
};

}  // namespace

std::unique_ptr<PipeTransport> createPipeTransport(EventLog& log) { return std::make_unique<NamedPipeTransport>(log); }

}  // namespace kiv::guard::win32
