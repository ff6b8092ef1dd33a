// Engine stand-in for the leak suite, installed set-group-ID as "sing-box" beside the guard so
// that it runs under the engine's group. "run" waits to be attached; "tcp"/"udp" ADDR PORT sends
// one message and exits 0 only when it comes back (within 500 ms).
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

bool echo(bool tcp, const char* host, const char* port) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = tcp ? SOCK_STREAM : SOCK_DGRAM;
  addrinfo* ai = nullptr;
  if (::getaddrinfo(host, port, &hints, &ai) != 0) return false;
  int s = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK, 0);
  bool ok = false;
  if (s >= 0) {
    int rc = ::connect(s, ai->ai_addr, ai->ai_addrlen);
    pollfd p{s, POLLOUT, 0};
    if (rc == 0 || (errno == EINPROGRESS && ::poll(&p, 1, 500) == 1)) {
      int soErr = 0;
      socklen_t len = sizeof soErr;
      ::getsockopt(s, SOL_SOCKET, SO_ERROR, &soErr, &len);
      const char msg[] = "kiv-leak";
      if (soErr == 0 && ::send(s, msg, sizeof msg, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof msg)) {
        pollfd in{s, POLLIN, 0};
        char buf[64] = {};
        ok = ::poll(&in, 1, 500) == 1 && ::recv(s, buf, sizeof buf, 0) == static_cast<ssize_t>(sizeof msg) &&
             std::memcmp(buf, msg, sizeof msg) == 0;
      }
    }
    ::close(s);
  }
  ::freeaddrinfo(ai);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "run" && argc == 2) {
    for (;;) ::pause();
  }
  if ((mode == "tcp" || mode == "udp") && argc == 4) return echo(mode == "tcp", argv[2], argv[3]) ? 0 : 1;
  return 2;
}
