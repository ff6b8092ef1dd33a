// Processes: handles from OpenProcess, images from QueryFullProcessImageNameW.
#include <vector>

#include "platform/win32/win32_common.h"

namespace kiv::guard::win32 {

namespace {

class Win32Processes : public Processes {
 public:
  Error open(std::uint32_t pid, ProcessHandle& out) override {
    HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!h) return GetLastError();
    out = reinterpret_cast<ProcessHandle>(h);
    return 0;
  }
  Error image(ProcessHandle h, std::string& out) override {
    std::vector<wchar_t> buf(32768);
    DWORD size = static_cast<DWORD>(buf.size());
    if (!QueryFullProcessImageNameW(reinterpret_cast<HANDLE>(h), 0, buf.data(), &size)) return GetLastError();
    out = narrow(buf.data(), static_cast<int>(size));
    return 0;
  }
  bool running(ProcessHandle h) override {
    return h && WaitForSingleObject(reinterpret_cast<HANDLE>(h), 0) == WAIT_TIMEOUT;
  }
  void close(ProcessHandle h) override {
    if (h) CloseHandle(reinterpret_cast<HANDLE>(h));
  }
};

}  // namespace

std::unique_ptr<Processes> createProcesses() { return std::make_unique<Win32Processes>(); }

}  // namespace kiv::guard::win32
