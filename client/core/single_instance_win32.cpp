#include "core/single_instance_win32.h"

#ifdef _WIN32
#include <aclapi.h>
#include <sddl.h>

#include <memory>

namespace kiv::single_instance::win32 {

namespace {

// The token's user, copied; nullptr when it cannot be read.
std::unique_ptr<unsigned char[]> tokenUser() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::unique_ptr<unsigned char[]> out;
  if (size != 0) {
    out = std::make_unique<unsigned char[]>(size);
    if (!GetTokenInformation(token, TokenUser, out.get(), size, &size)) out.reset();
  }
  CloseHandle(token);
  return out;
}

PSID userSid(const std::unique_ptr<unsigned char[]>& user) {
  return user ? reinterpret_cast<TOKEN_USER*>(user.get())->User.Sid : nullptr;
}

}  // namespace

std::wstring currentUserSid() {
  const auto user = tokenUser();
  wchar_t* text = nullptr;
  if (!user || !ConvertSidToStringSidW(userSid(user), &text)) return {};
  std::wstring sid(text);
  LocalFree(text);
  return sid;
}

std::wstring scopedName(const std::wstring& base) {
  const std::wstring sid = currentUserSid();
  if (sid.empty()) return {};
  DWORD session = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) return {};
  return base + L"-s" + std::to_wstring(session) + L"-" + sid;
}

Claim claim(const std::wstring& name, HANDLE& held) {
  held = nullptr;
  const auto user = tokenUser();
  const PSID sid = userSid(user);
  if (!sid) return Claim::Failed;
  // Owner and the only grantee: the user (an elevated token would make Administrators the owner).
  const DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
  auto aclStorage = std::make_unique<unsigned char[]>(aclSize);
  auto* acl = reinterpret_cast<PACL>(aclStorage.get());
  SECURITY_DESCRIPTOR sd{};
  if (!InitializeAcl(acl, aclSize, ACL_REVISION) || !AddAccessAllowedAce(acl, ACL_REVISION, MUTEX_ALL_ACCESS, sid) ||
      !InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) || !SetSecurityDescriptorOwner(&sd, sid, FALSE) ||
      !SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE))
    return Claim::Failed;
  SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
  const std::wstring full = L"Local\\" + name;
  HANDLE h = CreateMutexW(&sa, FALSE, full.c_str());
  const DWORD error = GetLastError();
  if (!h) {
    // Refused by the holder's access list, or the name is an object of another kind.
    return error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_HANDLE ? Claim::Squatted : Claim::Failed;
  }
  if (error != ERROR_ALREADY_EXISTS) {
    held = h;
    return Claim::First;
  }
  // It existed: only a mutex this user owns is another client of this user.
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR found = nullptr;
  const bool ours = GetSecurityInfo(h, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                                    &found) == ERROR_SUCCESS &&
                    owner && EqualSid(owner, sid);
  if (found) LocalFree(found);
  CloseHandle(h);
  return ours ? Claim::Running : Claim::Squatted;
}

}  // namespace kiv::single_instance::win32

#endif
