// The event log: ReportEventW under the service's event source, with the message of the
// executable's message table (kiv-guard-events.mc), so Event Viewer shows the text.

#include "platform/win32/win32_common.h"

#include "kiv-guard-events.h"
#include "platform/win32/event_source.h"

static_assert(KIV_GUARD_EVENT_ERROR == kiv::guard::win32::kErrorEventId);

namespace kiv::guard::win32 {

namespace {

class Win32EventLog : public EventLog {
 public:
  void reportError(Error code, const std::string& detail) override {
    HANDLE source = RegisterEventSourceW(nullptr, kEventSourceName);
    if (!source) return;
    std::wstring text = L"Kiv B2B protection error " + std::to_wstring(code) + (detail.empty() ? L"" : L": " + wide(detail));
    LPCWSTR strings[1] = {text.c_str()};
    // The code also as the event's data, for tools that filter by it.
    ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, kErrorEventId, nullptr, 1, sizeof code, strings, &code);
    DeregisterEventSource(source);
  }
};

}  // namespace

std::unique_ptr<EventLog> createEventLog() { return std::make_unique<Win32EventLog>(); }

}  // namespace kiv::guard::win32
