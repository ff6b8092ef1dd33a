// Paths, the tick clock and the stop event.
#include <vector>

#include "platform/win32/win32_common.h"

namespace kiv::guard::win32 {

namespace {

class Win32System : public System {
 public:
  PathRules pathRules() const override { return kWindowsPathRules; }
  bool pathsEqualIgnoringCase(std::string_view a, std::string_view b) const override {
    std::wstring wa = wide(a), wb = wide(b);
    return CompareStringOrdinal(wa.c_str(), static_cast<int>(wa.size()), wb.c_str(), static_cast<int>(wb.size()),
                                TRUE) == CSTR_EQUAL;
  }
  Error modulePath(std::string& out) override {
    std::vector<wchar_t> buf(32768);
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0 || n >= buf.size()) return n == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER;
    out = narrow(buf.data(), static_cast<int>(n));
    return 0;
  }
  std::uint64_t tickCount() override { return GetTickCount64(); }
  std::unique_ptr<StopEvent> createStopEvent(Error& error) override {
    HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!h) {
      error = GetLastError();
      return nullptr;
    }
    return std::make_unique<Win32StopEvent>(h);
  }
};

}  // namespace

std::unique_ptr<System> createSystem() { return std::make_unique<Win32System>(); }

}  // namespace kiv::guard::win32
