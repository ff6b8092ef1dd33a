// Paths, the tick clock and the stop event (an eventfd).
#include "platform/posix/posix_common.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <time.h>

#include <string_view>

namespace kiv::guard::posix {

namespace {

class PosixSystem : public System {
 public:
  // Backslash is an ordinary file-name character here: nothing is folded.
  PathRules pathRules() const override { return kPosixPathRules; }
  bool pathsEqualIgnoringCase(std::string_view a, std::string_view b) const override {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
      if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
  }
  Error modulePath(std::string& out) override {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return fromErrno(errno);
    out.assign(buf, static_cast<std::size_t>(n));
    return 0;
  }
  Error finalPath(std::string_view path, std::string& out) override {
    int fd = ::open(std::string(path).c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return fromErrno(errno);
    char buf[4096];
    ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
    Error e = n <= 0 ? fromErrno(errno) : 0;
    ::close(fd);
    if (e != 0) return e;
    out.assign(buf, static_cast<std::size_t>(n));
    return 0;
  }
  // The folder, the executables in it and every parent folder must belong to root and be
  // writable by nobody else; a sticky parent (such as /tmp) is fine, since there nobody can rename
  // or remove what root owns.
  Error checkInstallFolder(std::string_view modulePath, std::string& why) override {
    const std::string module(modulePath);
    const auto cut = module.rfind('/');
    if (cut == std::string::npos) return err::kInvalidParameter;
    std::string folder = cut == 0 ? "/" : module.substr(0, cut);
    auto unsafe = [&](const std::string& path, bool parent) -> Error {
      struct stat st{};
      if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : fromErrno(errno);
      if (st.st_uid != 0) {
        why = path + " belongs to user " + std::to_string(st.st_uid) + ", not root";
        return err::kAccessDenied;
      }
      if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !(parent && (st.st_mode & S_ISVTX))) {
        why = path + ((st.st_mode & S_IWOTH) ? " is writable by every user" : " is writable by its group");
        return err::kAccessDenied;
      }
      return 0;
    };
    for (const std::string& path : {folder, module, folder + "/sing-box", folder + "/xray"})
      if (Error e = unsafe(path, false)) return e;
    while (folder != "/") {
      const auto up = folder.rfind('/');
      folder = up == 0 ? "/" : folder.substr(0, up);
      if (Error e = unsafe(folder, true)) return e;
    }
    return 0;
  }
  std::uint64_t tickCount() override {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
  }
  std::unique_ptr<StopEvent> createStopEvent(Error& error) override {
    int fd = ::eventfd(0, EFD_CLOEXEC);
    if (fd < 0) {
      error = fromErrno(errno);
      return nullptr;
    }
    return std::make_unique<PosixStopEvent>(fd);
  }
};

}  // namespace

std::unique_ptr<System> createSystem() { return std::make_unique<PosixSystem>(); }

}  // namespace kiv::guard::posix
