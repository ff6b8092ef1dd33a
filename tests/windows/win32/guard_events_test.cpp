// The guard's event source under wine: the message table inside kiv-guard.exe formats the error
// event as Event Viewer does (EventMessageFile, loaded as data, FormatMessage), and the source's
// registration is written and removed.
//   guard_events_test.exe <path of kiv-guard.exe>
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/win32/event_source.h"

using namespace kiv::guard::win32;

namespace {

int failures = 0;

void check(const char* name, bool ok, const std::wstring& detail = {}) {
  std::printf("%s %s%s%ls\n", ok ? "ok  " : "FAIL", name, detail.empty() ? "" : ": ", detail.c_str());
  std::fflush(stdout);
  if (!ok) ++failures;
}

const wchar_t kKey[] = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\KivB2BGuard";

bool readValue(const wchar_t* name, DWORD& type, std::wstring& text, DWORD& number) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
  BYTE data[2048] = {};
  DWORD size = sizeof data - sizeof(wchar_t);
  const bool ok = RegQueryValueExW(key, name, nullptr, &type, data, &size) == ERROR_SUCCESS;
  RegCloseKey(key);
  if (!ok) return false;
  if (type == REG_DWORD) number = *reinterpret_cast<DWORD*>(data);
  else text = reinterpret_cast<wchar_t*>(data);
  return true;
}

bool keyExists() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// What Event Viewer shows for the error event from the message file the registration names.
std::wstring describe(const std::wstring& messageFile, const wchar_t* insertion) {
  wchar_t expanded[MAX_PATH * 2];
  if (!ExpandEnvironmentStringsW(messageFile.c_str(), expanded, MAX_PATH * 2)) return L"(not expanded)";
  HMODULE module = LoadLibraryExW(expanded, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (!module) return L"(not loaded)";
  const DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>(insertion)};
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_ARGUMENT_ARRAY,
                                 module, kErrorEventId, MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL),
                                 reinterpret_cast<wchar_t*>(&text), 0, reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(args)));
  std::wstring out = n ? std::wstring(text, n) : L"(no message " + std::to_wstring(GetLastError()) + L")";
  if (text) LocalFree(text);
  FreeLibrary(module);
  while (!out.empty() && (out.back() == L'\n' || out.back() == L'\r')) out.pop_back();
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  const std::wstring guard = argv[1];
  check("events: a registration left by nobody is removed without an error", unregisterEventSource() == 0);
  check("events: the source is registered", registerEventSource(guard) == 0);
  DWORD type = 0, number = 0;
  std::wstring file;
  check("events: EventMessageFile names the executable",
        readValue(L"EventMessageFile", type, file, number) && type == REG_EXPAND_SZ && file == guard, file);
  check("events: TypesSupported is error, warning and information",
        readValue(L"TypesSupported", type, file, number) && type == REG_DWORD && number == 7);
  const wchar_t* text = L"Kiv B2B protection error 231: the pipe's name is held by squatter.exe (pid 42)";
  const std::wstring shown = describe(file, text);
  check("events: the error event reads as its text in Event Viewer", shown == text, shown);
  check("events: registering again keeps one registration", registerEventSource(guard) == 0 && keyExists());
  check("events: the registration is removed", unregisterEventSource() == 0 && !keyExists());
  check("events: removing it twice is no error", unregisterEventSource() == 0);
  std::printf("%d failure(s)\n", failures);
  return failures;
}
