// The event log: ReportEventW under the service's event source.

#include "platform/win32/win32_common.h"

namespace kiv::guard::win32 {

namespace {

class Win32EventLog : public EventLog {
 public:
  void reportError(Error code, const std::string& detail) override {
    HANDLE source = RegisterEventSourceW(nullptr, kServiceName);
    if (!source) return;
    std::wstring text = L"Kiv B2B protection error " + std::to_wstring(code) + (detail.empty() ? L"" : L": " + wide(detail));
    LPCWSTR strings[1] = {text.c_str()};
    ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, code, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(source);
  }
};

}  // namespace

std::unique_ptr<EventLog> createEventLog() { return std::make_unique<Win32EventLog>(); }

}  // namespace kiv::guard::win32
