// The named pipe's server end: a pool of instances of \\.\pipe\KivB2BGuard-v1. The relay's
// end is pipe_client.cpp (the request library).
#include "platform/win32/win32_common.h"

#include <sddl.h>

#include <array>
#include <mutex>
#include <vector>

namespace kiv::guard::win32 {

namespace {

constexpr wchar_t kPipeName[] = L"\\\\.\\pipe\\KivB2BGuard-v1";
constexpr std::size_t kPipeInstances = 4;
// Instances a subscriber holds for as long as it stays (as many as the request loop admits), on
// top of the pool: each one's place in the pool is taken by a fresh instance.
constexpr std::size_t kHeldInstances = 64;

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
                            static_cast<DWORD>(kPipeInstances + kHeldInstances), 4096, 4096, 0, &sa);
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

class NamedPipeServer;

// A client connected to one instance of the pool, served on a worker thread.
class NamedPipeClient : public PipeClient {
 public:
  NamedPipeClient(NamedPipeServer& server, PipeInstance& in, HANDLE stop) : server_(server), in_(&in), stop_(stop) {}
  ~NamedPipeClient() override {
    close(0);
    if (wake_) CloseHandle(wake_);
  }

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
  void holdLong() override;

  bool rest() override {
    if (!held_ || !wake_) return false;
    // A one-byte read, pending while the client is quiet: it ends when the client sends
    // anything or closes its end (a subscriber does neither while it listens).
    char one[1];
    in_->ov = OVERLAPPED{};
    in_->ov.hEvent = in_->event;
    ResetEvent(in_->event);
    if (ReadFile(in_->pipe, one, sizeof one, nullptr, &in_->ov) || GetLastError() != ERROR_IO_PENDING) return false;
    HANDLE waits[3] = {in_->event, stop_, wake_};
    const DWORD r = WaitForMultipleObjects(3, waits, FALSE, INFINITE);
    DWORD bytes = 0;
    if (r != WAIT_OBJECT_0) CancelIoEx(in_->pipe, &in_->ov);
    GetOverlappedResult(in_->pipe, &in_->ov, &bytes, TRUE);
    return r == WAIT_OBJECT_0 + 2;
  }
  void wake() override {
    if (wake_) SetEvent(wake_);
  }

 private:
  bool io(bool write, void* data, DWORD len, DWORD ms, DWORD& bytes) {
    in_->ov = OVERLAPPED{};
    in_->ov.hEvent = in_->event;
    ResetEvent(in_->event);
    BOOL started =
        write ? WriteFile(in_->pipe, data, len, nullptr, &in_->ov) : ReadFile(in_->pipe, data, len, nullptr, &in_->ov);
    return finishIo(in_->pipe, in_->ov, started, stop_, ms, bytes);
  }

  NamedPipeServer& server_;
  PipeInstance* in_;
  PipeInstance own_;       // a subscriber's instance, taken out of the pool
  HANDLE wake_ = nullptr;  // a subscriber's wake-up (auto-reset)
  HANDLE stop_;
  bool held_ = false;
  bool replied_ = false;
  bool closed_ = false;
};

// A pool of instances that are never closed between clients: each one is disconnected and
// listens again, so the name never vanishes while the service runs and waiting relays never
// see 2. Clients are served at once on worker threads; only the accepting thread (the
// service's, which lives as long as the server) starts a listen, because Windows cancels the
// pending I/O of a thread that ends.
class NamedPipeServer : public PipeServer {
 public:
  NamedPipeServer(EventLog& log, HANDLE stop, PSECURITY_DESCRIPTOR sd) : log_(log), stop_(stop), sd_(sd) {
    wake_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  }
  ~NamedPipeServer() override {
    for (auto& in : pool_) in.close();
    if (wake_) CloseHandle(wake_);
    LocalFree(sd_);
  }

  Error open() {
    if (!wake_) return GetLastError();
    SECURITY_ATTRIBUTES sa{sizeof sa, sd_, FALSE};
    for (std::size_t i = 0; i < pool_.size(); ++i) {
      // Only the very first instance claims the name: creation fails when anyone else holds it.
      Error e = pool_[i].open(sa, i == 0);
      if (e != 0 && i == 0) return e;
      if (e != 0) log_.reportError(e);  // fewer instances still serve
      slots_[i] = e == 0 ? Slot::Listening : Slot::Closed;
    }
    return 0;
  }

  Error accept(std::unique_ptr<PipeClient>& client) override {
    for (;;) {
      std::vector<HANDLE> waits{stop_, wake_};
      std::vector<std::size_t> live;
      bool busy = false;
      {
        std::lock_guard lk(mu_);
        for (std::size_t i = 0; i < pool_.size(); ++i) {
          if (slots_[i] == Slot::Returned) {
            DisconnectNamedPipe(pool_[i].pipe);
            relistenLocked(i);
          }
          if (slots_[i] == Slot::Replace) {
            SECURITY_ATTRIBUTES sa{sizeof sa, sd_, FALSE};
            const Error e = pool_[i].open(sa, false);
            if (e != 0) {
              // Fewer instances still serve; a later subscriber's end does not bring it back.
              log_.reportError(e);
              lastListenError_ = e;
            }
            slots_[i] = e == 0 ? Slot::Listening : Slot::Closed;
          }
          if (slots_[i] == Slot::Busy) busy = true;
          if (slots_[i] != Slot::Listening) continue;
          waits.push_back(pool_[i].event);
          live.push_back(i);
        }
      }
      if (live.empty() && !busy) return lastListenError_;
      DWORD r = WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, INFINITE);
      if (r == WAIT_OBJECT_0) return 0;
      if (r == WAIT_OBJECT_0 + 1) continue;  // an instance came back
      if (r < WAIT_OBJECT_0 + 2 || r >= WAIT_OBJECT_0 + waits.size()) return GetLastError();
      const std::size_t i = live[r - WAIT_OBJECT_0 - 2];
      PipeInstance& in = pool_[i];
      DWORD bytes = 0;
      bool connected = in.connected || GetOverlappedResult(in.pipe, &in.ov, &bytes, FALSE);
      in.pending = false;
      if (connected) {
        {
          std::lock_guard lk(mu_);
          slots_[i] = Slot::Busy;
        }
        client = std::make_unique<NamedPipeClient>(*this, in, stop_);
        return 0;
      }
      if (WaitForSingleObject(stop_, 0) == WAIT_OBJECT_0) return 0;
      std::lock_guard lk(mu_);
      DisconnectNamedPipe(in.pipe);
      relistenLocked(i);
    }
  }

  // A served client's instance goes back to the accepting thread, which listens on it again.
  void giveBack(PipeInstance& in) {
    std::lock_guard lk(mu_);
    for (std::size_t i = 0; i < pool_.size(); ++i)
      if (&pool_[i] == &in) slots_[i] = Slot::Returned;
    SetEvent(wake_);
  }
  // A subscriber keeps its instance: it leaves the pool, whose accepting thread puts a fresh
  // one in its place (only that thread starts a listen).
  void takeOut(PipeInstance& in, PipeInstance& to) {
    std::lock_guard lk(mu_);
    for (std::size_t i = 0; i < pool_.size(); ++i)
      if (&pool_[i] == &in) {
        to = in;
        in = PipeInstance{};
        slots_[i] = Slot::Replace;
      }
    SetEvent(wake_);
  }

 private:
  enum class Slot { Listening, Busy, Returned, Replace, Closed };

  // Listen again, once more after a disconnect (a client that came and went answers
  // ERROR_NO_DATA), else give the instance up.
  void relistenLocked(std::size_t i) {
    PipeInstance& in = pool_[i];
    Error e = in.listen();
    if (e != 0) {
      DisconnectNamedPipe(in.pipe);
      e = in.listen();
    }
    if (e != 0) {
      log_.reportError(e);
      lastListenError_ = e;
      in.close();
      slots_[i] = Slot::Closed;
      return;
    }
    slots_[i] = Slot::Listening;
  }

  EventLog& log_;
  HANDLE stop_;
  HANDLE wake_ = nullptr;
  PSECURITY_DESCRIPTOR sd_;
  std::mutex mu_;
  std::array<PipeInstance, kPipeInstances> pool_;
  std::array<Slot, kPipeInstances> slots_{};
  Error lastListenError_ = ERROR_GEN_FAILURE;
};

void NamedPipeClient::holdLong() {
  if (held_) return;
  held_ = true;
  wake_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  server_.takeOut(*in_, own_);
  in_ = &own_;
}

void NamedPipeClient::close(std::uint32_t ms) {
  if (closed_) return;
  closed_ = true;
  if (held_) {
    // Its own instance: nothing is owed to the client, and the pool does not take it back.
    DisconnectNamedPipe(own_.pipe);
    own_.close();
    return;
  }
  if (replied_) {
    // Disconnecting discards what the client has not read yet: wait (bounded) until it closes
    // its end, which ends this read with an error.
    char rest[1];
    DWORD bytes = 0;
    io(false, rest, sizeof rest, ms, bytes);
  }
  // A stopping server keeps the instance as it is; the pool closes it.
  if (WaitForSingleObject(stop_, 0) == WAIT_OBJECT_0) return;
  server_.giveBack(*in_);
}

// A client handle to whoever serves the name now, or INVALID_HANDLE_VALUE. Anonymous: the
// holder can neither act as the service nor learn who it is.
HANDLE openAsAnonymousClient() {
  return CreateFileW(kPipeName, FILE_READ_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                     SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS, nullptr);
}

class NamedPipeTransport : public PipeTransport {
 public:
  explicit NamedPipeTransport(EventLog& log) : log_(log) {}

  Error listen(StopEvent& stopEvent, std::unique_ptr<PipeServer>& out) override {
    HANDLE stop = static_cast<Win32StopEvent&>(stopEvent).handle();
    // A name that answers, or whose every instance is busy, is held by someone: refused as the
    // first-instance claim below refuses it (which wine does not enforce).
    // The holder is told from this connection: a squatter's one instance stays taken after it.
    holder_.clear();
    HANDLE probe = openAsAnonymousClient();
    if (probe != INVALID_HANDLE_VALUE) {
      holder_ = serverOf(probe);
      CloseHandle(probe);
      return ERROR_ACCESS_DENIED;
    }
    if (GetLastError() == ERROR_PIPE_BUSY) return ERROR_PIPE_BUSY;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;GA;;;SY)(A;;GA;;;BA)", SDDL_REVISION_1, &sd,
                                                              nullptr))
      return GetLastError();
    auto server = std::make_unique<NamedPipeServer>(log_, stop, sd);
    if (Error e = server->open()) return e;
    out = std::move(server);
    return 0;
  }

  std::string nameHolder() override {
    if (!holder_.empty()) return holder_;
    HANDLE pipe = openAsAnonymousClient();
    if (pipe == INVALID_HANDLE_VALUE) return {};
    std::string out = serverOf(pipe);
    CloseHandle(pipe);
    return out;
  }

 private:
  static std::string serverOf(HANDLE pipe) {
    ULONG pid = 0;
    if (!GetNamedPipeServerProcessId(pipe, &pid)) return {};
    std::string out = "process " + std::to_string(pid);
    if (HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)) {
      std::vector<wchar_t> image(32768);
      DWORD n = static_cast<DWORD>(image.size());
      if (QueryFullProcessImageNameW(process, 0, image.data(), &n)) out += " (" + narrow(image.data(), static_cast<int>(n)) + ")";
      CloseHandle(process);
    }
    return out;
  }

  EventLog& log_;
  std::string holder_;
};

}  // namespace

std::unique_ptr<PipeTransport> createPipeTransport(EventLog& log) { return std::make_unique<NamedPipeTransport>(log); }

}  // namespace kiv::guard::win32
