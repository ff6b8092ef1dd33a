#include <cstdio>
#include <cstring>

#include "guard_build_config.h"
#include "guard_core.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
  // Bytes in and out unchanged: the relay line is UTF-8 and every printed line ends with LF only.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  // Answered without the platform: it needs no service, filter engine or privileges.
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("kiv-guard %s\n", KIV_GUARD_VERSION);
    return 0;
  }
  auto platform = kiv::guard::createPlatform();
  if (!platform) return 1;  // the reason is already on standard error
  return kiv::guard::runCommandLine(*platform, argc, argv);
}
