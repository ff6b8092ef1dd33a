#include "protection/guard_watch.h"

#include <QMetaObject>
#include <algorithm>
#include <string_view>

#include "protocol/guard_request.h"

namespace kiv {

GuardWatch::GuardWatch(QObject* parent) : QObject(parent), watch_(std::make_unique<guard::GuardSubscription>()) {
  thread_ = std::thread([this] {
    constexpr std::uint32_t kFirstRetryMs = 1000, kLastRetryMs = 30000;
    std::uint32_t wait = kFirstRetryMs;
    for (;;) {
      bool stood = false;
      watch_->run([&](std::string_view status) {
        if (!stood) {
          stood = true;
          ++subscriptions_;
        }
        QByteArray text(status.data(), static_cast<qsizetype>(status.size()));
        // Dropped with this object when it goes before the call is delivered.
        QMetaObject::invokeMethod(this, [this, text] { emit pushed(text); }, Qt::QueuedConnection);
      });
      if (stood) {
        // The guard went away (or restarted): what it told may no longer hold.
        QMetaObject::invokeMethod(this, [this] { emit pushed(QByteArray()); }, Qt::QueuedConnection);
        wait = kFirstRetryMs;
      }
      if (watch_->pause(wait)) break;
      if (!stood) wait = std::min(wait * 2, kLastRetryMs);
    }
  });
}

GuardWatch::~GuardWatch() {
  watch_->cancel();
  if (thread_.joinable()) thread_.join();
}

}  // namespace kiv
