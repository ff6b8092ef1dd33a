// The event log: one line per entry in events.log, the code, a tab, the insertion string.
#include "platform/posix/posix_common.h"

#include <fcntl.h>

namespace kiv::guard::posix {

namespace {

class PosixEventLog : public EventLog {
 public:
  void reportError(Error code, const std::string& detail) override {
    std::string line = std::to_string(code) + "\tKiv B2B protection error " + std::to_string(code) +
                       (detail.empty() ? "" : ": " + detail) + "\n";
    int fd = ::open(statePath(root_, "events.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
  }

 private:
  std::string root_ = stateRoot();
};

}  // namespace

std::unique_ptr<EventLog> createEventLog() { return std::make_unique<PosixEventLog>(); }

}  // namespace kiv::guard::posix
