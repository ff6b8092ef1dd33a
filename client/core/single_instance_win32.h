// The single-instance claim on Windows: a mutex in the session's own namespace (Local\), named
// after the session and the user's SID, made with an owner and access list of the user alone.
// Plain Win32, no Qt: the wine test builds it with MinGW on its own.
#pragma once

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

namespace kiv::single_instance::win32 {

// The user's SID as text ("S-1-5-21-…"); empty when the token cannot be read.
std::wstring currentUserSid();

// `base` + "-s" + the session id + "-" + the user's SID: the same user in another session, or
// another user in this one, gets another name. Empty when the SID cannot be read.
std::wstring scopedName(const std::wstring& base);

enum class Claim {
  First,     // the name was free: this process holds it now
  Running,   // held by this user already: another client of this user and profile runs
  Squatted,  // held by an object of another owner or kind, or one this user may not open
  Failed,    // the claim could not be made (no user, no memory)
};

// Claims L"Local\\" + `name`. On First, `held` is the handle to keep for the life of the process
// (the system releases it however the process ends); otherwise it is nullptr.
Claim claim(const std::wstring& name, HANDLE& held);

}  // namespace kiv::single_instance::win32

#endif
