// Paths, the tick clock and the stop event.
#include <algorithm>
#include <vector>

#include "platform/win32/win32_common.h"

#include <aclapi.h>
#include <sddl.h>

namespace kiv::guard::win32 {

namespace {

// Rights that let their holder change a file, or add, rename or delete in a folder.
constexpr ACCESS_MASK kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                                     FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                     GENERIC_ALL | MAXIMUM_ALLOWED;
// On a folder above the install folder only what lets its holder move, delete or re-grant what
// lies below counts: every user may create folders in C:\.
constexpr ACCESS_MASK kReplaceRights = FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_ALL | MAXIMUM_ALLOWED;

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

// SYSTEM, Administrators and TrustedInstaller: every other account or group (the installing
// user's own account and every group it belongs to, domain groups included) is someone who
// could replace what the LocalSystem service runs.
bool isTrustedAccount(PSID sid) {
  static const Sid system(WinLocalSystemSid), admins(WinBuiltinAdministratorsSid);
  return sid && (system.is(sid) || admins.is(sid) || isTrustedInstaller(sid));
}

std::string sidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!sid || !ConvertSidToStringSidW(sid, &text)) return "an unknown account";
  std::string out = narrow(text);
  LocalFree(text);
  return out;
}

// 0 when only SYSTEM, Administrators and TrustedInstaller can change the file or folder (for a
// parent folder: move or delete what lies below it); 5 with the reason otherwise; 2 and 3 (not
// there) as GetNamedSecurityInfoW returns them.
Error checkOwnerAndDacl(PSID owner, PACL dacl, ACCESS_MASK rights, const std::string& name, std::string& why) {
  Error result = 0;
  if (!dacl) {
    why = name + " has no access list: everyone may change it";
    result = ERROR_ACCESS_DENIED;
  }
  for (DWORD i = 0; dacl && i < dacl->AceCount && result == 0; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceFlags & INHERIT_ONLY_ACE) continue;
    // The plain and the conditional allow entries share this layout.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE) continue;
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (!(allowed->Mask & rights)) continue;
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if (isTrustedAccount(sid)) continue;
    why = name + " grants write access to " + sidText(sid);
    result = ERROR_ACCESS_DENIED;
  }
  // The owner may rewrite the access list at any time.
  if (result == 0 && !isTrustedAccount(owner)) {
    why = name + " is owned by " + sidText(owner) + ", not by SYSTEM, Administrators or TrustedInstaller";
    result = ERROR_ACCESS_DENIED;
  }
  return result;
}

Error checkNotWritableByOthers(const std::wstring& path, ACCESS_MASK rights, std::string& why) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD e = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                  &owner, nullptr, &dacl, nullptr, &sd);
  if (e != 0) return e;
  const Error result = checkOwnerAndDacl(owner, dacl, rights, narrow(path.c_str(), static_cast<int>(path.size())), why);
  LocalFree(sd);
  return result;
}

}  // namespace

Error checkInstallDescriptor(PSECURITY_DESCRIPTOR sd, bool parent, const std::string& name, std::string& why) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  BOOL present = FALSE, defaulted = FALSE;
  if (!GetSecurityDescriptorOwner(sd, &owner, &defaulted) || !GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted))
    return GetLastError();
  return checkOwnerAndDacl(owner, present ? dacl : nullptr, parent ? kReplaceRights : kWriteRights, name, why);
}

namespace {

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
    // The final path: a link or junction in the spelling would hide the folders that count.
    std::string resolved;
    const std::wstring module = wide(finalPath(modulePath, resolved) == 0 ? resolved : std::string(modulePath));
    const auto cut = module.find_last_of(L"\\/");
    if (cut == std::wstring::npos) return ERROR_INVALID_PARAMETER;
    const std::wstring folder = module.substr(0, cut);
    for (const std::wstring& path : {folder, module, folder + L"\\sing-box.exe", folder + L"\\xray.exe",
                                     folder + L"\\wintun.dll"}) {
      Error e = checkNotWritableByOthers(path, kWriteRights, why);
      if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) continue;
      if (e != 0) return e;
    }
    // Every folder above it, up to the drive's root ("C:\") or the share ("\\server\share\").
    std::wstring parent = folder;
    for (;;) {
      const auto up = parent.find_last_of(L'\\');
      if (up == std::wstring::npos || up < 2) break;
      parent = parent.substr(0, up);
      const bool root = parent.size() == 2 && parent[1] == L':';
      if (parent.rfind(L"\\\\", 0) == 0 && std::count(parent.begin(), parent.end(), L'\\') <= 3) break;
      if (Error e = checkNotWritableByOthers(root ? parent + L"\\" : parent, kReplaceRights, why)) return e;
      if (root) break;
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
