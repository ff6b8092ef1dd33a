#pragma once

#include <QObject>

class QSocketNotifier;

namespace kiv {

// Tells when the machine's interfaces or addresses change, so that the network type is read again
// then instead of on a timer: IP Helper's interface notifications on Windows, a route netlink
// socket on Linux. `active()` is false where neither is available; the caller polls then.
class NetworkChangeWatcher : public QObject {
  Q_OBJECT
 public:
  explicit NetworkChangeWatcher(QObject* parent = nullptr);
  ~NetworkChangeWatcher() override;

  bool active() const { return active_; }

 signals:
  // Something changed; several changes in a row may come as several signals.
  void changed();

 private:
  void _drain();

  bool active_ = false;
#ifdef Q_OS_WIN
  void* handle_ = nullptr;   // HANDLE of NotifyIpInterfaceChange
  void* context_ = nullptr;  // QPointer<NetworkChangeWatcher>* handed to the callback
#else
  int socket_ = -1;
  QSocketNotifier* notifier_ = nullptr;
#endif
};

}  // namespace kiv
