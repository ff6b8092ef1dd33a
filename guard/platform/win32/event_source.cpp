/*
 * Creates and removes the registry key that lets Event Viewer find message text for events logged
 * under kEventSourceName. Both functions work on the path built by sourceKey and pass registry
 * errors back to the caller.
 */
#include "platform/win32/event_source.h"

namespace kiv::guard::win32 {

namespace {

std::wstring sourceKey() {
  return std::wstring(L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\") + kEventSourceName;
}

}  // namespace

DWORD registerEventSource(const std::wstring& messageFile) {
  HKEY key = nullptr;
  DWORD e = RegCreateKeyExW(HKEY_LOCAL_MACHINE, sourceKey().c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
  if (e != ERROR_SUCCESS) return e;
  // The registry wants the size in bytes with the terminating null included: a path of 10
  // characters gives (10 + 1) * 2 = 22.
  const auto bytes = static_cast<DWORD>((messageFile.size() + 1) * sizeof(wchar_t));
  e = RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(messageFile.c_str()), bytes);
  if (e == ERROR_SUCCESS) {
    const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    e = RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof types);
  }
  RegCloseKey(key);
  return e;
}

DWORD unregisterEventSource() {
  const DWORD e = RegDeleteKeyW(HKEY_LOCAL_MACHINE, sourceKey().c_str());
  return e == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : e;
}

}  // namespace kiv::guard::win32
