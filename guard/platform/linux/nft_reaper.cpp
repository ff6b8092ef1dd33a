#include "platform/linux/nft_reaper.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/linux_common.h"

namespace kiv::guard::lnx {

namespace {

// One netlink batch that empties both session chains: built before the fork, so the reaper
// only makes system calls.
std::vector<char> sessionFlushBatch() {
  std::vector<char> buf;
  std::uint32_t seq = static_cast<std::uint32_t>(::time(nullptr));
  auto put = [&](std::uint16_t type, std::uint16_t flags, std::uint8_t family, std::uint16_t resId,
                 const std::vector<std::pair<std::uint16_t, std::string>>& attrs) {
    std::size_t start = buf.size();
    nlmsghdr h{};
    h.nlmsg_type = type;
    h.nlmsg_flags = flags;
    h.nlmsg_seq = seq++;
    nfgenmsg g{};
    g.nfgen_family = family;
    g.version = NFNETLINK_V0;
    g.res_id = htons(resId);
    buf.resize(start + NLMSG_ALIGN(sizeof h) + NLMSG_ALIGN(sizeof g));
    std::memcpy(buf.data() + start + NLMSG_ALIGN(sizeof h), &g, sizeof g);
    for (const auto& [t, v] : attrs) {
      nlattr a{};
      a.nla_type = t;
      a.nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + v.size() + 1);
      std::size_t at = buf.size();
      buf.resize(at + NLA_ALIGN(a.nla_len));
      std::memcpy(buf.data() + at, &a, sizeof a);
      std::memcpy(buf.data() + at + NLA_HDRLEN, v.c_str(), v.size() + 1);
    }
    h.nlmsg_len = static_cast<std::uint32_t>(buf.size() - start);
    std::memcpy(buf.data() + start, &h, sizeof h);
  };
  put(NFNL_MSG_BATCH_BEGIN, NLM_F_REQUEST, AF_UNSPEC, NFNL_SUBSYS_NFTABLES, {});
  for (const char* chain : {"session_out", "session_in"})
    put(static_cast<std::uint16_t>((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_DELRULE), NLM_F_REQUEST, NFPROTO_INET, 0,
        {{NFTA_RULE_TABLE, kTable}, {NFTA_RULE_CHAIN, chain}});
  put(NFNL_MSG_BATCH_END, NLM_F_REQUEST, AF_UNSPEC, NFNL_SUBSYS_NFTABLES, {});
  return buf;
}

}  // namespace

int startSessionReaper() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  const std::vector<char> batch = sessionFlushBatch();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(p[0]);
    ::close(p[1]);
    return -1;
  }
  if (pid == 0) {
    struct sigaction ign{};
    ign.sa_handler = SIG_IGN;
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) ::sigaction(sig, &ign, nullptr);
    ::prctl(PR_SET_NAME, "kiv-guard-reap", 0, 0, 0);
    ::dup2(p[0], 0);
    if (::syscall(SYS_close_range, 1u, ~0u, 0u) != 0)
      for (int fd = 1; fd < 4096; ++fd) ::close(fd);
    char b;
    for (;;) {
      const ssize_t r = ::read(0, &b, 1);
      if (r == 0 || (r < 0 && errno != EINTR)) break;
    }
    int s = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (s >= 0) ::sendto(s, batch.data(), batch.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    _exit(0);
  }
  ::close(p[0]);
  return p[1];
}

}  // namespace kiv::guard::lnx
