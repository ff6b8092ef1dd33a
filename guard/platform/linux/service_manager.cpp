// The service under systemd when systemd runs: the guard's unit and the boot unit that loads
// the persistent filters before the network comes up. Without systemd (containers, CI) the
// service runs detached, as the stand-in's does. Either way the running service reports its
// state in /run/kiv-guard and takes stop controls as signals (the stand-in's dispatcher).
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>

#include "platform/linux/linux_common.h"
#include "platform/posix/posix_common.h"

extern char** environ;

namespace kiv::guard::lnx {

namespace {

constexpr const char* kUnitDir = "/etc/systemd/system";
constexpr const char* kUnit = "kivb2b-guard.service";
constexpr const char* kBootUnit = "kivb2b-guard-boot.service";

// The Debian package's units: in force when no unit of `--install` overrides them.
constexpr const char* kPackagedUnitDir = "/lib/systemd/system";

std::string unitPath(const char* name) { return std::string(kUnitDir) + "/" + name; }
bool packagedUnit() { return ::access((std::string(kPackagedUnitDir) + "/" + kUnit).c_str(), F_OK) == 0; }

const char* firstExisting(std::initializer_list<const char*> paths) {
  for (const char* p : paths)
    if (::access(p, X_OK) == 0) return p;
  return nullptr;
}

// Runs a program to its end; its exit status, or -1.
int run(const char* path, std::vector<std::string> args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path));
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (::posix_spawn(&pid, path, nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class LinuxServiceManager : public ServiceManager {
 public:
  explicit LinuxServiceManager(std::unique_ptr<ServiceManager> detached) : detached_(std::move(detached)) {
    struct stat st{};
    // sd_booted(): systemd runs when this directory exists.
    if (::stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode))
      systemctl_ = firstExisting({"/usr/bin/systemctl", "/bin/systemctl"});
    nft_ = firstExisting({"/usr/sbin/nft", "/sbin/nft"});
  }

  Error scmOpen() override { return detached_->scmOpen(); }
  void scmClose() override { detached_->scmClose(); }

  Error serviceOpen(bool& exists) override {
    if (!systemctl_) return detached_->serviceOpen(exists);
    exists = ::access(unitPath(kUnit).c_str(), F_OK) == 0 || packagedUnit();
    return 0;
  }
  Error serviceCreate(const ServiceConfig& cfg) override {
    if (!systemctl_) return detached_->serviceCreate(cfg);
    if (::access(unitPath(kUnit).c_str(), F_OK) == 0 || packagedUnit()) return 1073;  // ERROR_SERVICE_EXISTS
    return writeUnits(cfg);
  }
  Error serviceUpdate(const ServiceConfig& cfg) override {
    if (!systemctl_) return detached_->serviceUpdate(cfg);
    if (::access(unitPath(kUnit).c_str(), F_OK) != 0) return packagedUnit() ? 0 : err::kServiceDoesNotExist;
    return writeUnits(cfg);
  }
  // Restart=on-failure in the unit is the failure action.
  Error serviceSetFailureActions() override { return systemctl_ ? 0 : detached_->serviceSetFailureActions(); }

  Error serviceStart() override {
    if (!systemctl_) return detached_->serviceStart();
    ServiceStatus st;
    detached_->serviceQuery(st);
    if (st.state != ServiceState::Stopped) return err::kServiceAlreadyRunning;
    return systemctl({"start", "--no-block", kUnit});
  }
  Error serviceQuery(ServiceStatus& out) override {
    if (Error e = detached_->serviceQuery(out)) return e;
    // Between systemd starting the process and its first report the file still tells of the
    // previous run.
    if (systemctl_ && out.state == ServiceState::Stopped && run(systemctl_, {"is-active", "--quiet", kUnit}) == 0)
      out = {ServiceState::StartPending, 0};
    return 0;
  }
  Error serviceStop() override {
    if (!systemctl_) return detached_->serviceStop();
    ServiceStatus st;
    detached_->serviceQuery(st);
    if (st.state == ServiceState::Stopped) return err::kServiceNotActive;
    return systemctl({"stop", "--no-block", kUnit});
  }
  Error serviceDelete() override {
    if (!systemctl_) return detached_->serviceDelete();
    systemctl({"disable", kUnit, kBootUnit});
    Error e = 0;
    for (const char* u : {kUnit, kBootUnit})
      if (::unlink(unitPath(u).c_str()) != 0 && errno != ENOENT) e = posix::fromErrno(errno);
    ::unlink(kBootFile);
    systemctl({"daemon-reload"});
    return e;
  }

  Error serviceDispatch(ServiceMain main) override { return detached_->serviceDispatch(std::move(main)); }
  Error serviceRegisterHandler(ControlHandler handler) override {
    return detached_->serviceRegisterHandler(std::move(handler));
  }
  void serviceReportStatus(ServiceState state, bool acceptStop, Error exitCode, std::uint32_t waitHintMs) override {
    detached_->serviceReportStatus(state, acceptStop, exitCode, waitHintMs);
  }

 private:
  Error systemctl(std::vector<std::string> args) {
    return run(systemctl_, std::move(args)) == 0 ? 0 : err::kGenFailure;
  }

  Error writeUnits(const ServiceConfig& cfg) {
    const std::string nft = nft_ ? nft_ : "/usr/sbin/nft";
    const std::string t = std::string("inet ") + kTable;
    // The distribution's nftables.service flushes the whole ruleset: ours loads after it.
    std::string boot =
        "[Unit]\n"
        "Description=Kiv B2B Internet Protection (boot-time filters)\n"
        "DefaultDependencies=no\n"
        "After=local-fs.target nftables.service\n"
        "Before=network-pre.target shutdown.target\n"
        "Wants=network-pre.target\n"
        "Conflicts=shutdown.target\n"
        "ConditionPathExists=" + std::string(kBootFile) + "\n"
        "\n[Service]\n"
        "Type=oneshot\n"
        "RemainAfterExit=yes\n"
        "ExecStart=" + nft + " -f " + kBootFile + "\n"
        "\n[Install]\n"
        "WantedBy=sysinit.target\n";
    // Dynamic filters end with the service however it ends (the reaper child does the same
    // when the unit's processes are not all killed at once).
    std::string svc =
        "[Unit]\n"
        "Description=Kiv B2B Internet Protection\n"
        "After=" + std::string(kBootUnit) + "\n"
        "Wants=" + std::string(kBootUnit) + "\n"
        "\n[Service]\n"
        "Type=simple\n"
        "Environment=KIV_GUARD_SERVICE=1\n"
        "ExecStart=" + cfg.binaryPath + "\n"
        "ExecStopPost=-" + nft + " \"flush chain " + t + " session_out; flush chain " + t + " session_in\"\n"
        "Restart=on-failure\n"
        "RestartSec=5\n"
        "\n[Install]\n"
        "WantedBy=multi-user.target\n";
    if (!posix::writeFileAtomic(unitPath(kBootUnit), boot) || !posix::writeFileAtomic(unitPath(kUnit), svc))
      return posix::fromErrno(errno);
    ::chmod(unitPath(kBootUnit).c_str(), 0644);
    ::chmod(unitPath(kUnit).c_str(), 0644);
    if (Error e = systemctl({"daemon-reload"})) return e;
    return systemctl({"enable", kUnit, kBootUnit});
  }

  std::unique_ptr<ServiceManager> detached_;
  const char* systemctl_ = nullptr;
  const char* nft_ = nullptr;
};

}  // namespace

std::unique_ptr<ServiceManager> createServiceManager(std::unique_ptr<ServiceManager> detached) {
  return std::make_unique<LinuxServiceManager>(std::move(detached));
}

}  // namespace kiv::guard::lnx
