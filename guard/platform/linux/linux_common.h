// The Linux side of the guard's platform: the kill switch in nftables, the network watch over
// rtnetlink and the service under systemd (or detached). Everything else is shared with the
// POSIX stand-in (see ../posix), rooted in /run/kiv-guard. See guard/README.md.
#pragma once

#include <memory>

#include "platform/platform.h"

namespace kiv::guard::lnx {

// The one table of ours and the file the boot unit loads before the network comes up.
inline constexpr const char* kTable = "kivguard";
inline constexpr const char* kBootDir = "/var/lib/kiv-guard";
inline constexpr const char* kBootFile = "/var/lib/kiv-guard/boot.nft";

std::unique_ptr<FilterEngine> createFilterEngine();
std::unique_ptr<Interfaces> createInterfaces();
std::unique_ptr<ServiceManager> createServiceManager(std::unique_ptr<ServiceManager> detached);

}  // namespace kiv::guard::lnx
