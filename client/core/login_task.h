// The start at login on Windows: a scheduled task "Kiv B2B" that runs the client at the log on of
// the session's user with the highest run level. The program asks for elevation in its manifest,
// so a Run entry would be skipped at login, and an elevated client's HKCU may be another account's.
// The task's definition is built here from plain text (tested on every platform); the Task
// Scheduler's COM interface is used only on Windows. No Qt, so that a MinGW program runs it under
// wine.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kiv::login_task {

inline constexpr const char* kTaskName = "Kiv B2B";

// Why a task for this user and program cannot be made (empty: it can). The Task Scheduler expands
// %VARIABLES% in a command, so a path holding '%' could run another program.
std::string problem(std::string_view user, std::string_view exePath);

// The task's XML: a log on trigger and a principal for `user` ("DOMAIN\name"), an interactive
// token, run level highest, the action `"<exePath>" --login`, no time limit. UTF-8 here; it is
// handed to the Task Scheduler as UTF-16, which its declaration names.
std::string taskXml(std::string_view user, std::string_view exePath);

// What decides what a task does, as read from its XML (ours, or as the Task Scheduler keeps it,
// which may reorder, reindent or add defaults).
struct Fields {
  std::string principalUser;
  std::vector<std::string> triggers;      // element names under <Triggers>
  std::vector<std::string> triggerUsers;  // their <UserId>s (none: any user's log on)
  std::vector<std::string> triggersOff;   // their <Enabled>s that are not "true"
  std::string command, arguments, runLevel, logonType, enabled, timeLimit;
  bool operator==(const Fields&) const = default;
};
Fields fieldsOf(std::string_view xml);

// Whether the stored task does what the wanted one does; user names compare without regard to
// ASCII case (Windows account names are case-insensitive).
bool sameTask(const Fields& stored, const Fields& wanted);

// Whether `path` lies inside `folder` (case-insensitive, either separator, on a name boundary).
bool isInside(std::string_view path, std::string_view folder);

#ifdef _WIN32
// "DOMAIN\name" of the user of this process's session (not of its token: elevated with another
// account's credentials, the token is that administrator's). Empty when unknown.
std::wstring sessionUser();

// "DOMAIN\name" of an account the Task Scheduler keeps as its SID ("S-1-..."); anything else as it is.
std::string accountName(const std::string& stored);

// Where programs only administrators can change are installed (Program Files, both views).
std::vector<std::wstring> protectedProgramFolders();

struct SyncResult {
  long error = 0;          // 0, or the HRESULT of the step that failed
  std::string step;        // which step failed, or what was done: "registered", "unchanged", "removed", "absent"
  std::string refused;     // why a wanted task was not registered (an existing one is removed)
  long runEntryError = 0;  // removing the earlier form's Run entry: 0 or the Win32 error
};

// Registers the task for `user` and `exePath` when `wanted` (only when the stored one differs),
// removes it otherwise.
SyncResult syncTask(bool wanted, const std::wstring& user, const std::wstring& exePath);

// What the client does each time it reads the policy: the Run entry an earlier version kept is
// removed; the task is registered for this session's user while `wanted` and the program lies
// where only administrators write (a task that runs elevated must not run a program the user's
// own programs can replace), and removed otherwise.
SyncResult followPolicy(bool wanted, const std::wstring& exePath);

// The stored task's XML as UTF-8 (empty when there is none), for tests.
std::string storedTaskXml();
#endif

}  // namespace kiv::login_task
