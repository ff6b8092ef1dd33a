// Runs the client's registry layer under wine for registry_wine.sh:
//   registry_probe read            the policy key's values, one line each, in name order
//   registry_probe big             writes a REG_SZ larger than the policy's limit into the key
//   registry_probe login 0|1 EXE   the start at login as the client follows the policy, for EXE
//   registry_probe login-self      the same for this program
//   registry_probe task            the stored task's fields, one line each
//   registry_probe task-xml        the stored task's XML
//   registry_probe session-user    the session's user
//   registry_probe account NAME    NAME, or the account of the SID NAME, as the task check compares it
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/login_task.h"
#include "core/win_registry.h"

using namespace kiv::win_registry;
namespace login_task = kiv::login_task;

namespace {

constexpr std::size_t kMaxPolicyBytes = 64 * 1024;  // the client's limit

std::wstring widen(const char* text) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  std::wstring out(std::size_t(n > 0 ? n - 1 : 0), L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), n);
  return out;
}

int read() {
  PolicyValues read = readPolicyValues(kPolicyKey, kMaxPolicyBytes);
  std::printf("key %s\n", read.tooLarge ? "too-large" : read.openError ? "error" : read.present ? "present" : "absent");
  for (const auto& p : read.problems) std::printf("problem %s\n", p.c_str());
  std::sort(read.values.begin(), read.values.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const PolicyValue& v : read.values) {
    std::string shown;
    switch (v.kind) {
      case PolicyValue::Kind::Text: shown = "text " + v.text; break;
      case PolicyValue::Kind::Flag: shown = v.flag ? "flag true" : "flag false"; break;
      case PolicyValue::Kind::Number: shown = "number " + std::to_string(v.number); break;
      case PolicyValue::Kind::List:
        shown = "list";
        for (const auto& e : v.list) shown += " [" + e + "]";
        break;
      case PolicyValue::Kind::Refused: shown = "refused " + v.text; break;
    }
    std::printf("%s: %s\n", v.name.c_str(), shown.c_str());
  }
  return 0;
}

int big() {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kPolicyKey, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    return 1;
  const std::wstring text(40 * 1024, L'x');  // 80 KiB as UTF-16
  const LONG r = RegSetValueExW(key, L"enrollment_code", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                DWORD((text.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  return r == ERROR_SUCCESS ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "read") == 0) return read();
  if (argc == 2 && std::strcmp(argv[1], "big") == 0) return big();
  if ((argc == 4 && std::strcmp(argv[1], "login") == 0) || (argc == 2 && std::strcmp(argv[1], "login-self") == 0)) {
    const bool wanted = argc == 2 || std::strcmp(argv[2], "1") == 0;
    const login_task::SyncResult r = login_task::followPolicy(wanted, argc == 2 ? currentExecutable() : widen(argv[3]));
    std::printf("login %s %ld%s%s\n", r.step.c_str(), r.error, r.refused.empty() ? "" : " refused: ", r.refused.c_str());
    if (r.runEntryError) std::printf("run entry %ld\n", r.runEntryError);
    return r.error == 0 ? 0 : 1;
  }
  if (argc == 2 && std::strcmp(argv[1], "task-xml") == 0) {
    std::printf("%s", login_task::storedTaskXml().c_str());
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "task") == 0) {
    const std::string xml = login_task::storedTaskXml();
    if (xml.empty()) {
      std::printf("no task\n");
      return 0;
    }
    const login_task::Fields f = login_task::fieldsOf(xml);
    std::printf("user %s\n", f.principalUser.c_str());
    for (std::size_t i = 0; i < f.triggers.size(); ++i) std::printf("trigger %s\n", f.triggers[i].c_str());
    for (const auto& u : f.triggerUsers) std::printf("trigger user %s\n", u.c_str());
    std::printf("logon %s\nrun level %s\ncommand %s\narguments %s\nenabled %s\ntime limit %s\n", f.logonType.c_str(),
                f.runLevel.c_str(), f.command.c_str(), f.arguments.c_str(), f.enabled.c_str(), f.timeLimit.c_str());
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "account") == 0) {
    std::printf("%s\n", login_task::accountName(argv[2]).c_str());
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "session-user") == 0) {
    const std::wstring user = login_task::sessionUser();
    std::printf("%s\n", toUtf8(user.data(), user.size()).c_str());
    return 0;
  }
  std::fprintf(stderr, "usage: registry_probe read | big | login 0|1 EXE | login-self | task | task-xml | session-user\n");
  return 2;
}
