// The client end of \\.\pipe\KivB2BGuard-v1: wait for a free instance, check who serves it,
// one transaction. Needs nothing else of the guard, so the client links it alone.
#include <winsock2.h>
#include <windows.h>

#include <vector>

#include "protocol/pipe_client.h"

namespace kiv::guard {

namespace {

constexpr wchar_t kPipeName[] = L"\\\\.\\pipe\\KivB2BGuard-v1";

// Waits for a free instance within the request's budget. A name that vanished for a
// moment (2) or an instance another relay took first (231) is tried again.
Error openPipe(HANDLE& out, DWORD waitMs) {
  const ULONGLONG start = GetTickCount64();
  Error last = ERROR_FILE_NOT_FOUND;
  for (;;) {
    const ULONGLONG spent = GetTickCount64() - start;
    if (spent >= waitMs) return last;
    const DWORD left = static_cast<DWORD>(waitMs - spent);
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

}  // namespace

std::uint64_t requestClockMs() { return GetTickCount64(); }

Error pipeTransact(const std::function<std::string()>& compose, std::string& reply, std::uint32_t waitMs,
                   std::uint32_t transactMs) {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  if (Error e = openPipe(pipe, waitMs)) return e;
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
    const std::string request = compose();
    BOOL done = TransactNamedPipe(pipe, const_cast<char*>(request.data()), static_cast<DWORD>(request.size()), buf,
                                  sizeof buf, nullptr, &ov);
    if (!done) {
      DWORD e = GetLastError();
      if (e != ERROR_IO_PENDING) {
        result = e;
      } else if (WaitForSingleObject(ov.hEvent, transactMs) != WAIT_OBJECT_0) {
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

struct PipeWatch::Impl {
  HANDLE cancel = CreateEventW(nullptr, TRUE, FALSE, nullptr);  // manual reset: stays cancelled
  ~Impl() {
    if (cancel) CloseHandle(cancel);
  }
};

PipeWatch::PipeWatch() : impl_(std::make_unique<Impl>()) {}
PipeWatch::~PipeWatch() = default;

void PipeWatch::cancel() {
  if (impl_->cancel) SetEvent(impl_->cancel);
}

bool PipeWatch::pause(std::uint32_t ms) {
  return !impl_->cancel || WaitForSingleObject(impl_->cancel, ms) == WAIT_OBJECT_0;
}

Error PipeWatch::run(const std::function<std::string()>& compose,
                     const std::function<void(std::string_view)>& onMessage, std::uint32_t waitMs) {
  if (!impl_->cancel) return ERROR_INVALID_HANDLE;
  if (WaitForSingleObject(impl_->cancel, 0) == WAIT_OBJECT_0) return 0;
  HANDLE pipe = INVALID_HANDLE_VALUE;
  if (Error e = openPipe(pipe, waitMs)) return e;
  Error result = checkPipeServer(pipe);
  DWORD mode = PIPE_READMODE_MESSAGE;
  if (result == 0 && !SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr)) result = GetLastError();
  OVERLAPPED ov{};
  if (result == 0) {
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!ov.hEvent) result = GetLastError();
  }
  // Every wait also ends on the cancel event; an I/O left pending is cancelled and waited for.
  auto finish = [&](BOOL started, DWORD& bytes) -> Error {
    if (!started) {
      const DWORD e = GetLastError();
      if (e != ERROR_IO_PENDING) return e;
      HANDLE waits[2] = {ov.hEvent, impl_->cancel};
      if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
        CancelIoEx(pipe, &ov);
        GetOverlappedResult(pipe, &ov, &bytes, TRUE);
        return ERROR_CANCELLED;
      }
    }
    return GetOverlappedResult(pipe, &ov, &bytes, FALSE) ? 0 : GetLastError();
  };
  if (result == 0) {
    const std::string request = compose();
    DWORD bytes = 0;
    ResetEvent(ov.hEvent);
    result = finish(WriteFile(pipe, request.data(), static_cast<DWORD>(request.size()), nullptr, &ov), bytes);
  }
  std::vector<char> buf(4096);
  while (result == 0) {
    DWORD bytes = 0;
    ov.Internal = ov.InternalHigh = 0;
    ov.Offset = ov.OffsetHigh = 0;
    ResetEvent(ov.hEvent);
    result = finish(ReadFile(pipe, buf.data(), static_cast<DWORD>(buf.size()), nullptr, &ov), bytes);
    if (result == 0) onMessage(std::string_view(buf.data(), bytes));
  }
  if (result == ERROR_CANCELLED) result = 0;
  else if (result == ERROR_MORE_DATA) result = ERROR_INVALID_DATA;
  if (ov.hEvent) CloseHandle(ov.hEvent);
  CloseHandle(pipe);
  return result;
}

}  // namespace kiv::guard
