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
  (void)name;
  return Claim::Failed;
}

}  // namespace kiv::single_instance::win32

#endif
