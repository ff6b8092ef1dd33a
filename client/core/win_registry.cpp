/*
 * Reads the values of a machine-wide registry key into plain structures, and separately finds the
 * program's own path and deletes its per-user start entry. Each value is enumerated twice, for its
 * size and then for its data, and turned into text, a flag, a number or a list. A value that
 * cannot be used stays in the result as Refused with the reason in its text, so one bad value does
 * not stop the others. Exceeding the byte limit discards them all.
 */
#include "core/win_registry.h"

#ifdef _WIN32

#include <windows.h>

#include <cstring>

namespace kiv::win_registry {
namespace {

const char* typeName(DWORD type) {
  switch (type) {
    case REG_NONE: return "REG_NONE";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_BINARY: return "REG_BINARY";
    case REG_DWORD_BIG_ENDIAN: return "REG_DWORD_BIG_ENDIAN";
    case REG_LINK: return "REG_LINK";
    case REG_QWORD: return "REG_QWORD";
    default: return nullptr;
  }
}

std::string refusedType(DWORD type) {
  const char* name = typeName(type);
  return std::string("has registry type ") + (name ? name : "number " + std::to_string(type)) +
         "; only REG_SZ, REG_DWORD and REG_MULTI_SZ are read";
}

// Value names are at most 16383 characters; data is read in a second call, retried when the value
// grew in between (an administrator's tool writing it).
constexpr DWORD kNameUnits = 16384;

}  // namespace

std::string toUtf8(const wchar_t* text, std::size_t length) {
  if (length == 0) return {};
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, int(length), nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return {};
  std::string out(std::size_t(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, int(length), out.data(), bytes, nullptr, nullptr);
  return out;
}

PolicyValues readPolicyValues(const wchar_t* subkey, std::size_t maxBytes) {
  PolicyValues out;
  HKEY key = nullptr;
  const LONG opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, subkey, 0, KEY_READ | KEY_WOW64_64KEY, &key);
  // An absent key is no error: `present` stays false and `openError` stays 0.
  if (opened == ERROR_FILE_NOT_FOUND) return out;
  if (opened != ERROR_SUCCESS) {
    out.openError = opened;
    return out;
  }
  out.present = true;
  std::vector<wchar_t> name(kNameUnits);
  std::vector<unsigned char> data;
  std::size_t total = 0;
  for (DWORD index = 0;; ++index) {
    DWORD nameLength = kNameUnits;
    DWORD type = 0;
    DWORD size = 0;
    LONG r = RegEnumValueW(key, index, name.data(), &nameLength, nullptr, &type, nullptr, &size);
    if (r == ERROR_NO_MORE_ITEMS) break;
    if (r != ERROR_SUCCESS) {
      out.problems.push_back("the policy key cannot be read (error " + std::to_string(r) + ")");
      break;
    }
    for (int attempt = 0; attempt < 4; ++attempt) {
      // Leaves before allocating; `r` is still a success here, so the size check after the loop is
      // what rejects the value.
      if (size > maxBytes) break;
      data.assign(std::size_t(size) + 4, 0);  // room for terminators the value may lack
      DWORD got = size;
      // The call before replaced this with the length of the name, so the full capacity is set
      // again.
      nameLength = kNameUnits;
      r = RegEnumValueW(key, index, name.data(), &nameLength, nullptr, &type, data.data(), &got);
      if (r == ERROR_MORE_DATA) {
        // `got` now holds the size needed. If the value outgrows all four attempts, `r` keeps this
        // error and the value is reported as Refused.
        size = got;
        continue;
      }
      size = got;
      break;
    }
    total += size;
    if (size > maxBytes || total > maxBytes) {
      RegCloseKey(key);
      out.values.clear();
      out.tooLarge = true;
      return out;
    }
    PolicyValue v;
    v.name = toUtf8(name.data(), nameLength);
    if (r != ERROR_SUCCESS) {
      v.text = "cannot be read (error " + std::to_string(r) + ")";
      out.values.push_back(std::move(v));
      continue;
    }
    const auto* wide = reinterpret_cast<const wchar_t*>(data.data());
    // An odd trailing byte is dropped: 7 bytes give 3 units.
    const std::size_t units = size / sizeof(wchar_t);
    if (type == REG_SZ) {
      std::size_t n = 0;
      while (n < units && wide[n] != L'\0') ++n;
      v.kind = PolicyValue::Kind::Text;
      v.text = toUtf8(wide, n);
    } else if (type == REG_DWORD) {
      // `kind` is left at its default, Refused, so the text is read as the reason.
      if (size != sizeof(DWORD)) {
        v.text = "is a REG_DWORD of " + std::to_string(size) + " bytes";
      } else {
        DWORD n = 0;
        std::memcpy(&n, data.data(), sizeof n);
        if (n <= 1) {
          v.kind = PolicyValue::Kind::Flag;
          v.flag = n == 1;
        } else {
          v.kind = PolicyValue::Kind::Number;
          v.number = n;
        }
      }
    } else if (type == REG_MULTI_SZ) {
      // Entries end at a terminator; an empty entry ends the list (the format's double terminator).
      v.kind = PolicyValue::Kind::List;
      std::size_t start = 0;
      // Runs one step past the data so that a last entry without a terminator is still taken. For
      // "a", 0, "bc", 0, 0 the entries end at 1 and 4; at 5 `i` equals `start` and the list ends.
      for (std::size_t i = 0; i <= units; ++i) {
        if (i < units && wide[i] != L'\0') continue;
        if (i == start) break;
        v.list.push_back(toUtf8(wide + start, i - start));
        start = i + 1;
      }
    } else {
      v.text = refusedType(type);
    }
    out.values.push_back(std::move(v));
  }
  RegCloseKey(key);
  return out;
}

std::wstring currentExecutable() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
    if (n == 0) return {};
    // A result equal to the buffer size means the path was cut short, so only a smaller one is
    // complete.
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    if (path.size() >= 32768) return {};
    path.resize(path.size() * 2);  // cut short: a longer buffer
  }
}

long removeRunEntry() {
  HKEY key = nullptr;
  LONG r = RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, &key);
  if (r == ERROR_FILE_NOT_FOUND) return 0;
  if (r != ERROR_SUCCESS) return r;
  r = RegDeleteValueW(key, kRunValue);
  RegCloseKey(key);
  // An entry that is already gone counts as removed, so repeated calls succeed.
  return r == ERROR_FILE_NOT_FOUND ? 0 : r;
}

}  // namespace kiv::win_registry

#endif
