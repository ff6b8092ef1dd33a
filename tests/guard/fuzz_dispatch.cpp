// libFuzzer target: one request message through decoding, splitting and dispatch, over the
// POSIX stand-in in a private state directory.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "guard_core.h"
#include "protocol/pipe_client.h"

namespace {

kiv::guard::GuardCore& core() {
  static kiv::guard::GuardCore* instance = [] {
    char tmpl[] = "/tmp/kivg-fuzz-XXXXXX";
    const char* root = ::mkdtemp(tmpl);
    if (!root) std::abort();
    ::setenv("KIV_GUARD_ROOT", root, 1);
    static std::string rootPath = root;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(rootPath, ec);
    });
    static auto platform = kiv::guard::createPlatform();
    auto* c = new kiv::guard::GuardCore(*platform);
    // The guard "lives" in the state directory, which is also the working directory, so the
    // seeds can name its engine as "./sing-box" and reach the server permit.
    if (::chdir(root) != 0) std::abort();
    std::fclose(std::fopen("sing-box", "w"));
    c->modulePath = [](std::string& out) {
      out = "./kiv-guard";
      return kiv::guard::Error{0};
    };
    return c;
  }();
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view message(reinterpret_cast<const char*>(data), size);
  // Read as the request loop reads it: the deadline stamp first.
  const kiv::guard::StampedRequest request = kiv::guard::readStamp(message);
  const auto now = std::chrono::steady_clock::now();
  std::string reply =
      core().handleMessage(request.line, kiv::guard::dispatchDeadline(request, now, kiv::guard::requestClockMs(), now));
  if (reply.empty() || reply.front() != '{' || reply.back() != '}') std::abort();
  for (char ch : reply)
    if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) > 0x7e) std::abort();
  return 0;
}
