// Processes: handles are pidfds; the image is the real path of /proc/<pid>/exe.
#include "platform/posix/posix_common.h"

#include <sys/syscall.h>

#include <map>
#include <mutex>

namespace kiv::guard::posix {

namespace {

class PosixProcesses : public Processes {
 public:
  ~PosixProcesses() override {
    std::lock_guard lk(mu_);
    for (auto& [id, p] : processes_) ::close(p.pidfd);
  }

  Error open(std::uint32_t pid, ProcessHandle& out) override {
    if (pid == 0 || pid > 0x3fffffff) return err::kInvalidParameter;
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd < 0) return fromErrno(errno);
    std::lock_guard lk(mu_);
    ProcessHandle id = ++nextId_;
    processes_[id] = {pid, fd};
    out = id;
    return 0;
  }
  Error image(ProcessHandle h, std::string& out) override {
    Proc p;
    {
      std::lock_guard lk(mu_);
      auto it = processes_.find(h);
      if (it == processes_.end()) return 6;
      p = it->second;
    }
    char buf[4096];
    ssize_t n = ::readlink(("/proc/" + std::to_string(p.pid) + "/exe").c_str(), buf, sizeof buf - 1);
    if (n <= 0) return fromErrno(errno);
    if (!pidfdRunning(p.pidfd)) return err::kInvalidParameter;  // the pid now names another process
    out.assign(buf, static_cast<std::size_t>(n));
    return 0;
  }
  bool running(ProcessHandle h) override {
    std::lock_guard lk(mu_);
    auto it = processes_.find(h);
    return it != processes_.end() && pidfdRunning(it->second.pidfd);
  }
  void close(ProcessHandle h) override {
    if (h == 0) return;
    std::lock_guard lk(mu_);
    auto it = processes_.find(h);
    if (it == processes_.end()) return;
    ::close(it->second.pidfd);
    processes_.erase(it);
  }

 private:
  struct Proc {
    std::uint32_t pid = 0;
    int pidfd = -1;
  };

  static bool pidfdRunning(int pidfd) {
    pollfd p{pidfd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  std::mutex mu_;
  std::uintptr_t nextId_ = 0;
  std::map<ProcessHandle, Proc> processes_;
};

}  // namespace

std::unique_ptr<Processes> createProcesses() { return std::make_unique<PosixProcesses>(); }

}  // namespace kiv::guard::posix
