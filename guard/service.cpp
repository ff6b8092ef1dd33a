// Service main routine, control handler, the health and monitor threads, and the
// command line (relay and management commands).
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "guard_core.h"
#include "protocol/guard_request.h"
#include "pipe_server.h"

namespace kiv::guard {

namespace {

// What the control handler may reach. It lives for the whole process: a control can
// arrive on the dispatcher's thread at any time, also after the service main returned.
struct ServiceShared {
  std::mutex mutex;
  GuardCore* core = nullptr;
  StopEvent* stop = nullptr;
  Prober* prober = nullptr;
};

// Each report of a pending stop promises the next within this time.
constexpr std::uint32_t kStopWaitHintMs = 5000;

void serviceMain(Platform& platform) {
  static ServiceShared shared;
  auto core = std::make_unique<GuardCore>(platform);

  Error reg = platform.services->serviceRegisterHandler([&platform](std::uint32_t control) -> Error {
    // The service manager asks for the status: the last one reported stands.
    if (control == 4) return 0;
    if (control != 1 && control != 5) return err::kCallNotImplemented;
    platform.services->serviceReportStatus(ServiceState::StopPending, false, 0, kStopWaitHintMs);
    std::lock_guard lk(shared.mutex);
    // A probe under way (WinHTTP may wait half a minute) ends now, not after its time-outs.
    if (shared.prober) shared.prober->cancel();
    if (shared.core) {
      std::lock_guard state(shared.core->mutex());
      shared.core->dropForwarding();
      shared.core->state().paused = true;
      shared.core->detach();
    }
    if (shared.stop) shared.stop->set();
    if (shared.core) shared.core->stopping();
    return 0;
  });
  if (reg != 0) return;

  Error e = 0;
  std::unique_ptr<StopEvent> stop = platform.system->createStopEvent(e);
  if (!stop) {
    platform.services->serviceReportStatus(ServiceState::Stopped, false, e ? e : err::kInvalidState);
    return;
  }
  {
    std::lock_guard lk(shared.mutex);
    shared.core = core.get();
    shared.stop = stop.get();
  }
  // Everything is released before the final report: the process may end right after it.
  std::unique_ptr<Prober> prober = platform.healthProbe->createProber();
  auto release = [&] {
    {
      std::lock_guard lk(shared.mutex);
      shared.core = nullptr;
      shared.stop = nullptr;
      shared.prober = nullptr;
    }
    core.reset();
    stop.reset();
    prober.reset();
  };
  platform.services->serviceReportStatus(ServiceState::StartPending, false, 0);

  auto fail = [&](Error code, bool unwatch) {
    if (unwatch) platform.interfaces->unwatchInterfaces();
    platform.eventLog->reportError(code);
    release();
    platform.services->serviceReportStatus(ServiceState::Stopped, false, code);
  };

  // Outlives the pipe server and every push; the core tells it of changes.
  static StatusSubscribers subscribers;
  core->onChange = [] { subscribers.notify(); };
  if ((e = core->startFilters()) != 0) return fail(e, false);
  GuardCore* c = core.get();
  if ((e = platform.interfaces->watchInterfaces([c](std::uint64_t luid) { c->onNetworkChange(luid); })) != 0)
    return fail(e, false);
  if ((e = platform.interfaces->watchRoutes([c](std::uint64_t luid) { c->onNetworkChange(luid); })) != 0)
    return fail(e, true);

  {
    std::lock_guard lk(shared.mutex);
    shared.prober = prober.get();
  }
  Prober* p = prober.get();
  // Both rest until there is something to do (no polling while nothing changes); the stop
  // ends their rests through stopping().
  std::thread health([c, p] {
    GuardCore::HealthTiming timing;
    std::uint32_t wait = 100;
    while (c->restHealth(wait)) wait = c->healthStep(*p, timing);
  });
  std::thread monitor([c] {
    while (c->restMonitor()) c->monitorTick();
  });
  platform.services->serviceReportStatus(ServiceState::Running, true, 0);
  // A name another process holds is waited out inside (the filters stay in force). A pipe that
  // cannot be created for any other reason ends the service with that error as its exit code:
  // a failure the recovery actions restart, where a clean exit code would leave the machine
  // without a guard.
  const Error pipeError = runPipeServer(
      platform, *stop, [c](std::string_view msg, Deadline dispatchBy) { return c->handleMessage(msg, dispatchBy); },
      &subscribers);

  stop->set();
  c->stopping();
  prober->cancel();
  platform.services->serviceReportStatus(ServiceState::StopPending, false, 0, kStopWaitHintMs);
  health.join();
  monitor.join();
  platform.services->serviceReportStatus(ServiceState::StopPending, false, 0, kStopWaitHintMs);
  platform.interfaces->unwatchRoutes();
  platform.interfaces->unwatchInterfaces();
  {
    std::lock_guard lk(core->mutex());
    core->dropForwarding();
    core->detach();
  }
  release();
  platform.services->serviceReportStatus(ServiceState::Stopped, false, pipeError);
}

int printResult(Error e) {
  std::printf("{\"error\":%u}\n", static_cast<unsigned>(e));
  std::fflush(stdout);
  return e == 0 ? 0 : 1;
}

bool readLine(std::string& line, std::size_t limit) {
  line.clear();
  int ch;
  while ((ch = std::getchar()) != EOF) {
    if (ch == '\n') return true;
    if (line.size() <= limit) line.push_back(static_cast<char>(ch));
  }
  return !line.empty();
}

constexpr Error kServiceRequestTimeout = 1053;
constexpr Error kServiceNeverStarted = 1077;

void sleepMs(std::uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

Error waitStopped(Platform& p) {
  ServiceStatus st;
  if (Error e = p.services->serviceQuery(st)) return e;
  if (st.state != ServiceState::Stopped) {
    if (st.state != ServiceState::StopPending) {
      Error e = p.services->serviceStop();
      if (e != 0 && e != err::kServiceNotActive) return e;
    }
    const std::uint64_t start = p.system->tickCount();
    for (;;) {
      if (Error e = p.services->serviceQuery(st)) return e;
      if (st.state == ServiceState::Stopped) break;
      if (p.system->tickCount() - start >= 45000) return err::kTimeout;
      sleepMs(100);
    }
  }
  return 0;
}

Error waitRunning(Platform& p) {
  const std::uint64_t start = p.system->tickCount();
  for (;;) {
    ServiceStatus st;
    if (Error e = p.services->serviceQuery(st)) return e;
    if (st.state == ServiceState::Running) return 0;
    if (st.state == ServiceState::Stopped) return st.exitCode != 0 ? st.exitCode : err::kServiceNotActive;
    if (p.system->tickCount() - start >= 15000) return err::kTimeout;
    sleepMs(100);
  }
}

Error startAndWait(Platform& p) {
  Error e = p.services->serviceStart();
  if (e == kServiceRequestTimeout) {
    // Some service managers answer this way when the service stopped during its start; the
    // service's own exit code, once reported, says why.
    const std::uint64_t start = p.system->tickCount();
    for (;;) {
      ServiceStatus st;
      if (p.services->serviceQuery(st) != 0) break;
      if (st.state == ServiceState::Running) return 0;
      if (st.state == ServiceState::Stopped && st.exitCode != 0 && st.exitCode != kServiceNeverStarted)
        return st.exitCode;
      if (p.system->tickCount() - start >= 15000) break;
      sleepMs(100);
    }
    return e;
  }
  if (e != 0 && e != err::kServiceAlreadyRunning) return e;
  return waitRunning(p);
}

Error removeFilters(Platform& p) {
  GuardCore core(p);
  std::lock_guard lk(core.mutex());
  if (Error e = core.openFilters()) return e;
  return core.removeAllFilters();
}

Error install(Platform& p, bool exists) {
  std::string path;
  if (Error e = p.system->modulePath(path)) return e;
  // The service runs this executable, and trusts the engines beside it, with the system's
  // rights: a folder that standard users can change would hand them those rights.
  std::string why;
  if (Error e = p.system->checkInstallFolder(path, why)) {
    if (e == err::kAccessDenied)
      std::fprintf(stderr,
                   "kiv-guard: refusing to install from this folder: standard users can change it (%s). "
                   "Install Kiv B2B into a folder that only administrators can write, such as "
                   "C:\\Program Files\\Kiv B2B on Windows.\n",
                   why.c_str());
    return e;
  }
  ServiceManager::ServiceConfig cfg{"\"" + path + "\""};
  Error e = exists ? p.services->serviceUpdate(cfg) : p.services->serviceCreate(cfg);
  if (e != 0) return e;
  if ((e = p.services->serviceSetFailureActions()) != 0) return e;
  return startAndWait(p);
}

}  // namespace

int runService(Platform& platform) {
  Error e = platform.services->serviceDispatch([&] { serviceMain(platform); });
  if (e != 0) {
    std::fprintf(stderr, "%u\n", static_cast<unsigned>(e));
    return 1;
  }
  return 0;
}

int runCommandLine(Platform& platform, int argc, char** argv) {
  if (argc != 2) return runService(platform);
  const std::string arg = argv[1];

  if (arg == "--request") {
    std::string line;
    readLine(line, 4096);
    std::string reply;
    if (Error e = requestGuard(line, reply)) return printResult(e);
    std::printf("%s\n", reply.c_str());
    std::fflush(stdout);
    return 0;
  }

  if (arg == "--recover") {
    std::fputs("Turn off Kiv B2B Kill Switch and restore internet access? [y/N] ", stdout);
    std::fflush(stdout);
    std::string answer;
    readLine(answer, 16);
    if (!answer.empty() && answer.back() == '\r') answer.pop_back();
    if (answer != "y" && answer != "Y") return 1;
  }

  Error e = platform.services->scmOpen();
  if (e != 0) return printResult(e);
  bool exists = false;
  e = platform.services->serviceOpen(exists);
  if (e == 0) {
    if (arg == "--install") {
      e = install(platform, exists);
    } else if (arg == "--stop-for-update") {
      if (exists) e = waitStopped(platform);
    } else if (arg == "--uninstall") {
      if (exists) e = waitStopped(platform);
      if (e == 0) e = removeFilters(platform);
      if (e == 0 && exists) e = platform.services->serviceDelete();
    } else if (arg == "--recover") {
      if (exists) e = waitStopped(platform);
      if (e == 0) e = removeFilters(platform);
      if (e == 0 && exists) e = startAndWait(platform);
    } else {
      e = err::kInvalidParameter;
    }
  }
  platform.services->scmClose();
  return printResult(e);
}

}  // namespace kiv::guard
