#include "services/engine_job_win32.h"

#ifdef _WIN32

namespace kiv::engine_job {

HANDLE clientJob() {
  static const HANDLE job = [] {
    HANDLE h = CreateJobObjectW(nullptr, nullptr);
    if (!h) return HANDLE{};
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(h, JobObjectExtendedLimitInformation, &info, sizeof info)) {
      CloseHandle(h);
      return HANDLE{};
    }
    return h;
  }();
  return job;
}

StartInJob::StartInJob(HANDLE job) : job_(job) {
  (void)job_;
}

StartInJob::~StartInJob() {
  if (list_) DeleteProcThreadAttributeList(list_);
}

bool StartInJob::apply(LPSTARTUPINFOW& startupInfo, DWORD& flags) {
  (void)startupInfo;
  (void)flags;
  return false;
}

bool contains(HANDLE job, HANDLE process) {
  BOOL inside = FALSE;
  return job && IsProcessInJob(process, job, &inside) && inside;
}

bool waitUntilEmpty(HANDLE job, DWORD milliseconds) {
  (void)job;
  (void)milliseconds;
  return false;
}

}  // namespace kiv::engine_job

#endif
