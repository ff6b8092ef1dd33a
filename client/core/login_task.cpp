/*
 * Keeps a Task Scheduler entry that starts the program when the session's user logs on, at the
 * highest run level that user has. followPolicy() decides: problem() and isInside() check the user
 * and the path, then syncTask() registers, keeps or removes the task. taskXml() writes the
 * definition and fieldsOf() reads one back, so that sameTask() can compare the stored task with
 * the wanted one and an equal task is not written again. The text handling works on UTF-8 without
 * Windows calls; the COM part after it is compiled for Windows only.
 */
#include "core/login_task.h"

#include <cstddef>
#include <initializer_list>

#ifdef _WIN32
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <sddl.h>
#include <shlobj.h>

#include "core/win_registry.h"
#endif

namespace kiv::login_task {
namespace {

// textOf() resolves these same five entities, so a path such as C:\A&B comes back from fieldsOf()
// as it went into taskXml().
void appendEscaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
}

// Changes ASCII letters only, whatever the locale, so the bytes of multi-byte UTF-8 characters
// stay intact. Accented letters that differ in case therefore compare as different.
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool equalNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// "DOMAIN\name" and "name" are the same account when the names agree (the Task Scheduler may keep
// either form).
bool sameUser(std::string_view a, std::string_view b) {
  if (equalNoCase(a, b)) return true;
  const auto name = [](std::string_view u) {
    const std::size_t slash = u.rfind('\\');
    return slash == std::string_view::npos ? u : u.substr(slash + 1);
  };
  const bool aBare = a.find('\\') == std::string_view::npos, bBare = b.find('\\') == std::string_view::npos;
  return aBare != bBare && equalNoCase(name(a), name(b));
}

// Picks the sequence length by range: 0x20AC takes three bytes, E2 82 AC. A value of 0x110000 or
// more appends nothing, which textOf() relies on to drop a bad character reference.
void appendUtf8(std::string& out, unsigned long cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x110000) {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// An element's text with its entities resolved and the surrounding white space dropped.
std::string textOf(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '&') {
      out += raw[i];
      continue;
    }
    const std::size_t end = raw.find(';', i);
    // A '&' with no ';' within the next ten characters is kept as plain text. The longest code
    // point still fits: in "&#x10FFFF;" the ';' is nine characters on.
    if (end == std::string_view::npos || end - i > 10) {
      out += raw[i];
      continue;
    }
    const std::string_view name = raw.substr(i + 1, end - i - 1);
    if (name == "amp") out += '&';
    else if (name == "lt") out += '<';
    else if (name == "gt") out += '>';
    else if (name == "quot") out += '"';
    else if (name == "apos") out += '\'';
    else if (name.size() > 1 && name[0] == '#') {
      const bool hex = name[1] == 'x' || name[1] == 'X';
      unsigned long cp = 0;
      for (const char c : name.substr(hex ? 2 : 1)) {
        const int digit = c >= '0' && c <= '9' ? c - '0' : hex && lower(c) >= 'a' && lower(c) <= 'f' ? lower(c) - 'a' + 10 : -1;
        // The range is checked before each multiplication, so a long run of digits cannot
        // overflow; a bad digit or too large a value ends as 0x110000. "&#x41;" gives 4 * 16 + 1 =
        // 65, the letter A.
        if (digit < 0 || cp > 0x10FFFF) { cp = 0x110000; break; }
        cp = cp * (hex ? 16 : 10) + unsigned(digit);
      }
      appendUtf8(out, cp);
    } else {
      // An unknown entity is kept whole, with its '&' and ';'.
      out.append(raw.substr(i, end - i + 1));
    }
    i = end;
  }
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  // Trimming comes after the entities are resolved, so white space written as "&#10;" at either
  // end is dropped too.
  std::size_t b = 0, e = out.size();
  while (b < e && space(out[b])) ++b;
  while (e > b && space(out[e - 1])) --e;
  return out.substr(b, e - b);
}

}  // namespace

// Gives the reason why no task can be made for this user and path, or an empty string when one
// can. followPolicy() asks this before syncTask() reaches taskXml(), which escapes its input but
// does not check it.
std::string problem(std::string_view user, std::string_view exePath) {
  if (user.empty()) return "the session's user is unknown";
  if (exePath.empty()) return "the program's path is unknown";
  for (const char c : exePath) {
    if (c == '%') return "the program's path holds '%', which the Task Scheduler would expand";
    // taskXml() puts the path between quotes, so a quote inside would end the command early. The
    // cast matters where char is signed: the bytes of non-ASCII letters would be negative and
    // count as control characters.
    if (c == '"' || (unsigned char)c < 0x20) return "the program's path holds a quote or a control character";
  }
  for (const char c : user)
    if ((unsigned char)c < 0x20) return "the session's user name holds a control character";
  return {};
}

std::string taskXml(std::string_view user, std::string_view exePath) {
  std::string x;
  // The declaration says UTF-16 although this string is UTF-8, because syncTask() widens the text
  // before handing it to the Task Scheduler.
  x += "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n";
  x += "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n";
  x += "  <RegistrationInfo>\n    <Description>Starts Kiv B2B at log on, as the organisation's policy asks.</Description>\n";
  x += "  </RegistrationInfo>\n";
  x += "  <Triggers>\n    <LogonTrigger>\n      <Enabled>true</Enabled>\n      <UserId>";
  // The user is named twice: here it limits the trigger to that user's log on, and under
  // Principals it sets the account the task runs as.
  appendEscaped(x, user);
  x += "</UserId>\n    </LogonTrigger>\n  </Triggers>\n";
  x += "  <Principals>\n    <Principal id=\"Author\">\n      <UserId>";
  appendEscaped(x, user);
  // InteractiveToken runs the task in the user's own session and needs no stored password.
  // HighestAvailable gives an administrator the elevated token and a standard user the ordinary
  // one.
  x += "</UserId>\n      <LogonType>InteractiveToken</LogonType>\n      <RunLevel>HighestAvailable</RunLevel>\n";
  x += "    </Principal>\n  </Principals>\n";
  // No time limit (the default ends a task after 72 hours), on batteries too, normal priority
  // (the default is below normal), one client at a time.
  x += "  <Settings>\n";
  x += "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n";
  x += "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n";
  x += "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n";
  x += "    <AllowStartOnDemand>true</AllowStartOnDemand>\n";
  x += "    <Enabled>true</Enabled>\n";
  x += "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\n";
  x += "    <Priority>4</Priority>\n";
  x += "  </Settings>\n";
  // The quotes belong to the command's value, so a path with spaces stays one program name.
  // fieldsOf() returns them as part of `command`, and the comparison expects them on both sides.
  x += "  <Actions Context=\"Author\">\n    <Exec>\n      <Command>\"";
  appendEscaped(x, exePath);
  x += "\"</Command>\n      <Arguments>--login</Arguments>\n    </Exec>\n  </Actions>\n</Task>\n";
  return x;
}

// Scans the tags in one pass with a stack of open element names and takes a field's text when its
// element closes. Malformed input ends the scan early and keeps the fields found so far, so a
// damaged definition normally just differs from the wanted one.
Fields fieldsOf(std::string_view xml) {
  Fields f;
  std::vector<std::string> path;  // local names of the open elements
  std::size_t textStart = 0;
  std::size_t i = 0;
  // Compares the whole stack with the given names; an empty name fits any element, so {"Task",
  // "Triggers", "", "UserId"} covers every type of trigger.
  const auto at = [&](std::initializer_list<std::string_view> names) {
    if (path.size() != names.size()) return false;
    std::size_t k = 0;
    for (const std::string_view n : names) {
      if (!n.empty() && path[k] != n) return false;
      ++k;
    }
    return true;
  };
  while (i < xml.size()) {
    const std::size_t open = xml.find('<', i);
    if (open == std::string_view::npos) break;
    // Skipped up to "-->" rather than to the next '>', because a comment may itself contain tags.
    if (xml.compare(open, 4, "<!--") == 0) {
      const std::size_t end = xml.find("-->", open + 4);
      if (end == std::string_view::npos) break;
      i = end + 3;
      continue;
    }
    const std::size_t close = xml.find('>', open);
    if (close == std::string_view::npos) break;
    std::string_view tag = xml.substr(open + 1, close - open - 1);
    i = close + 1;
    if (tag.empty() || tag[0] == '?' || tag[0] == '!') continue;
    if (tag[0] == '/') {
      if (path.empty()) break;
      const std::string text = textOf(xml.substr(textStart, open - textStart));
      // The closing element is still on the stack here, so the path includes its own name. Single
      // fields keep the last value found, while users are collected over all triggers; a trigger
      // whose Enabled is not exactly "true" is listed by its element name.
      if (at({"Task", "Principals", "Principal", "UserId"})) f.principalUser = text;
      else if (at({"Task", "Principals", "Principal", "RunLevel"})) f.runLevel = text;
      else if (at({"Task", "Principals", "Principal", "LogonType"})) f.logonType = text;
      else if (at({"Task", "Triggers", "", "UserId"})) f.triggerUsers.push_back(text);
      else if (at({"Task", "Triggers", "", "Enabled"}) && text != "true") f.triggersOff.push_back(path[2]);
      else if (at({"Task", "Actions", "Exec", "Command"})) f.command = text;
      else if (at({"Task", "Actions", "Exec", "Arguments"})) f.arguments = text;
      else if (at({"Task", "Settings", "Enabled"})) f.enabled = text;
      else if (at({"Task", "Settings", "ExecutionTimeLimit"})) f.timeLimit = text;
      path.pop_back();
      continue;
    }
    const bool empty = tag.back() == '/';
    std::string_view name = tag.substr(0, tag.find_first_of(" \t\r\n/"));
    // A namespace prefix is dropped, so "t:Task" is matched as "Task".
    if (const std::size_t colon = name.find(':'); colon != std::string_view::npos) name = name.substr(colon + 1);
    // Triggers are recorded when they open, before the self-closing check, so that an empty
    // <BootTrigger/> counts as well and makes the task differ.
    if (path.size() == 2 && path[0] == "Task" && path[1] == "Triggers") f.triggers.emplace_back(name);
    if (empty) continue;
    if (path.size() >= 32) break;  // deeper than any task: not ours
    path.emplace_back(name);
    // Each opening tag moves the start of the text, so an element without children gets exactly
    // what stands between its own tags.
    textStart = i;
  }
  // What the Task Scheduler assumes where an element is left out.
  if (f.enabled.empty()) f.enabled = "true";
  // The wanted task states HighestAvailable and PT0S, so a stored one that leaves either element
  // out differs from it and is registered again.
  if (f.runLevel.empty()) f.runLevel = "LeastPrivilege";
  if (f.timeLimit.empty()) f.timeLimit = "PT72H";
  return f;
}

// User names are compared loosely, everything else exactly, including case and the order of
// triggers. Battery, priority and instance settings take no part: a change to those alone in
// taskXml() does not replace a task already registered.
bool sameTask(const Fields& stored, const Fields& wanted) {
  if (!sameUser(stored.principalUser, wanted.principalUser)) return false;
  if (stored.triggerUsers.size() != wanted.triggerUsers.size()) return false;
  for (std::size_t k = 0; k < stored.triggerUsers.size(); ++k)
    if (!sameUser(stored.triggerUsers[k], wanted.triggerUsers[k])) return false;
  return stored.triggers == wanted.triggers && stored.triggersOff == wanted.triggersOff && stored.command == wanted.command &&
         stored.arguments == wanted.arguments && stored.runLevel == wanted.runLevel &&
         stored.logonType == wanted.logonType && stored.enabled == wanted.enabled &&
         stored.timeLimit == wanted.timeLimit;
}

bool isInside(std::string_view path, std::string_view folder) {
  const auto normal = [](std::string_view p) {
    std::string out;
    for (const char c : p) out += c == '/' ? '\\' : lower(c);
    if (out.rfind("\\\\?\\", 0) == 0) out.erase(0, 4);
    while (!out.empty() && out.back() == '\\') out.pop_back();
    return out;
  };
  const std::string p = normal(path), d = normal(folder);
  // The character after the folder must be a separator; without that test C:\Program Files
  // (x86)\a.exe would count as inside C:\Program Files. The folder itself is not inside itself,
  // and an empty folder holds nothing.
  if (d.empty() || p.size() <= d.size() + 1 || p.compare(0, d.size(), d) != 0 || p[d.size()] != '\\') return false;
  // A "." or ".." step could lead back out.
  const std::string rest = p.substr(d.size()) + '\\';
  // `rest` starts with a backslash and has one appended, so a step at either end is found too,
  // while a name such as "a..b" passes.
  return rest.find("\\.\\") == std::string::npos && rest.find("\\..\\") == std::string::npos;
}

#ifdef _WIN32
namespace {

// The Task Scheduler's interfaces, declared from their documentation up to the last method used
// (the order of a vtable is the interface's).
struct RegisteredTask : IDispatch {
  // Methods that are never called still hold their place: removing or moving one would make
  // get_Xml call another function. Where only the place matters, interface results are typed as
  // plain IUnknown.
  virtual HRESULT STDMETHODCALLTYPE get_Name(BSTR*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Path(BSTR*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_State(int*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Enabled(VARIANT_BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Enabled(VARIANT_BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE Run(VARIANT, IUnknown**) = 0;
  virtual HRESULT STDMETHODCALLTYPE RunEx(VARIANT, LONG, LONG, BSTR, IUnknown**) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetInstances(LONG, IUnknown**) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_LastRunTime(DATE*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_LastTaskResult(LONG*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_NumberOfMissedRuns(LONG*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_NextRunTime(DATE*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Definition(IUnknown**) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Xml(BSTR*) = 0;
};

struct TaskFolder : IDispatch {
  virtual HRESULT STDMETHODCALLTYPE get_Name(BSTR*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Path(BSTR*) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetFolder(BSTR, TaskFolder**) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetFolders(LONG, IUnknown**) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateFolder(BSTR, VARIANT, TaskFolder**) = 0;
  virtual HRESULT STDMETHODCALLTYPE DeleteFolder(BSTR, LONG) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTask(BSTR, RegisteredTask**) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTasks(LONG, IUnknown**) = 0;
  virtual HRESULT STDMETHODCALLTYPE DeleteTask(BSTR, LONG) = 0;
  virtual HRESULT STDMETHODCALLTYPE RegisterTask(BSTR path, BSTR xml, LONG flags, VARIANT user, VARIANT password,
                                                 int logonType, VARIANT sddl, RegisteredTask** task) = 0;
};

struct TaskService : IDispatch {
  virtual HRESULT STDMETHODCALLTYPE GetFolder(BSTR, TaskFolder**) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRunningTasks(LONG, IUnknown**) = 0;
  virtual HRESULT STDMETHODCALLTYPE NewTask(DWORD, IUnknown**) = 0;
  virtual HRESULT STDMETHODCALLTYPE Connect(VARIANT server, VARIANT user, VARIANT domain, VARIANT password) = 0;
};

constexpr CLSID kTaskSchedulerClass = {0x0f87369f, 0xa4e5, 0x4cfc, {0xbd, 0x3e, 0x73, 0xe6, 0x15, 0x45, 0x72, 0xdd}};
constexpr IID kTaskServiceInterface = {0x2faba4c7, 0x4da9, 0x4013, {0x96, 0x97, 0x20, 0xcc, 0x3f, 0xd4, 0x0f, 0x85}};
constexpr LONG kCreateOrUpdate = 6;        // TASK_CREATE_OR_UPDATE
constexpr int kLogonInteractiveToken = 3;  // TASK_LOGON_INTERACTIVE_TOKEN
// syncTask() takes this code as "there is no such task" rather than as a failure.
const HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

// The session queries of wtsapi32.
extern "C" __declspec(dllimport) BOOL WINAPI WTSQuerySessionInformationW(HANDLE server, DWORD session, int infoClass,
                                                                         LPWSTR* buffer, DWORD* bytes);
extern "C" __declspec(dllimport) void WINAPI WTSFreeMemory(PVOID memory);
constexpr DWORD kCurrentSession = DWORD(-1);  // WTS_CURRENT_SESSION
constexpr int kWtsUserName = 5, kWtsDomainName = 7;

// With error 0, `step` names the outcome, such as "registered"; otherwise it names the step that
// failed.
SyncResult result(long error, const char* step) {
  SyncResult r;
  r.error = error;
  r.step = step;
  return r;
}

// Owns one COM reference and releases it at the end of the scope. out() does not release a pointer
// already held, so it is for an empty Ref, and a Ref must not be copied, or both would release the
// same reference. Check the call's HRESULT before using ->.
template <class T>
struct Ref {
  T* p = nullptr;
  ~Ref() {
    if (p) p->Release();
  }
  T** out() { return &p; }
  T* operator->() const { return p; }
};

// Owns one BSTR, either allocated from a wide string or left null for a getter to fill through &b.
// SysFreeString accepts null, so a getter that failed needs no special case.
struct Bstr {
  BSTR b;
  explicit Bstr(const std::wstring& s) : b(SysAllocStringLen(s.data(), UINT(s.size()))) {}
  Bstr() : b(nullptr) {}
  ~Bstr() { SysFreeString(b); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
};

// The first call measures and the second fills. The length is passed explicitly, so no terminator
// is counted. A failed conversion gives an empty string, which problem() then reports as an
// unknown user or path.
std::string utf8(const wchar_t* text, std::size_t length) {
  if (length == 0) return {};
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, int(length), nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return {};
  std::string out(std::size_t(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, int(length), out.data(), bytes, nullptr, nullptr);
  return out;
}

std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  const int units = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
  if (units <= 0) return {};
  std::wstring out(std::size_t(units), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), out.data(), units);
  return out;
}

std::wstring sessionText(int infoClass) {
  LPWSTR buffer = nullptr;
  DWORD bytes = 0;
  if (!WTSQuerySessionInformationW(nullptr, kCurrentSession, infoClass, &buffer, &bytes) || !buffer) return {};
  // `bytes` covers the whole buffer with its terminator, so the length is searched within it: "ab"
  // takes 6 bytes, or 3 units, and gives 2 characters. The copy is made before the buffer is
  // freed.
  std::wstring out(buffer, wcsnlen(buffer, bytes / sizeof(wchar_t)));
  WTSFreeMemory(buffer);
  return out;
}

// COM for this thread while it lasts; a thread that already has it (the toolkit's, in another
// apartment) keeps it.
struct ComScope {
  HRESULT hr;
  ComScope() : hr(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ~ComScope() {
    // Only a successful CoInitializeEx is balanced. RPC_E_CHANGED_MODE means COM is usable here
    // but was started by someone else, and must not be ended by us.
    if (SUCCEEDED(hr)) CoUninitialize();
  }
  bool usable() const { return SUCCEEDED(hr) || hr == RPC_E_CHANGED_MODE; }
};

struct Connection {
  // Members are destroyed in reverse order, so `com` must stay first: the folder and the service
  // have to be released before CoUninitialize.
  ComScope com;
  Ref<TaskService> service;
  Ref<TaskFolder> root;
  SyncResult failure;
  bool open() {
    if (!com.usable()) return fail(com.hr, "COM");
    HRESULT hr = CoCreateInstance(kTaskSchedulerClass, nullptr, CLSCTX_INPROC_SERVER, kTaskServiceInterface,
                                  reinterpret_cast<void**>(service.out()));
    if (FAILED(hr)) return fail(hr, "the Task Scheduler");
    VARIANT none;
    VariantInit(&none);
    // Empty variants mean the local computer and the current user. The service must be connected
    // before it can give out folders.
    if (FAILED(hr = service->Connect(none, none, none, none))) return fail(hr, "connecting to the Task Scheduler");
    Bstr rootPath(L"\\");
    if (FAILED(hr = service->GetFolder(rootPath.b, root.out()))) return fail(hr, "the tasks' root folder");
    return true;
  }
  bool fail(HRESULT hr, const char* step) {
    failure = result(long(hr), step);
    return false;
  }
};

}  // namespace

// The Task Scheduler may keep a user as a SID, while the wanted task holds a name. A SID that
// cannot be parsed or looked up is returned unchanged; it then matches no name and the task is
// registered again.
std::string accountName(const std::string& stored) {
  if (stored.rfind("S-1-", 0) != 0) return stored;
  PSID sid = nullptr;
  if (!ConvertStringSidToSidW(wide(stored).c_str(), &sid)) return stored;
  wchar_t name[256], domain[256];
  DWORD nameLength = 256, domainLength = 256;
  SID_NAME_USE use;
  const BOOL found = LookupAccountSidW(nullptr, sid, name, &nameLength, domain, &domainLength, &use);
  // Freed before the result is looked at, so both outcomes release it.
  LocalFree(sid);
  if (!found) return stored;
  std::wstring account = domainLength ? std::wstring(domain, domainLength) + L"\\" : std::wstring();
  account.append(name, nameLength);
  return utf8(account.data(), account.size());
}

// Asks for the user logged on to the session, not the account of this process: after elevation
// with another account's password the two differ. Without a name the result is empty, and
// problem() refuses it.
std::wstring sessionUser() {
  const std::wstring name = sessionText(kWtsUserName);
  if (name.empty()) return {};
  const std::wstring domain = sessionText(kWtsDomainName);
  return domain.empty() ? name : domain + L"\\" + name;
}

std::vector<std::wstring> protectedProgramFolders() {
  std::vector<std::wstring> out;
  for (const GUID& id : {FOLDERID_ProgramFiles, FOLDERID_ProgramFilesX86}) {
    PWSTR path = nullptr;
    if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path)) && path && *path) out.emplace_back(path);
    // Needed after a failed call as well; CoTaskMemFree accepts null.
    CoTaskMemFree(path);
  }
  return out;
}

// An empty result stands for no task as well as for any failure on the way. The users in it are as
// stored, without accountName() applied.
std::string storedTaskXml() {
  Connection c;
  if (!c.open()) return {};
  Ref<RegisteredTask> task;
  Bstr name(wide(kTaskName));
  if (FAILED(c.root->GetTask(name.b, task.out()))) return {};
  Bstr xml;
  if (FAILED(task->get_Xml(&xml.b)) || !xml.b) return {};
  return utf8(xml.b, SysStringLen(xml.b));
}

// Brings the registered task into the wanted state and writes only when something differs, so it
// can be called repeatedly. `user` and `exePath` are used only when the task is wanted.
SyncResult syncTask(bool wanted, const std::wstring& user, const std::wstring& exePath) {
  Connection c;
  if (!c.open()) return c.failure;
  Bstr name(wide(kTaskName));
  Ref<RegisteredTask> existing;
  const HRESULT found = c.root->GetTask(name.b, existing.out());
  // Any error other than "not found" leaves it unknown whether a task exists, so nothing is
  // changed.
  if (FAILED(found) && found != kNotFound) return result(long(found), "reading the task");
  if (!wanted) {
    if (FAILED(found)) return result(0, "absent");
    const HRESULT hr = c.root->DeleteTask(name.b, 0);
    // A task that disappeared between the lookup and this call counts as removed.
    if (FAILED(hr) && hr != kNotFound) return result(long(hr), "removing the task");
    return result(0, "removed");
  }
  const std::string xml = taskXml(utf8(user.data(), user.size()), utf8(exePath.data(), exePath.size()));
  if (SUCCEEDED(found)) {
    Bstr stored;
    // If the stored definition cannot be read, no comparison is made and the task is registered
    // over it.
    if (SUCCEEDED(existing->get_Xml(&stored.b)) && stored.b) {
      Fields current = fieldsOf(utf8(stored.b, SysStringLen(stored.b)));
      current.principalUser = accountName(current.principalUser);
      for (std::string& u : current.triggerUsers) u = accountName(u);
      // The wanted side is parsed from its own XML too, so both sides have gone through the same
      // unescaping, trimming and defaults.
      if (sameTask(current, fieldsOf(xml))) return result(0, "unchanged");
    }
  }
  Bstr definition(wide(xml));
  VARIANT account, none;
  VariantInit(&account);
  VariantInit(&none);
  Bstr userName(user);
  account.vt = VT_BSTR;
  // The variant only borrows the string, so it is not cleared here; userName must outlive the
  // RegisterTask call.
  account.bstrVal = userName.b;  // owned by userName
  Ref<RegisteredTask> registered;
  const HRESULT hr = c.root->RegisterTask(name.b, definition.b, kCreateOrUpdate, account, none,
                                          kLogonInteractiveToken, none, registered.out());
  if (FAILED(hr)) return result(long(hr), "registering the task");
  return result(0, "registered");
}

// The Run entry is removed first whether or not the task is wanted, and an error there is reported
// in runEntryError without stopping the rest.
SyncResult followPolicy(bool wanted, const std::wstring& exePath) {
  const long runEntry = win_registry::removeRunEntry();
  std::wstring user;
  std::string refused;
  if (wanted) {
    user = sessionUser();
    refused = problem(utf8(user.data(), user.size()), utf8(exePath.data(), exePath.size()));
    if (refused.empty()) {
      bool inside = false;
      for (const std::wstring& folder : protectedProgramFolders())
        inside = inside || isInside(utf8(exePath.data(), exePath.size()), utf8(folder.data(), folder.size()));
      // The task may start the program elevated, so the file must lie where an ordinary user
      // cannot replace it.
      if (!inside) refused = "the program is not installed under Program Files, where only administrators write";
    }
  }
  // A refusal is handled like "not wanted": a task registered earlier is removed, and `refused`
  // tells the caller why.
  SyncResult out = syncTask(wanted && refused.empty(), user, exePath);
  out.refused = refused;
  out.runEntryError = runEntry;
  return out;
}
#endif

}  // namespace kiv::login_task
