// The pipe: an AF_UNIX SOCK_SEQPACKET socket in the state directory, mode 0600, owned by the one
// server holding pipe.lock; clients and the server must both be root (SO_PEERCRED).
#include "platform/posix/posix_common.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

namespace kiv::guard::posix {

namespace {

bool peerIsRoot(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == 0;
}

class SocketClient : public PipeClient {
 public:
  SocketClient(int fd, PosixStopEvent& stop) : fd_(fd), stop_(stop) {}
  ~SocketClient() override {
    close(0);
    if (wake_ >= 0) ::close(wake_);
  }

  bool read(std::string& message, std::size_t capacity, std::uint32_t ms) override {
    if (!waitFd(fd_, POLLIN, static_cast<int>(ms), stop_)) return false;
    message.resize(capacity);
    // MSG_TRUNC: the result is the message's full length, also when it did not fit.
    ssize_t n = ::recv(fd_, message.data(), capacity, MSG_TRUNC | MSG_DONTWAIT);
    if (n < 0 || static_cast<std::size_t>(n) > capacity) {
      message.clear();
      return false;
    }
    message.resize(static_cast<std::size_t>(n));
    return true;
  }
  bool write(std::string_view reply, std::uint32_t ms) override {
    if (!waitFd(fd_, POLLOUT, static_cast<int>(ms), stop_)) return false;
    return ::send(fd_, reply.data(), reply.size(), MSG_NOSIGNAL) >= 0;
  }
  // A closed socket still delivers what was sent: nothing to wait for.
  void close(std::uint32_t) override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Connections are not pooled here: the socket is the subscriber's alone.
  void holdLong() override {
    if (wake_ < 0) wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  bool rest() override {
    if (wake_ < 0 || fd_ < 0) return false;
    for (;;) {
      pollfd p[3] = {{fd_, POLLIN, 0}, {stop_.fd(), POLLIN, 0}, {wake_, POLLIN, 0}};
      const int r = ::poll(p, 3, -1);
      if (r < 0 && errno == EINTR) continue;
      // Anything from the client (a subscriber sends nothing after its request), its hang-up
      // or the stop end the subscription.
      if (r < 0 || p[0].revents || p[1].revents) return false;
      std::uint64_t count = 0;
      (void)!::read(wake_, &count, sizeof count);
      return true;
    }
  }
  void wake() override {
    std::uint64_t one = 1;
    if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
  }

 private:
  int fd_;
  int wake_ = -1;  // a subscriber's wake-up (eventfd)
  PosixStopEvent& stop_;
};

class SocketServer : public PipeServer {
 public:
  SocketServer(int listenFd, int lockFd, std::string sockPath, PosixStopEvent& stop)
      : listen_(listenFd), lock_(lockFd), sockPath_(std::move(sockPath)), stop_(stop) {}
  ~SocketServer() override {
    ::close(listen_);
    ::unlink(sockPath_.c_str());
    ::close(lock_);
  }

  Error accept(std::unique_ptr<PipeClient>& client) override {
    for (;;) {
      pollfd p[2] = {{listen_, POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || p[1].revents) return 0;
      int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Only the service's own account may talk to it; anyone else is closed unread.
      if (peerIsRoot(c)) {
        client = std::make_unique<SocketClient>(c, stop_);
        return 0;
      }
      ::close(c);
      if (stop_.isSet()) return 0;
    }
  }

 private:
  int listen_;
  int lock_;
  std::string sockPath_;
  PosixStopEvent& stop_;
};

class SocketTransport : public PipeTransport {
 public:
  Error listen(StopEvent& stopEvent, std::unique_ptr<PipeServer>& out) override {
    auto& stop = static_cast<PosixStopEvent&>(stopEvent);
    // One owner of the name at a time: the lock lives as long as the server.
    int lockFd = ::open(statePath(root_, "pipe.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lockFd < 0) return fromErrno(errno);
    if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
      ::close(lockFd);
      return err::kAccessDenied;
    }
    std::string sockPath = statePath(root_, "pipe");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (sockPath.size() >= sizeof addr.sun_path) {
      ::close(lockFd);
      return 206;  // ERROR_FILENAME_EXCED_RANGE
    }
    std::memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
    ::unlink(sockPath.c_str());
    int ls = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    mode_t old = ::umask(0177);
    int rc = ls < 0 ? -1 : ::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int bindErrno = errno;
    ::umask(old);
    if (rc != 0 || ::listen(ls, 16) != 0) {
      Error e = fromErrno(rc != 0 ? bindErrno : errno);
      if (ls >= 0) ::close(ls);
      ::close(lockFd);
      return e;
    }
    out = std::make_unique<SocketServer>(ls, lockFd, std::move(sockPath), stop);
    return 0;
  }

  // The peer of a connection to the socket; the holder reads nothing from it.
  std::string nameHolder() override {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sockPath = statePath(root_, "pipe");
    if (sockPath.size() >= sizeof addr.sun_path) return {};
    std::memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
    int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (s < 0) return {};
    ucred cred{};
    socklen_t len = sizeof cred;
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                    ::getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.pid > 0;
    ::close(s);
    if (!ok) return {};
    char image[4096];
    const std::string exe = "/proc/" + std::to_string(cred.pid) + "/exe";
    const ssize_t n = ::readlink(exe.c_str(), image, sizeof image - 1);
    return "process " + std::to_string(cred.pid) + (n > 0 ? " (" + std::string(image, static_cast<std::size_t>(n)) + ")" : "");
  }

 private:
  std::string root_ = stateRoot();
};

}  // namespace

std::unique_ptr<PipeTransport> createPipeTransport() { return std::make_unique<SocketTransport>(); }

}  // namespace kiv::guard::posix
