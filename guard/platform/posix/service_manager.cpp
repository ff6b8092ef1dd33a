// The service manager: registration in service.json, status in service-status.json, the
// service as a detached process, stop and shutdown controls as signals.
#include "platform/posix/posix_common.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace kiv::guard::posix {

namespace {

class PosixServiceManager : public ServiceManager {
 public:
  Error scmOpen() override {
    if (::mkdir(root_.c_str(), 0700) != 0 && errno != EEXIST) return fromErrno(errno);
    return 0;
  }
  void scmClose() override {}
  Error serviceOpen(bool& exists) override {
    struct stat st{};
    exists = ::stat(path("service.json").c_str(), &st) == 0;
    return 0;
  }
  Error serviceCreate(const ServiceConfig& cfg) override {
    bool exists;
    serviceOpen(exists);
    if (exists) return 1073;  // ERROR_SERVICE_EXISTS
    json j;
    j["name"] = "KivB2BGuard";
    j["displayName"] = "Kiv B2B Internet Protection";
    j["type"] = "own-process";
    j["startType"] = "automatic";
    j["errorControl"] = "normal";
    j["binaryPath"] = cfg.binaryPath;
    j["account"] = "LocalSystem";
    j["dependencies"] = json::array({"BFE"});
    return writeFileAtomic(path("service.json"), j.dump(2)) ? 0 : fromErrno(errno);
  }
  Error serviceUpdate(const ServiceConfig& cfg) override {
    json j;
    if (!loadJson("service.json", j)) return err::kServiceDoesNotExist;
    j["startType"] = "automatic";
    j["binaryPath"] = cfg.binaryPath;
    j["dependencies"] = json::array({"BFE"});
    return writeFileAtomic(path("service.json"), j.dump(2)) ? 0 : fromErrno(errno);
  }
  Error serviceSetFailureActions() override {
    json j;
    if (!loadJson("service.json", j)) return err::kServiceDoesNotExist;
    j["failureActions"] = {{"resetPeriod", 86400},
                           {"actions", json::array({{{"type", "restart"}, {"delay", 5000}},
                                                    {{"type", "restart"}, {"delay", 5000}},
                                                    {{"type", "restart"}, {"delay", 15000}}})},
                           {"onNonCrashFailures", true}};
    return writeFileAtomic(path("service.json"), j.dump(2)) ? 0 : fromErrno(errno);
  }

  Error serviceStart() override {
    json svc;
    if (!loadJson("service.json", svc)) return err::kServiceDoesNotExist;
    ServiceStatus st;
    long pid = 0;
    readStatus(st, pid);
    if (st.state != ServiceState::Stopped) return err::kServiceAlreadyRunning;
    std::string bin = svc.value("binaryPath", "");
    if (bin.size() >= 2 && bin.front() == '"' && bin.back() == '"') bin = bin.substr(1, bin.size() - 2);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fromErrno(errno);
    std::string logPath = path("service.log");
    std::string statusPath = path("service-status.json");
    pid_t mid = ::fork();
    if (mid < 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      return fromErrno(errno);
    }
    if (mid == 0) {
      ::setsid();
      pid_t svcPid = ::fork();
      if (svcPid != 0) _exit(svcPid < 0 ? 1 : 0);
      // The service process: detached, with its output in the state directory.
      int nul = ::open("/dev/null", O_RDONLY);
      int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (nul >= 0) ::dup2(nul, 0);
      if (log >= 0) {
        ::dup2(log, 1);
        ::dup2(log, 2);
      }
      ::setenv("KIV_GUARD_SERVICE", "1", 1);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      std::string status = "{\"state\":2,\"exitCode\":0,\"pid\":" + std::to_string(getpid()) + "}";
      writeFileAtomic(statusPath, status);
      char* argv[] = {const_cast<char*>(bin.c_str()), nullptr};
      ::execv(bin.c_str(), argv);
      int e = errno;
      std::string failed =
          "{\"state\":1,\"exitCode\":" + std::to_string(fromErrno(e)) + ",\"pid\":" + std::to_string(getpid()) + "}";
      writeFileAtomic(statusPath, failed);
      (void)!::write(fds[1], &e, sizeof e);
      _exit(127);
    }
    ::close(fds[1]);
    int status = 0;
    ::waitpid(mid, &status, 0);
    int childErr = 0;
    ssize_t n = ::read(fds[0], &childErr, sizeof childErr);
    ::close(fds[0]);
    if (n == sizeof childErr) return fromErrno(childErr);
    return 0;
  }

  Error serviceQuery(ServiceStatus& out) override {
    long pid = 0;
    readStatus(out, pid);
    return 0;
  }
  Error serviceStop() override {
    ServiceStatus st;
    long pid = 0;
    readStatus(st, pid);
    if (st.state == ServiceState::Stopped) return err::kServiceNotActive;
    if (::kill(static_cast<pid_t>(pid), SIGTERM) != 0) return fromErrno(errno);
    return 0;
  }
  Error serviceDelete() override {
    if (::unlink(path("service.json").c_str()) != 0) return fromErrno(errno);
    return 0;
  }

  Error serviceDispatch(ServiceMain main) override {
    const char* env = std::getenv("KIV_GUARD_SERVICE");
    if (!env || std::strcmp(env, "1") != 0) return err::kFailedServiceControllerConnect;
    ::unsetenv("KIV_GUARD_SERVICE");
    // Controls arrive as signals: SIGTERM = stop, SIGINT = shutdown, SIGHUP = interrogate (its
    // result is appended to controls.log, as the service manager would see it). Blocked here so
    // every thread inherits the mask and only the control thread receives them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::atomic<bool> done{false};
    std::thread control([&] {
      for (;;) {
        int sig = 0;
        if (::sigwait(&set, &sig) != 0) continue;
        if (done.load()) return;
        ControlHandler h;
        {
          std::lock_guard lk(mu_);
          h = handler_;
        }
        if (!h || (sig != SIGTERM && sig != SIGINT && sig != SIGHUP)) continue;
        const std::uint32_t code = sig == SIGTERM ? 1 : sig == SIGINT ? 5 : 4;
        const Error result = h(code);
        const std::string line = std::to_string(code) + "\t" + std::to_string(result) + "\n";
        int fd = ::open(path("controls.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) {
          (void)!::write(fd, line.data(), line.size());
          ::close(fd);
        }
      }
    });
    main();
    done = true;
    ::pthread_kill(control.native_handle(), SIGUSR1);
    control.join();
    return 0;
  }
  Error serviceRegisterHandler(ControlHandler handler) override {
    std::lock_guard lk(mu_);
    handler_ = std::move(handler);
    return 0;
  }
  void serviceReportStatus(ServiceState state, bool acceptStop, Error exitCode, std::uint32_t waitHintMs) override {
    std::lock_guard lk(statusMu_);
    const bool pending = state == ServiceState::StartPending || state == ServiceState::StopPending;
    checkPoint_ = pending ? checkPoint_ + 1 : 0;
    json j;
    j["state"] = static_cast<std::uint32_t>(state);
    j["exitCode"] = exitCode;
    j["pid"] = static_cast<long>(getpid());
    j["acceptsStop"] = acceptStop;
    j["checkPoint"] = checkPoint_;
    j["waitHint"] = pending ? waitHintMs : 0;
    writeFileAtomic(path("service-status.json"), j.dump());
  }

 private:
  std::string path(const char* name) const { return statePath(root_, name); }
  bool loadJson(const char* name, json& out) const { return loadJsonObject(path(name), out); }

  void readStatus(ServiceStatus& st, long& pid) const {
    st = {};
    json j;
    if (!loadJson("service-status.json", j)) return;
    st.state = static_cast<ServiceState>(j.value("state", 1u));
    st.exitCode = j.value("exitCode", 0u);
    pid = j.value("pid", 0L);
    if (st.state != ServiceState::Stopped && !pidAlive(pid)) st = {ServiceState::Stopped, err::kProcessAborted};
  }

  std::string root_ = stateRoot();
  std::mutex mu_;
  ControlHandler handler_;
  std::mutex statusMu_;
  std::uint32_t checkPoint_ = 0;
};

}  // namespace

std::unique_ptr<ServiceManager> createServiceManager() { return std::make_unique<PosixServiceManager>(); }

}  // namespace kiv::guard::posix
