// The service control manager and the service side of it (dispatcher, control handler, status).
#include "platform/win32/win32_common.h"

#include <mutex>

#include "platform/win32/event_source.h"

namespace kiv::guard::win32 {

namespace {

constexpr wchar_t kDisplayName[] = L"Kiv B2B Internet Protection";

class Win32ServiceManager;
Win32ServiceManager* g_services = nullptr;

// The executable's path from the service's command line ("\"C:\\...\\kiv-guard.exe\"").
std::wstring unquoted(const std::string& binaryPath) {
  std::wstring path = wide(binaryPath);
  if (path.size() >= 2 && path.front() == L'"' && path.back() == L'"') path = path.substr(1, path.size() - 2);
  return path;
}

class Win32ServiceManager : public ServiceManager {
 public:
  Win32ServiceManager() { g_services = this; }
  ~Win32ServiceManager() override {
    scmClose();
    g_services = nullptr;
  }

  Error scmOpen() override {
    scm_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
    return scm_ ? 0 : GetLastError();
  }
  void scmClose() override {
    if (service_) CloseServiceHandle(service_);
    if (scm_) CloseServiceHandle(scm_);
    service_ = scm_ = nullptr;
  }
  Error serviceOpen(bool& exists) override {
    service_ = OpenServiceW(scm_, kServiceName, SERVICE_ALL_ACCESS);
    exists = service_ != nullptr;
    if (exists) return 0;
    DWORD e = GetLastError();
    return e == ERROR_SERVICE_DOES_NOT_EXIST ? 0 : e;
  }
  Error serviceCreate(const ServiceConfig& cfg) override {
    service_ = CreateServiceW(scm_, kServiceName, kDisplayName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                              SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, wide(cfg.binaryPath).c_str(), nullptr, nullptr,
                              L"BFE\0", nullptr, nullptr);
    if (!service_) return GetLastError();
    return registerEventSource(unquoted(cfg.binaryPath));
  }
  Error serviceUpdate(const ServiceConfig& cfg) override {
    if (!ChangeServiceConfigW(service_, SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE,
                              wide(cfg.binaryPath).c_str(), nullptr, nullptr, L"BFE\0", nullptr, nullptr, nullptr))
      return GetLastError();
    // The message file follows the executable when an install moves it.
    return registerEventSource(unquoted(cfg.binaryPath));
  }
  Error serviceSetFailureActions() override {
    SC_ACTION actions[3] = {{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 15000}};
    SERVICE_FAILURE_ACTIONSW fa{};
    fa.dwResetPeriod = 86400;
    fa.lpRebootMsg = const_cast<wchar_t*>(L"");
    fa.lpCommand = const_cast<wchar_t*>(L"");
    fa.cActions = 3;
    fa.lpsaActions = actions;
    if (!ChangeServiceConfig2W(service_, SERVICE_CONFIG_FAILURE_ACTIONS, &fa)) return GetLastError();
    // Also restart after a stop with a non-zero exit code (a pipe the service could not
    // create), not only after a crash.
    // A service manager without this setting (wine answers ERROR_INVALID_LEVEL) still has the
    // restarts after a crash.
    SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
    if (ChangeServiceConfig2W(service_, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag)) return 0;
    Error e = GetLastError();
    return e == ERROR_INVALID_LEVEL ? 0 : e;
  }
  Error serviceStart() override { return StartServiceW(service_, 0, nullptr) ? 0 : GetLastError(); }
  Error serviceQuery(ServiceStatus& out) override {
    SERVICE_STATUS_PROCESS st{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service_, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st, &needed))
      return GetLastError();
    switch (st.dwCurrentState) {
      case SERVICE_STOPPED: out.state = ServiceState::Stopped; break;
      case SERVICE_RUNNING: out.state = ServiceState::Running; break;
      case SERVICE_STOP_PENDING: out.state = ServiceState::StopPending; break;
      default: out.state = ServiceState::StartPending; break;
    }
    out.exitCode = st.dwWin32ExitCode;
    return 0;
  }
  Error serviceStop() override {
    SERVICE_STATUS st{};
    return ControlService(service_, SERVICE_CONTROL_STOP, &st) ? 0 : GetLastError();
  }
  Error serviceDelete() override {
    if (!DeleteService(service_)) return GetLastError();
    return unregisterEventSource();
  }

  Error serviceDispatch(ServiceMain main) override {
    main_ = std::move(main);
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(kServiceName), &Win32ServiceManager::serviceMainEntry},
                                    {nullptr, nullptr}};
    return StartServiceCtrlDispatcherW(table) ? 0 : GetLastError();
  }
  Error serviceRegisterHandler(ControlHandler handler) override {
    {
      std::lock_guard lk(mu_);
      control_ = std::move(handler);
    }
    statusHandle_ = RegisterServiceCtrlHandlerExW(kServiceName, &Win32ServiceManager::controlEntry, this);
    return statusHandle_ ? 0 : GetLastError();
  }
  void serviceReportStatus(ServiceState state, bool acceptStop, Error exitCode, std::uint32_t waitHintMs) override {
    std::lock_guard lk(statusMu_);
    const bool pending = state == ServiceState::StartPending || state == ServiceState::StopPending;
    checkPoint_ = pending ? checkPoint_ + 1 : 0;
    SERVICE_STATUS st{};
    st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    st.dwCurrentState = static_cast<DWORD>(state);
    st.dwControlsAccepted = acceptStop ? (SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN) : 0;
    st.dwWin32ExitCode = exitCode;
    st.dwCheckPoint = checkPoint_;
    st.dwWaitHint = pending ? waitHintMs : 0;
    SetServiceStatus(statusHandle_, &st);
  }

 private:
  static void WINAPI serviceMainEntry(DWORD, LPWSTR*) {
    if (g_services && g_services->main_) g_services->main_();
  }
  static DWORD WINAPI controlEntry(DWORD control, DWORD, LPVOID, LPVOID context) {
    auto* self = static_cast<Win32ServiceManager*>(context);
    ControlHandler h;
    {
      std::lock_guard lk(self->mu_);
      h = self->control_;
    }
    return h ? h(control) : ERROR_CALL_NOT_IMPLEMENTED;
  }

  std::mutex mu_;
  std::mutex statusMu_;  // reports come from the service's thread and the control handler's
  DWORD checkPoint_ = 0;
  SC_HANDLE scm_ = nullptr, service_ = nullptr;
  SERVICE_STATUS_HANDLE statusHandle_ = nullptr;
  ServiceMain main_;
  ControlHandler control_;
};

}  // namespace

std::unique_ptr<ServiceManager> createServiceManager() { return std::make_unique<Win32ServiceManager>(); }

}  // namespace kiv::guard::win32
