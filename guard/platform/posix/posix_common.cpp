#include "platform/posix/posix_common.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace kiv::guard::posix {

Error fromErrno(int e) {
  switch (e) {
    case 0: return 0;
    case ENOENT: return err::kFileNotFound;
    case EACCES:
    case EPERM: return err::kAccessDenied;
    case ESRCH: return err::kInvalidParameter;
    case ENOMEM: return 8;
    case ETIMEDOUT: return err::kTimeout;
    default: return 31;  // ERROR_GEN_FAILURE
  }
}

std::string stateRoot() {
  const char* env = std::getenv("KIV_GUARD_ROOT");
  return env && *env ? env : "/run/kiv-guard";
}

bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

std::string stateRootProblem(const std::string& root) {
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST)
    return "cannot create its state folder " + root + ": " + std::strerror(errno);
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return "cannot read its state folder " + root + ": " + std::strerror(errno);
  if (S_ISLNK(st.st_mode)) return "its state folder " + root + " is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "its state folder " + root + " is not a folder";
  // Its modes are left to the tests: they open it to everyone to stand for the shared pipe
  // namespace of Windows, and the files in it are opened without following links.
  return {};
}

bool writeFileAtomic(const std::string& path, const std::string& data) {
  std::string tmp = path + ".tmp." + std::to_string(getpid()) + "." +
                    std::to_string(static_cast<unsigned long>(std::hash<std::thread::id>{}(std::this_thread::get_id())));
  // A new file of our own: a link or a stale file at the temporary name is removed (the link
  // itself, never its target) and the name taken again, never written through.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST && ::unlink(tmp.c_str()) == 0)
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool pidAlive(long pid) {
  if (pid <= 0) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  std::string stat;
  if (!readFile("/proc/" + std::to_string(pid) + "/stat", stat)) return false;
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  char st = stat[close + 2];
  return st != 'Z' && st != 'X';
}

bool loadJsonObject(const std::string& path, json& out) {
  std::string text;
  if (!readFile(path, text)) return false;
  out = json::parse(text, nullptr, false);
  return !out.is_discarded() && out.is_object();
}

FileLock::FileLock(const std::string& path, int op) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ >= 0 && ::flock(fd_, op) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool waitFd(int fd, short events, int ms, PosixStopEvent& stop) {
  pollfd p[2] = {{fd, events, 0}, {stop.fd(), POLLIN, 0}};
  int r;
  do r = ::poll(p, 2, ms);
  while (r < 0 && errno == EINTR);
  return r > 0 && !p[1].revents && (p[0].revents & events);
}

}  // namespace kiv::guard::posix
