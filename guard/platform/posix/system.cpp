// Paths, the tick clock and the stop event (an eventfd).
#include "platform/posix/posix_common.h"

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
