// The client's end of the guard's pushes (a subscription over its pipe).
#pragma once

#include <QByteArray>
#include <QObject>
#include <atomic>
#include <memory>
#include <thread>

namespace kiv::guard {
class GuardSubscription;
}

namespace kiv {

// The guard's pushes, listened to on a thread of its own (the pipe's waits block): pushed() comes
// on the owner's thread for every status the guard sends, the first as soon as a subscription
// stands (at start and after every reconnect of the pipe), and once with an empty status when a
// subscription ends (the guard went away, or restarts). While the guard is away it tries again
// after 1 s, then twice as late each time up to 30 s. Nothing runs between pushes.
class GuardWatch : public QObject {
  Q_OBJECT
 public:
  explicit GuardWatch(QObject* parent = nullptr);
  ~GuardWatch() override;  // ends the subscription and its thread
  // Subscriptions that stood so far (a reconnect counts again).
  int subscriptions() const { return subscriptions_.load(); }

 signals:
  void pushed(const QByteArray& status);

 private:
  std::unique_ptr<guard::GuardSubscription> watch_;
  std::atomic<int> subscriptions_{0};
  std::thread thread_;
};

}  // namespace kiv
