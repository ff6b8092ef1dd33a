/*
 * Keeps one kill-on-close job for the whole client and builds the start-up block that places a new
 * process in it. The job handle goes into a StartInJob, whose apply() swaps the caller's start-up
 * block for its own just before the process is created. Failures surface as a null handle or
 * false, so a caller can go on without the job.
 */
#include "engines/engine_job_win32.h"

#ifdef _WIN32

namespace kiv::engine_job {

HANDLE clientJob() {
  // Runs once, on the first call; a failure is kept too, so later calls return null without trying
  // again.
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
  if (!job_) return;
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);  // answers the size it needs
  if (size == 0) return;
  storage_ = std::make_unique<unsigned char[]>(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
  // The attribute keeps a pointer to the handle, not a copy: job_ lives as long as the list.
  if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, &job_, sizeof job_, nullptr, nullptr)) {
    DeleteProcThreadAttributeList(list);
    return;
  }
  // Set last, so ready() and the destructor see only a list that was fully initialised.
  list_ = list;
}

StartInJob::~StartInJob() {
  if (list_) DeleteProcThreadAttributeList(list_);
}

bool StartInJob::apply(LPSTARTUPINFOW& startupInfo, DWORD& flags) {
  if (!list_ || !startupInfo) return false;
  info_ = {};
  info_.StartupInfo = *startupInfo;
  // The copied size is that of the caller's block; it has to cover the larger extended one.
  info_.StartupInfo.cb = sizeof info_;
  info_.lpAttributeList = list_;
  startupInfo = &info_.StartupInfo;
  flags |= EXTENDED_STARTUPINFO_PRESENT;
  return true;
}

bool contains(HANDLE job, HANDLE process) {
  BOOL inside = FALSE;
  return job && IsProcessInJob(process, job, &inside) && inside;
}

bool waitUntilEmpty(HANDLE job, DWORD milliseconds) {
  if (!job) return true;
  // Polled: the job's completion port would have to be set before the first engine joins.
  const ULONGLONG deadline = GetTickCount64() + milliseconds;
  for (;;) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
    if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info, nullptr)) return false;
    if (info.ActiveProcesses == 0) return true;
    // Checked after the query, so a limit of 0 still gets one look at the job.
    if (GetTickCount64() >= deadline) return false;
    Sleep(20);
  }
}

}  // namespace kiv::engine_job

#endif
