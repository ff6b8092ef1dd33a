#include "core/async.h"

#include <QCoreApplication>
#include <QDebug>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>
#include <coroutine>

namespace kiv {

QCoro::Task<void> sleep(std::chrono::milliseconds duration) { co_await QCoro::sleepFor(duration); }

void Completion::complete() {
  if (completed_) return;
  completed_ = true;
  auto waiters = std::move(waiters_);
  waiters_.clear();
  // A resumed waiter may drop the last reference to this completion.
  QPointer<Completion> self(this);
  for (auto& w : waiters) w();
  if (self) emit completed();
}

void completeLater(CompletionPtr completion) {
  if (!QCoreApplication::instance()) {
    completion->complete();
    return;
  }
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [completion] { completion->complete(); }, Qt::QueuedConnection);
}

void Completion::onComplete(std::function<void()> waiter) {
  if (completed_) {
    waiter();
    return;
  }
  waiters_.push_back(std::move(waiter));
}

namespace {
// Suspends until the completion completes or the limit passes (negative: no limit), resuming once.
struct CompletionAwaiter {
  CompletionPtr completion;
  std::chrono::milliseconds limit;

  bool await_ready() const { return completion->isCompleted(); }
  void await_suspend(std::coroutine_handle<> handle) {
    auto done = std::make_shared<bool>(false);
    QTimer* timer = nullptr;
    if (limit.count() >= 0) {
      timer = new QTimer;
      timer->setSingleShot(true);
    }
    auto resumeOnce = [done, handle, timer]() {
      if (*done) return;
      *done = true;
      if (timer) {
        timer->stop();
        timer->deleteLater();
      }
      handle.resume();
    };
    completion->onComplete(resumeOnce);
    if (timer && !*done) {
      QObject::connect(timer, &QTimer::timeout, resumeOnce);
      timer->start(limit);
    }
  }
  void await_resume() const {}
};
}  // namespace

QCoro::Task<void> waitFor(CompletionPtr completion) {
  if (!completion || completion->isCompleted()) co_return;
  co_await CompletionAwaiter{completion, std::chrono::milliseconds(-1)};
}

QCoro::Task<bool> waitFor(CompletionPtr completion, std::chrono::milliseconds limit) {
  if (!completion || completion->isCompleted()) co_return true;
  co_await CompletionAwaiter{completion, limit};
  co_return completion->isCompleted();
}

namespace {
UncaughtErrorHandler& handlerSlot() {
  static UncaughtErrorHandler handler;
  return handler;
}
}  // namespace

void setUncaughtErrorHandler(UncaughtErrorHandler handler) { handlerSlot() = std::move(handler); }

void reportUncaughtError(std::exception_ptr error) {
  if (handlerSlot()) {
    try {
      handlerSlot()(error);
      return;
    } catch (...) {
    }
  }
  qWarning().noquote() << "Uncaught error:" << describeError(error).text;
}

namespace detail {
QCoro::Task<void> runIntoVoid(QCoro::Task<void> task, std::shared_ptr<Race<Unit>> race) {
  try {
    co_await std::move(task);
    race->value.emplace();
  } catch (...) {
    race->error = std::current_exception();
  }
  race->done = true;
  race->signal->complete();
}
}  // namespace detail

QCoro::Task<void> withTimeLimit(QCoro::Task<void> task, std::chrono::milliseconds limit, QString message) {
  auto race = std::make_shared<detail::Race<detail::Unit>>();
  detail::runIntoVoid(std::move(task), race);
  if (!race->done) co_await waitFor(race->signal, limit);
  if (!race->done) throw KivError::timeout(limit, message);
  if (race->error) std::rethrow_exception(race->error);
}

void runNestedLoopUntil(const CompletionPtr& completion) {
  if (completion->isCompleted()) return;
  QEventLoop loop;
  completion->onComplete([&loop] { loop.quit(); });
  loop.exec();
}

void waitBlocking(QCoro::Task<void>&& task) {
  auto race = std::make_shared<detail::Race<detail::Unit>>();
  detail::runIntoVoid(std::move(task), race);
  if (!race->done) runNestedLoopUntil(race->signal);
  if (race->error) std::rethrow_exception(race->error);
}

}  // namespace kiv
