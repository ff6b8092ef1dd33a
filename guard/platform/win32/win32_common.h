// Shared pieces of the Win32 side: UTF-8/UTF-16 conversion, the service's name and the stop
// event. Text crosses the seam as UTF-8 and is UTF-16 here.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace kiv::guard::win32 {

inline constexpr wchar_t kServiceName[] = L"KivB2BGuard";

std::wstring wide(std::string_view s);
std::string narrow(const wchar_t* s, int len = -1);

class Win32StopEvent : public StopEvent {
 public:
  explicit Win32StopEvent(HANDLE h) : h_(h) {}
  ~Win32StopEvent() override { CloseHandle(h_); }
  void set() override { SetEvent(h_); }
  bool isSet() override { return wait(0); }
  bool wait(std::uint32_t ms) override { return WaitForSingleObject(h_, ms) == WAIT_OBJECT_0; }
  HANDLE handle() const { return h_; }

 private:
  HANDLE h_;
};

// The install folder's rule over one security descriptor (system.cpp): 0 when only SYSTEM,
// Administrators and TrustedInstaller own it and may change it (for a folder above the install
// folder: move or delete what lies below); 5 with the reason in why otherwise.
Error checkInstallDescriptor(PSECURITY_DESCRIPTOR sd, bool parent, const std::string& name, std::string& why);

// One concern each (the files of the same name).
std::unique_ptr<System> createSystem();
std::unique_ptr<EventLog> createEventLog();
std::unique_ptr<FilterEngine> createFilterEngine();
std::unique_ptr<Processes> createProcesses();
std::unique_ptr<Interfaces> createInterfaces();
std::unique_ptr<HealthProbe> createHealthProbe();
std::unique_ptr<ServiceManager> createServiceManager();
std::unique_ptr<PipeTransport> createPipeTransport(EventLog& log);

}  // namespace kiv::guard::win32
