// The client end of the stand-in's pipe: the AF_UNIX SOCK_SEQPACKET socket in the state
// directory, whose server must be root (SO_PEERCRED). Needs nothing else of the stand-in, so
// the client links it alone.
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "protocol/pipe_client.h"

namespace kiv::guard {

namespace {

// Connects to the guard's Unix socket, makes sure that root serves it, and then either trades one
// request for one reply or keeps the connection open and passes on each message. Both ways run
// connectChecked first, then compose, then send, so nothing is written to a peer that failed the
// check. System errors are returned as the Windows numbers that callers on both platforms compare
// with. A watch also owns an eventfd, which cancel() signals and which run() and pause() poll.
Error errnoCode(int e) {
  switch (e) {
    case ENOENT:
    case ECONNREFUSED: return err::kFileNotFound;
    case EACCES:
    case EPERM: return err::kAccessDenied;
    case ETIMEDOUT: return err::kTimeout;
    case EPIPE:
    case ECONNRESET: return 109;  // ERROR_BROKEN_PIPE
    default: return err::kGenFailure;
  }
}

std::uint64_t monotonicMs() { return requestClockMs(); }

}  // namespace

std::uint64_t requestClockMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // Whole milliseconds, rounded down: 12 s and 345678901 ns give 12345.
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
}

namespace {

// A connected socket whose server is the service's account, or the error.
Error connectChecked(int& out, std::uint32_t waitMs) {
  const char* env = std::getenv("KIV_GUARD_ROOT");
  const std::string sockPath = std::string(env && *env ? env : "/run/kiv-guard") + "/pipe";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its terminating zero, which the copy below includes.
  if (sockPath.size() >= sizeof addr.sun_path) return err::kFileNotFound;
  std::memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
  // SOCK_SEQPACKET keeps message boundaries, so one recv yields one whole message and no length
  // prefix is needed. Being non-blocking, connect returns at once when the queue is full, which
  // leaves the waiting to the loop below.
  int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return errnoCode(errno);
  const std::uint64_t start = monotonicMs();
  for (;;) {
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    int e = errno;
    if (e == ENOENT || e == ECONNREFUSED) {
      ::close(s);
      return err::kFileNotFound;
    }
    if (e != EAGAIN && e != EINPROGRESS) {
      ::close(s);
      return errnoCode(e);
    }
    // Tested after the attempt, so a waitMs of 0 still tries once.
    if (monotonicMs() - start >= waitMs) {
      ::close(s);
      return 121;  // ERROR_SEM_TIMEOUT: the pipe stayed busy
    }
    ::usleep(5000);
  }
  // Only the service's account (root) may answer: whoever else holds the name would
  // otherwise read the request, its health token included, and fake the reply.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != 0) {
    ::close(s);
    return err::kAccessDenied;
  }
  out = s;
  return 0;
}

}  // namespace

Error pipeTransact(const std::function<std::string()>& compose, std::string& reply, std::uint32_t waitMs,
                   std::uint32_t transactMs) {
  int s = -1;
  if (Error e = connectChecked(s, waitMs)) return e;
  Error result = 0;
  // Composed only now because requestGuard's stamp reads the clock inside compose; time spent
  // waiting for a connection must not use up the deadline.
  const std::string request = compose();
  if (::send(s, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
    result = errnoCode(errno);
  } else {
    const std::uint64_t sent = monotonicMs();
    pollfd p{s, POLLIN, 0};
    int r;
    for (;;) {
      const std::uint64_t spent = monotonicMs() - sent;
      // The remaining time is worked out anew after each interrupting signal, so signals cannot
      // stretch the wait: with a limit of 5000 and 1200 spent, poll gets 3800. Testing spent first
      // keeps the unsigned subtraction from wrapping.
      r = spent >= transactMs ? 0 : ::poll(&p, 1, static_cast<int>(transactMs - spent));
      if (r >= 0 || errno != EINTR) break;
    }
    if (r <= 0) {
      result = err::kTimeout;
    } else {
      char buf[4096];
      ssize_t n = ::recv(s, buf, sizeof buf, MSG_DONTWAIT);
      // Zero bytes mean that the server closed the connection without a reply.
      if (n <= 0) result = n == 0 ? 109 /* ERROR_BROKEN_PIPE */ : errnoCode(errno);
      else reply.assign(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(s);
  return result;
}

struct PipeWatch::Impl {
  // Nothing reads this counter back, so once cancel() has written to it, it stays readable and
  // ends later runs and pauses as well.
  int cancel = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~Impl() {
    if (cancel >= 0) ::close(cancel);
  }
  bool cancelled() {
    pollfd p{cancel, POLLIN, 0};
    // A zero time-out makes this a mere look that neither waits nor clears the signal.
    return ::poll(&p, 1, 0) > 0;
  }
};

PipeWatch::PipeWatch() : impl_(std::make_unique<Impl>()) {}
PipeWatch::~PipeWatch() = default;

void PipeWatch::cancel() {
  std::uint64_t one = 1;
  (void)!::write(impl_->cancel, &one, sizeof one);
}

bool PipeWatch::pause(std::uint32_t ms) {
  pollfd p{impl_->cancel, POLLIN, 0};
  int r;
  // A signal restarts the wait with the full ms, so a pause may last longer than asked.
  do r = ::poll(&p, 1, static_cast<int>(ms));
  while (r < 0 && errno == EINTR);
  return r > 0;
}

Error PipeWatch::run(const std::function<std::string()>& compose,
                     const std::function<void(std::string_view)>& onMessage, std::uint32_t waitMs) {
  if (impl_->cancelled()) return 0;
  int s = -1;
  if (Error e = connectChecked(s, waitMs)) return e;
  const std::string request = compose();
  Error result = 0;
  if (::send(s, request.data(), request.size(), MSG_NOSIGNAL) < 0) result = errnoCode(errno);
  // One byte more than the longest message allowed, 4096.
  char buf[4097];
  while (result == 0) {
    pollfd p[2] = {{s, POLLIN, 0}, {impl_->cancel, POLLIN, 0}};
    // No time-out: a subscription may stay silent for as long as nothing changes, and cancel()
    // wakes the poll through the second descriptor.
    const int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      result = errnoCode(errno);
      break;
    }
    // Looked at before the socket, so after a cancel no further message reaches onMessage, even
    // one already waiting. result is still 0 here.
    if (p[1].revents) break;
    // MSG_TRUNC makes recv return the message's real length even when it exceeds the buffer, so an
    // over-long message is refused below instead of being passed on cut short.
    const ssize_t n = ::recv(s, buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) result = n == 0 ? 109 /* ERROR_BROKEN_PIPE */ : errnoCode(errno);
    else if (static_cast<std::size_t>(n) > sizeof buf - 1) result = err::kInvalidData;
    else onMessage(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  ::close(s);
  return result;
}

}  // namespace kiv::guard
