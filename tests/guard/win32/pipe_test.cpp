// The Win32 pipe server with a stand-in request handler, for the wine smoke test; the relays
// are real "kiv-guard.exe --request" processes.
//   kiv-guard-pipe-test serve      serve until the request "quit"; prints the number served;
//                                  exit code = the server's result
//   kiv-guard-pipe-test squatted   another instance holds the name first: prints the server's result
//                                  (0 when it served anyway; stopped after 3 seconds)
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "pipe_server.h"

using namespace kiv::guard;

namespace {

int serve(Platform& platform) {
  Error e = 0;
  auto stop = platform.system->createStopEvent(e);
  if (!stop) return static_cast<int>(e);
  std::atomic<int> served{0};
  std::atomic<bool> quit{false};
  // Stops after "quit" has been answered, and in any case after a minute.
  std::thread stopper([&] {
    for (int i = 0; i < 600 && !quit; ++i) Sleep(100);
    Sleep(300);
    stop->set();
  });
  Error result = runPipeServer(platform, *stop, [&](std::string_view msg) -> std::string {
    if (msg == "quit") {
      quit = true;
      return "bye";
    }
    Sleep(100);  // slow enough that concurrent relays queue up behind each other
    ++served;
    return "ok " + std::string(msg);
  });
  quit = true;
  stopper.join();
  std::printf("%d\n", served.load());
  return static_cast<int>(result);
}

int squatted(Platform& platform) {
  // Default security, no first-instance claim: what any local process could create.
  HANDLE foreign = CreateNamedPipeW(L"\\\\.\\pipe\\KivB2BGuard-v1", PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE, 4, 4096,
                                    4096, 0, nullptr);
  if (foreign == INVALID_HANDLE_VALUE) return 100;
  Error e = 0;
  auto stop = platform.system->createStopEvent(e);
  if (!stop) return 101;
  // A server that wrongly took the name would serve on: end it after a few seconds.
  std::atomic<bool> done{false};
  std::thread guard([&] {
    for (int i = 0; i < 30 && !done; ++i) Sleep(100);
    stop->set();
  });
  Error result = runPipeServer(platform, *stop, [](std::string_view) { return std::string("served"); });
  done = true;
  guard.join();
  std::printf("%u\n", static_cast<unsigned>(result));
  CloseHandle(foreign);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto platform = createPlatform();
  if (argc == 2 && std::strcmp(argv[1], "serve") == 0) return serve(*platform);
  if (argc == 2 && std::strcmp(argv[1], "squatted") == 0) return squatted(*platform);
  std::fprintf(stderr, "usage: kiv-guard-pipe-test serve|squatted\n");
  return 2;
}
