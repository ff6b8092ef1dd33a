// The registry work of the managed policy and of the start at login, in plain Win32 and the
// standard library (no Qt), so that a small program built with MinGW runs it under wine. The
// values read are plain structures on every platform (the conversion to a policy is tested on the
// build host).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kiv::win_registry {

// One value of the policy key as the policy reader takes it.
struct PolicyValue {
  enum class Kind { Text, Flag, Number, List, Refused };
  std::string name;  // UTF-8
  Kind kind = Kind::Refused;
  std::string text;                // Text: UTF-8; Refused: why ("has registry type REG_BINARY ...")
  bool flag = false;               // Flag: a REG_DWORD of 0 or 1
  std::uint32_t number = 0;        // Number: any other REG_DWORD
  std::vector<std::string> list;   // List: the entries of a REG_MULTI_SZ
};

struct PolicyValues {
  long openError = 0;      // 0: read (or the key is absent, see `present`)
  bool present = false;    // whether the key exists
  bool tooLarge = false;   // the values together exceed `maxBytes`: nothing is taken
  std::vector<PolicyValue> values;
  std::vector<std::string> problems;  // of the key as a whole ("a value name is too long")
};

#ifdef _WIN32
inline constexpr const wchar_t* kPolicyKey = L"SOFTWARE\\Policies\\Kiv B2B";

// Reads every value of HKLM\<subkey> (the 64-bit view). Only REG_SZ, REG_DWORD and REG_MULTI_SZ
// are taken; any other type is a Refused value that names its type.
PolicyValues readPolicyValues(const wchar_t* subkey, std::size_t maxBytes);

// The per-user start at login that earlier versions kept: value "Kiv B2B" of the user's Run key. The scheduled task replaces it (login_task.h).
inline constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const wchar_t* kRunValue = L"Kiv B2B";

// The path of this process's program (long paths included).
std::wstring currentExecutable();

// Removes that entry. Returns 0 (also when there was none) or the Win32 error.
long removeRunEntry();

// UTF-16 to UTF-8 (the registry's text to the client's).
std::string toUtf8(const wchar_t* text, std::size_t length);

#endif

}  // namespace kiv::win_registry
