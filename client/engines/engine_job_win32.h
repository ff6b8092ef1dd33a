// The Windows job that ties the engines to the client (kill-on-close), and starting a process
// inside it. Plain Win32, no Qt: the wine test builds it with MinGW on its own.
#pragma once

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <memory>

namespace kiv::engine_job {

// One job for every engine of this client; nullptr when it cannot be made. The handle is never
// closed by us, so the system closes it when the client ends, however it ends, and the engines
// end with it. It is not inheritable, so the engines do not hold it open themselves.
HANDLE clientJob();

// What CreateProcessW needs to put the new process into `job` before its first instruction: an
// extended start-up block whose attribute list names the job. Lives until CreateProcessW returns.
class StartInJob {
 public:
  explicit StartInJob(HANDLE job);
  ~StartInJob();
  StartInJob(const StartInJob&) = delete;
  StartInJob& operator=(const StartInJob&) = delete;

  bool ready() const { return list_ != nullptr; }
  // Points `startupInfo` at the extended block (a copy of the caller's, standard handles and all)
  // and adds EXTENDED_STARTUPINFO_PRESENT to `flags`. False, and both left alone, when not ready.
  bool apply(LPSTARTUPINFOW& startupInfo, DWORD& flags);

 private:
  HANDLE job_;
  std::unique_ptr<unsigned char[]> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  STARTUPINFOEXW info_{};
};

// Whether `process` (a handle with PROCESS_QUERY_LIMITED_INFORMATION) is in `job`.
bool contains(HANDLE job, HANDLE process);

// Waits until no process of `job` runs, at most `milliseconds`; true when it is empty.
bool waitUntilEmpty(HANDLE job, DWORD milliseconds);

}  // namespace kiv::engine_job

#endif
