// Interfaces over rtnetlink: the LUID is the interface index; an alias names an interface by
// its alias (IFLA_IFALIAS, since interface names cannot hold spaces) or by its name. Link and
// address changes, and default-route changes, arrive as multicast notifications.
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/linux/linux_common.h"
#include "platform/posix/posix_common.h"

namespace kiv::guard::lnx {

namespace {

struct Link {
  std::uint32_t index = 0;
  std::uint16_t arpType = 0;
  std::uint32_t flags = 0;
  std::string name, alias;
};

std::uint32_t ianaType(std::uint16_t arp) {
  switch (arp) {
    case ARPHRD_LOOPBACK: return kIfTypeSoftwareLoopback;
    case ARPHRD_NONE: return kIfTypePropVirtual;  // tun devices and WireGuard
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE: return kIfTypeTunnel;
    case ARPHRD_ETHER: return 6;
    default: return 1;  // other
  }
}

int openRoute(std::uint32_t groups) {
  int s = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (s < 0) return -1;
  sockaddr_nl a{};
  a.nl_family = AF_NETLINK;
  a.nl_groups = groups;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

Link parseLink(const nlmsghdr* h) {
  Link l;
  const auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
  l.index = static_cast<std::uint32_t>(ifi->ifi_index);
  l.arpType = ifi->ifi_type;
  l.flags = ifi->ifi_flags;
  int len = static_cast<int>(IFLA_PAYLOAD(h));
  for (const rtattr* a = IFLA_RTA(ifi); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
    const char* v = static_cast<const char*>(RTA_DATA(a));
    std::size_t n = strnlen(v, RTA_PAYLOAD(a));
    if (a->rta_type == IFLA_IFNAME) l.name.assign(v, n);
    else if (a->rta_type == IFLA_IFALIAS) l.alias.assign(v, n);
  }
  return l;
}

// Every link of this network namespace.
Error dumpLinks(std::vector<Link>& out) {
  out.clear();
  int s = openRoute(0);
  if (s < 0) return posix::fromErrno(errno);
  struct {
    nlmsghdr h;
    ifinfomsg i;
  } req{};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = RTM_GETLINK;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = 1;
  req.i.ifi_family = AF_UNSPEC;
  if (::send(s, &req, sizeof req, 0) < 0) {
    Error e = posix::fromErrno(errno);
    ::close(s);
    return e;
  }
  alignas(nlmsghdr) static thread_local char buf[32768];
  for (;;) {
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(s);
      return err::kGenFailure;
    }
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        ::close(s);
        return 0;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        ::close(s);
        return err::kGenFailure;
      }
      if (h->nlmsg_type == RTM_NEWLINK) out.push_back(parseLink(h));
    }
  }
}

// One thread per subscription, ending on its own eventfd. The socket is bound before start()
// returns, so nothing after it is missed.
class Watch {
 public:
  using MessageHandler = std::function<void(const nlmsghdr*)>;
  ~Watch() { stop(); }
  Error start(std::uint32_t groups, MessageHandler onMessage, std::function<void()> onLost) {
    stop();
    int s = openRoute(groups);
    if (s < 0) return posix::fromErrno(errno);
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    if (stopFd_ < 0) {
      Error e = posix::fromErrno(errno);
      ::close(s);
      return e;
    }
    thread_ = std::thread([this, s, onMessage = std::move(onMessage), onLost = std::move(onLost)] {
      alignas(nlmsghdr) char buf[32768];
      for (;;) {
        pollfd p[2] = {{s, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR) break;
        if (p[1].revents) break;
        if (!(p[0].revents & POLLIN)) continue;
        ssize_t n = ::recv(s, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) {
          if (errno == ENOBUFS) onLost();
          continue;
        }
        int len = static_cast<int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) onMessage(h);
      }
      ::close(s);
    });
    return 0;
  }
  void stop() {
    if (!thread_.joinable()) return;
    std::uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
    thread_.join();
    ::close(stopFd_);
    stopFd_ = -1;
  }

 private:
  std::thread thread_;
  int stopFd_ = -1;
};

// While the interfaces are watched, lookups are answered from a table the notifications keep:
// a dump waits for the lock that the kernel holds while it removes an interface, and the
// monitor must see a vanishing tunnel without waiting for that.
class NetlinkInterfaces : public Interfaces {
 public:
  ~NetlinkInterfaces() override {
    routes_.stop();
    links_.stop();
  }

  Error aliasToLuid(const std::string& alias, std::uint64_t& luid) override {
    std::vector<Link> links;
    if (Error e = snapshot(links)) return e;
    for (const auto& l : links)
      if (l.alias == alias || l.name == alias) {
        luid = l.index;
        return 0;
      }
    return err::kInvalidParameter;
  }
  Error interfaceRow(std::uint64_t luid, InterfaceRow& out) override {
    std::vector<Link> links;
    if (Error e = snapshot(links)) return e;
    for (const auto& l : links)
      if (l.index == luid) {
        out = {ianaType(l.arpType), (l.flags & IFF_UP) && (l.flags & IFF_RUNNING)};
        return 0;
      }
    return err::kFileNotFound;
  }
  Error watchInterfaces(ChangeCallback cb) override {
    unwatchInterfaces();
    Error e = links_.start(
        RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR,
        [this, cb](const nlmsghdr* h) {
          switch (h->nlmsg_type) {
            case RTM_NEWLINK:
            case RTM_DELLINK: {
              Link l = parseLink(h);
              {
                std::lock_guard lk(mu_);
                if (h->nlmsg_type == RTM_NEWLINK) cache_[l.index] = l;
                else cache_.erase(l.index);
              }
              cb(l.index);
              break;
            }
            case RTM_NEWADDR:
            case RTM_DELADDR: cb(static_cast<const ifaddrmsg*>(NLMSG_DATA(h))->ifa_index); break;
            default: break;
          }
        },
        [this, cb] {
          // Lost notifications: the table is rebuilt and some interface changed, which is unknown.
          refill();
          cb(0);
        });
    if (e == 0) e = refill();
    if (e != 0) unwatchInterfaces();
    return e;
  }
  void unwatchInterfaces() override {
    links_.stop();
    std::lock_guard lk(mu_);
    cached_ = false;
    cache_.clear();
  }
  Error watchRoutes(ChangeCallback cb) override {
    return routes_.start(
        RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE,
        [cb](const nlmsghdr* h) {
          if (h->nlmsg_type != RTM_NEWROUTE && h->nlmsg_type != RTM_DELROUTE) return;
          const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
          if (rt->rtm_dst_len != 0 || rt->rtm_table != RT_TABLE_MAIN) return;  // default routes only
          std::uint32_t oif = 0;
          int alen = static_cast<int>(RTM_PAYLOAD(h));
          for (const rtattr* a = RTM_RTA(rt); RTA_OK(a, alen); a = RTA_NEXT(a, alen))
            if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= 4) std::memcpy(&oif, RTA_DATA(a), 4);
          cb(oif);
        },
        [cb] { cb(0); });
  }
  void unwatchRoutes() override { routes_.stop(); }

 private:
  Error refill() {
    std::vector<Link> links;
    Error e = dumpLinks(links);
    std::lock_guard lk(mu_);
    if (e != 0) {
      cached_ = false;
      return e;
    }
    cache_.clear();
    for (auto& l : links) cache_[l.index] = std::move(l);
    cached_ = true;
    return 0;
  }
  Error snapshot(std::vector<Link>& out) {
    {
      std::lock_guard lk(mu_);
      if (cached_) {
        out.clear();
        for (const auto& [index, l] : cache_) out.push_back(l);
        return 0;
      }
    }
    return dumpLinks(out);
  }

  std::mutex mu_;
  bool cached_ = false;
  std::map<std::uint32_t, Link> cache_;
  Watch links_, routes_;
};

}  // namespace

std::unique_ptr<Interfaces> createInterfaces() { return std::make_unique<NetlinkInterfaces>(); }

}  // namespace kiv::guard::lnx
