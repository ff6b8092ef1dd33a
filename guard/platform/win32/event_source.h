// The guard's event source: its message (kiv-guard-events.mc) and its registration under the
// Application log, made at --install and removed at --uninstall. Plain Win32 and nothing else of
// the guard, so that the wine test builds it on its own.
#pragma once

#include <windows.h>

#include <string>

namespace kiv::guard::win32 {

inline constexpr wchar_t kEventSourceName[] = L"KivB2BGuard";
// KIV_GUARD_EVENT_ERROR of the message table: severity error, message 1.
inline constexpr DWORD kErrorEventId = 0xC0000001;

// Registers the source with `messageFile` (the executable, which holds the message table) as its
// EventMessageFile; 0 or the registry's error.
DWORD registerEventSource(const std::wstring& messageFile);
// Removes the registration; 0 also when there was none.
DWORD unregisterEventSource();

}  // namespace kiv::guard::win32
