// The client's plain-Win32 pieces, run under wine by wine_client.sh: the engine job and the
// single-instance claim. Each check prints "ok" or "FAIL"; the exit status is the failure count.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

#include "core/single_instance_win32.h"
#include "engines/engine_job_win32.h"

using namespace kiv;

namespace {

int failures = 0;

void check(const char* name, bool ok, const char* detail = "") {
  std::printf("%s %s%s%s\n", ok ? "ok  " : "FAIL", name, *detail ? ": " : "", detail);
  std::fflush(stdout);
  if (!ok) ++failures;
}

std::wstring selfPath() {
  wchar_t buffer[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  return std::wstring(buffer, n);
}

// Starts this program with `arguments` the way the client starts an engine (its own process
// group, standard handles given), inside `job` when `inJob`.
bool startSelf(const wchar_t* arguments, HANDLE job, bool inJob, PROCESS_INFORMATION& pi, HANDLE out = nullptr) {
  std::wstring line = L"\"" + selfPath() + L"\" " + arguments;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  if (out) {
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = out;
    si.hStdError = out;
  }
  LPSTARTUPINFOW startup = &si;
  DWORD flags = CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT;
  engine_job::StartInJob start(job);
  if (inJob && !start.apply(startup, flags)) return false;
  return CreateProcessW(nullptr, line.data(), nullptr, nullptr, out != nullptr, flags, nullptr, nullptr, startup, &pi) != 0;
}

void closeInfo(PROCESS_INFORMATION& pi) {
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

void engineJobChecks() {
  HANDLE job = engine_job::clientJob();
  check("job: made", job != nullptr);
  if (!job) return;
  check("job: the same job every time", engine_job::clientJob() == job);

  // Plain start and start inside the job, checked the moment CreateProcessW returns (a client
  // that ends before a later assignment would leave a plainly started engine outside).
  struct Row {
    const char* name;
    bool inJob;
  } rows[] = {{"job: a plain start is outside until assigned", false},
              {"job: an engine started in the job is in it when the start returns", true}};
  for (const Row& row : rows) {
    PROCESS_INFORMATION pi{};
    const bool started = startSelf(L"child-sleep 20000", job, row.inJob, pi);
    if (!started) {
      check(row.name, false, "not started");
      continue;
    }
    check(row.name, engine_job::contains(job, pi.hProcess) == row.inJob);
    TerminateProcess(pi.hProcess, 0);
    WaitForSingleObject(pi.hProcess, 5000);
    closeInfo(pi);
  }

  // The standard handles of the caller's start-up block reach the engine (its output is read).
  {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    CreatePipe(&readEnd, &writeEnd, &sa, 0);
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    PROCESS_INFORMATION pi{};
    const bool started = startSelf(L"child-report", job, true, pi, writeEnd);
    CloseHandle(writeEnd);
    char text[64] = {};
    DWORD got = 0, total = 0;
    while (started && total < sizeof text - 1 && ReadFile(readEnd, text + total, DWORD(sizeof text - 1 - total), &got, nullptr) && got)
      total += got;
    CloseHandle(readEnd);
    DWORD code = 99;
    if (started) {
      WaitForSingleObject(pi.hProcess, 10000);
      GetExitCodeProcess(pi.hProcess, &code);
      closeInfo(pi);
    }
    check("job: the engine's output reaches the caller's pipe", std::strstr(text, "in-job") != nullptr, text);
    check("job: the engine sees itself in a job from its first line", code == 10);
  }

  // Waiting for the engines to end: one that ends is waited for, one that stays runs out the time.
  {
    PROCESS_INFORMATION pi{};
    startSelf(L"child-sleep 300", job, true, pi);
    const DWORD t0 = GetTickCount();
    const bool empty = engine_job::waitUntilEmpty(job, 10000);
    const DWORD took = GetTickCount() - t0;
    check("job: waiting ends when the last engine ends", empty && took < 8000);
    closeInfo(pi);
    startSelf(L"child-sleep 20000", job, true, pi);
    check("job: waiting for an engine that stays runs out", !engine_job::waitUntilEmpty(job, 300));
    TerminateProcess(pi.hProcess, 0);
    WaitForSingleObject(pi.hProcess, 5000);
    closeInfo(pi);
  }

  // A client that dies at once after starting its engine takes the engine with it.
  {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    CreatePipe(&readEnd, &writeEnd, &sa, 0);
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    PROCESS_INFORMATION holder{};
    const bool started = startSelf(L"child-client", nullptr, false, holder, writeEnd);
    CloseHandle(writeEnd);
    char text[32] = {};
    DWORD got = 0;
    if (started) ReadFile(readEnd, text, sizeof text - 1, &got, nullptr);
    CloseHandle(readEnd);
    const DWORD engine = DWORD(std::strtoul(text, nullptr, 10));
    HANDLE engineHandle = engine ? OpenProcess(SYNCHRONIZE, FALSE, engine) : nullptr;
    if (started) {
      WaitForSingleObject(holder.hProcess, 10000);
      closeInfo(holder);
    }
    const bool ended = engineHandle && WaitForSingleObject(engineHandle, 5000) == WAIT_OBJECT_0;
    check("job: the engine ends with a client that crashed right after starting it", ended, text);
    if (engineHandle) {
      if (!ended) TerminateProcess(engineHandle, 0);
      CloseHandle(engineHandle);
    }
  }
}

// A descriptor from SDDL for a squatter's object (freed by the caller with LocalFree).
PSECURITY_DESCRIPTOR descriptor(const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr);
  return sd;
}

void singleInstanceChecks() {
  namespace si = single_instance::win32;
  const std::wstring sid = si::currentUserSid();
  check("instance: the user's SID is read", sid.rfind(L"S-1-5-", 0) == 0);
  DWORD session = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
  const std::wstring scoped = si::scopedName(L"kivvpn-0123");
  check("instance: the name carries the session and the SID",
        scoped == L"kivvpn-0123-s" + std::to_wstring(session) + L"-" + sid);

  // What a second claim finds, with the name free, held by this user, or held by a squatter.
  struct Squatter {
    const char* name;
    const wchar_t* sddl;  // a mutex made first with this descriptor; nullptr: an event instead
  };
  const std::wstring base = L"kivvpn-test-" + std::to_wstring(GetCurrentProcessId());
  const Squatter squatters[] = {
      {"instance: a name held by another owner is squatted", L"O:BAD:(A;;GA;;;WD)"},
      {"instance: a name whose access list shuts the user out is squatted", L"O:BAD:"},
      {"instance: a name held by an object of another kind is squatted", nullptr},
  };
  int n = 0;
  for (const Squatter& row : squatters) {
    const std::wstring name = base + L"-squat" + std::to_wstring(n++);
    const std::wstring full = L"Local\\" + name;
    HANDLE squat = nullptr;
    if (row.sddl) {
      PSECURITY_DESCRIPTOR sd = descriptor(row.sddl);
      SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
      squat = CreateMutexW(&sa, FALSE, full.c_str());
      LocalFree(sd);
    } else {
      squat = CreateEventW(nullptr, TRUE, FALSE, full.c_str());
    }
    if (!squat) {
      check(row.name, false, "the squatter's object was not made");
      continue;
    }
    HANDLE held = nullptr;
    const si::Claim got = si::claim(name, held);
    check(row.name, got == si::Claim::Squatted && !held);
    if (held) CloseHandle(held);
    CloseHandle(squat);
  }

  HANDLE first = nullptr;
  check("instance: a free name is claimed", si::claim(base, first) == si::Claim::First && first);
  HANDLE second = nullptr;
  check("instance: a second claim of this user finds it running", si::claim(base, second) == si::Claim::Running && !second);
  if (first) {
    // The object's owner is the user, and only the user is granted anything.
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD got = GetSecurityInfo(first, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                      &owner, nullptr, &dacl, nullptr, &sd);
    wchar_t* ownerText = nullptr;
    if (got == ERROR_SUCCESS && owner) ConvertSidToStringSidW(owner, &ownerText);
    check("instance: the claim's owner is the user", ownerText && sid == ownerText);
    if (ownerText) LocalFree(ownerText);
    bool onlyUser = got == ERROR_SUCCESS && dacl && dacl->AceCount > 0;
    for (DWORD i = 0; onlyUser && i < dacl->AceCount; ++i) {
      void* ace = nullptr;
      wchar_t* trustee = nullptr;
      if (!GetAce(dacl, i, &ace) || static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE ||
          !ConvertSidToStringSidW(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, &trustee)) {
        onlyUser = false;
        break;
      }
      onlyUser = sid == trustee;
      LocalFree(trustee);
    }
    check("instance: the claim's access list grants the user alone", onlyUser);
    if (sd) LocalFree(sd);
    CloseHandle(first);
  }
  HANDLE again = nullptr;
  check("instance: a name freed by its holder is claimed again", si::claim(base, again) == si::Claim::First && again);
  if (again) CloseHandle(again);
}

int child(int argc, wchar_t** argv) {
  const std::wstring mode = argv[1];
  if (mode == L"child-sleep") {
    Sleep(argc > 2 ? DWORD(std::wcstoul(argv[2], nullptr, 10)) : 1000);
    return 0;
  }
  if (mode == L"child-report") {
    BOOL inside = FALSE;
    IsProcessInJob(GetCurrentProcess(), nullptr, &inside);
    const char* text = inside ? "in-job\n" : "outside\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, DWORD(std::strlen(text)), &written, nullptr);
    return inside ? 10 : 11;
  }
  if (mode == L"child-client") {
    // Starts its engine in its own job, says its id and dies without any shutdown.
    PROCESS_INFORMATION pi{};
    if (!startSelf(L"child-sleep 20000", engine_job::clientJob(), true, pi)) return 2;
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%lu\n", static_cast<unsigned long>(pi.dwProcessId));
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, DWORD(n), &written, nullptr);
    TerminateProcess(GetCurrentProcess(), 3);
  }
  return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc > 1 && std::wcsncmp(argv[1], L"child-", 6) == 0) return child(argc, argv);
  engineJobChecks();
  singleInstanceChecks();
  std::printf("%d failure(s)\n", failures);
  return failures;
}
