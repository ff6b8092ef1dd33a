// Paths, the tick clock and the stop event.
#include <vector>

#include "platform/win32/win32_common.h"

#include <aclapi.h>
#include <sddl.h>

namespace kiv::guard::win32 {

namespace {

// Rights that let their holder replace or change a file, or add to or rename in a folder.
constexpr ACCESS_MASK kChangeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                                      WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

struct Sid {
  BYTE bytes[SECURITY_MAX_SID_SIZE];
  bool ok = false;
  explicit Sid(WELL_KNOWN_SID_TYPE type) {
    DWORD n = sizeof bytes;
    ok = CreateWellKnownSid(type, nullptr, bytes, &n) != FALSE;
  }
  bool is(PSID other) const { return ok && EqualSid(const_cast<BYTE*>(bytes), other); }
};

bool isTrustedInstaller(PSID sid) {
  PSID ti = nullptr;
  if (!ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", &ti)) return false;
  const bool same = EqualSid(ti, sid) != FALSE;
  LocalFree(ti);
  return same;
}

// The installing administrator's own account (the owner of what an elevated setup creates
// where the policy does not make the Administrators group the owner).
bool isCurrentUser(PSID sid) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  BYTE buf[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD n = 0;
  const bool same = GetTokenInformation(token, TokenUser, buf, sizeof buf, &n) &&
                    EqualSid(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, sid);
  CloseHandle(token);
  return same;
}

// 0 when only administrators can change the file or folder; 5 with the reason otherwise; 2 and
// 3 (not there) count as safe for the optional engines.
Error checkNotWritableByUsers(const std::wstring& path, std::string& why) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD e = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                  &owner, nullptr, &dacl, nullptr, &sd);
  if (e != 0) return e;
  const std::string name = narrow(path.c_str(), static_cast<int>(path.size()));
  Error result = 0;
  const Sid system(WinLocalSystemSid), admins(WinBuiltinAdministratorsSid);
  const Sid others[] = {Sid(WinWorldSid), Sid(WinBuiltinUsersSid), Sid(WinAuthenticatedUserSid), Sid(WinInteractiveSid)};
  if (!owner || !(system.is(owner) || admins.is(owner) || isTrustedInstaller(owner) || isCurrentUser(owner))) {
    why = name + " is owned by an account that is not an administrator";
    result = ERROR_ACCESS_DENIED;
  } else if (!dacl) {
    why = name + " has no access list: everyone may change it";
    result = ERROR_ACCESS_DENIED;
  } else {
    for (DWORD i = 0; i < dacl->AceCount && result == 0; ++i) {
      void* ace = nullptr;
      if (!GetAce(dacl, i, &ace)) continue;
      const auto* header = static_cast<ACE_HEADER*>(ace);
      if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
      const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      if (!(allowed->Mask & kChangeRights)) continue;
      PSID sid = const_cast<DWORD*>(&allowed->SidStart);
      for (const Sid& other : others)
        if (other.is(sid)) {
          why = name + " grants write access to standard users";
          result = ERROR_ACCESS_DENIED;
        }
    }
  }
  LocalFree(sd);
  return result;
}

class Win32System : public System {
 public:
  PathRules pathRules() const override { return kWindowsPathRules; }
  bool pathsEqualIgnoringCase(std::string_view a, std::string_view b) const override {
    std::wstring wa = wide(a), wb = wide(b);
    return CompareStringOrdinal(wa.c_str(), static_cast<int>(wa.size()), wb.c_str(), static_cast<int>(wb.size()),
                                TRUE) == CSTR_EQUAL;
  }
  Error modulePath(std::string& out) override {
    std::vector<wchar_t> buf(32768);
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0 || n >= buf.size()) return n == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER;
    out = narrow(buf.data(), static_cast<int>(n));
    return 0;
  }
  Error finalPath(std::string_view path, std::string& out) override {
    std::string folded(path);
    for (char& c : folded)
      if (c == '/') c = '\\';
    HANDLE h = CreateFileW(wide(folded).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return GetLastError();
    std::vector<wchar_t> buf(32768);
    DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    Error e = n == 0 ? GetLastError() : n >= buf.size() ? ERROR_INSUFFICIENT_BUFFER : 0;
    CloseHandle(h);
    if (e != 0) return e;
    std::wstring p(buf.data(), n);
    if (p.rfind(L"\\\\?\\UNC\\", 0) == 0) p = L"\\\\" + p.substr(8);
    else if (p.rfind(L"\\\\?\\", 0) == 0) p = p.substr(4);
    out = narrow(p.c_str(), static_cast<int>(p.size()));
    return 0;
  }
  Error checkInstallFolder(std::string_view modulePath, std::string& why) override {
    const std::wstring module = wide(modulePath);
    const auto cut = module.find_last_of(L"\\/");
    if (cut == std::wstring::npos) return ERROR_INVALID_PARAMETER;
    const std::wstring folder = module.substr(0, cut);
    for (const std::wstring& path : {folder, module, folder + L"\\sing-box.exe", folder + L"\\xray.exe"}) {
      Error e = checkNotWritableByUsers(path, why);
      if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) continue;
      if (e != 0) return e;
    }
    return 0;
  }
  std::uint64_t tickCount() override { return GetTickCount64(); }
  std::unique_ptr<StopEvent> createStopEvent(Error& error) override {
    HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!h) {
      error = GetLastError();
      return nullptr;
    }
    return std::make_unique<Win32StopEvent>(h);
  }
};

}  // namespace

std::unique_ptr<System> createSystem() { return std::make_unique<Win32System>(); }

}  // namespace kiv::guard::win32
