#include "engines/network_change_watcher.h"

#include <QMetaObject>
#include <QPointer>
#include <QSocketNotifier>

#ifdef Q_OS_WIN
#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>
#elif defined(Q_OS_LINUX)
#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace kiv {

#ifdef Q_OS_WIN
namespace {
// Called on a system thread: the notice crosses to the watcher's thread. The context is a
// QPointer that lives as long as the registration.
void CALLBACK onInterfaceChange(PVOID context, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE) {
  auto* watcher = static_cast<QPointer<NetworkChangeWatcher>*>(context);
  if (NetworkChangeWatcher* w = watcher->data())
    QMetaObject::invokeMethod(w, &NetworkChangeWatcher::changed, Qt::QueuedConnection);
}
}  // namespace

NetworkChangeWatcher::NetworkChangeWatcher(QObject* parent) : QObject(parent) {
  auto* context = new QPointer<NetworkChangeWatcher>(this);
  HANDLE handle = nullptr;
  if (NotifyIpInterfaceChange(AF_UNSPEC, onInterfaceChange, context, FALSE, &handle) == NO_ERROR) {
    handle_ = handle;
    context_ = context;
    active_ = true;
  } else {
    delete context;
  }
}

NetworkChangeWatcher::~NetworkChangeWatcher() {
  // Returns once no callback runs any more: the context can go after it.
  if (handle_) CancelMibChangeNotify2(static_cast<HANDLE>(handle_));
  delete static_cast<QPointer<NetworkChangeWatcher>*>(context_);
}

void NetworkChangeWatcher::_drain() {}

#elif defined(Q_OS_LINUX)

NetworkChangeWatcher::NetworkChangeWatcher(QObject* parent) : QObject(parent) {
  socket_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (socket_ < 0) return;
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(socket_);
    socket_ = -1;
    return;
  }
  notifier_ = new QSocketNotifier(socket_, QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &NetworkChangeWatcher::_drain);
  active_ = true;
}

NetworkChangeWatcher::~NetworkChangeWatcher() {
  delete notifier_;
  if (socket_ >= 0) ::close(socket_);
}

// Only the kernel may send on this socket; the content does not matter, only that something
// changed. Read in bounded steps so a flood cannot hold the event loop.
void NetworkChangeWatcher::_drain() {
  char buffer[8192];
  bool any = false;
  for (int i = 0; i < 64; ++i) {
    sockaddr_nl from{};
    socklen_t length = sizeof from;
    const ssize_t n = ::recvfrom(socket_, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0 && errno == ENOBUFS) {
      any = true;  // notices were lost: something changed all the same
      continue;
    }
    if (n <= 0) break;
    if (from.nl_pid == 0) any = true;
  }
  if (any) emit changed();
}

#else

NetworkChangeWatcher::NetworkChangeWatcher(QObject* parent) : QObject(parent) {}
NetworkChangeWatcher::~NetworkChangeWatcher() = default;
void NetworkChangeWatcher::_drain() {}

#endif

}  // namespace kiv
