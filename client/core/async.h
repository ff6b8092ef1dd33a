#pragma once

#include <QObject>
#include <QString>
#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTask>
#include <QCoro/QCoroTimer>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "core/errors.h"

namespace kiv {

using namespace std::chrono_literals;

QCoro::Task<void> sleep(std::chrono::milliseconds duration);

// A one-shot completion signal: once completed it stays completed; waiters resume on completion.
class Completion : public QObject {
  Q_OBJECT
 public:
  bool isCompleted() const { return completed_; }
  // Resumes every waiter, synchronously, in the order they started waiting.
  void complete();
  // Runs `waiter` on completion (at once when already completed).
  void onComplete(std::function<void()> waiter);
 signals:
  void completed();

 private:
  bool completed_ = false;
  std::vector<std::function<void()>> waiters_;
};
using CompletionPtr = std::shared_ptr<Completion>;
inline CompletionPtr makeCompletion() { return std::make_shared<Completion>(); }

// A deleter for QObjects that may still be inside one of their own signals when released.
struct DeferredDelete {
  void operator()(QObject* object) const {
    if (object) object->deleteLater();
  }
};

QCoro::Task<void> waitFor(CompletionPtr completion);
// True when completed within the limit.
QCoro::Task<bool> waitFor(CompletionPtr completion, std::chrono::milliseconds limit);

// Errors that escape a task nobody awaits end here (the platform error hook).
using UncaughtErrorHandler = std::function<void(std::exception_ptr)>;
void setUncaughtErrorHandler(UncaughtErrorHandler handler);
void reportUncaughtError(std::exception_ptr error);

namespace detail {
template <typename T>
QCoro::Task<void> guarded(QCoro::Task<T> task) {
  try {
    co_await std::move(task);
  } catch (...) {
    reportUncaughtError(std::current_exception());
  }
}

template <typename T>
struct Race {
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
  CompletionPtr signal = makeCompletion();
};

template <typename T>
QCoro::Task<void> runInto(QCoro::Task<T> task, std::shared_ptr<Race<T>> race) {
  try {
    race->value.emplace(co_await std::move(task));
  } catch (...) {
    race->error = std::current_exception();
  }
  race->done = true;
  race->signal->complete();
}

struct Unit {};
QCoro::Task<void> runIntoVoid(QCoro::Task<void> task, std::shared_ptr<Race<Unit>> race);
}  // namespace detail

// Starts a task without waiting for it; a failure is reported as uncaught instead of being lost.
template <typename T>
void spawn(QCoro::Task<T>&& task) {
  detail::guarded(std::move(task));
}

inline const QString kFutureNotCompleted = QStringLiteral("Future not completed");  // not shown: a programming error

// Awaits a task for at most `limit`; past it, fails with the time-out error. The task itself runs on.
template <typename T>
QCoro::Task<T> withTimeLimit(QCoro::Task<T> task, std::chrono::milliseconds limit,
                             QString message = kFutureNotCompleted) {
  auto race = std::make_shared<detail::Race<T>>();
  detail::runInto<T>(std::move(task), race);
  if (!race->done) co_await waitFor(race->signal, limit);
  if (!race->done) throw KivError::timeout(limit, message);
  if (race->error) std::rethrow_exception(race->error);
  co_return std::move(*race->value);
}

QCoro::Task<void> withTimeLimit(QCoro::Task<void> task, std::chrono::milliseconds limit,
                                QString message = kFutureNotCompleted);

// Runs a task to completion in a nested event loop and returns its result or rethrows its failure.
// (QCoro::waitFor never returns when the task fails.) For start-up code, tools and tests only.
void runNestedLoopUntil(const CompletionPtr& completion);

template <typename T>
T waitBlocking(QCoro::Task<T>&& task) {
  auto race = std::make_shared<detail::Race<T>>();
  detail::runInto<T>(std::move(task), race);
  if (!race->done) runNestedLoopUntil(race->signal);
  if (race->error) std::rethrow_exception(race->error);
  return std::move(*race->value);
}

void waitBlocking(QCoro::Task<void>&& task);

// Completes `completion` from the event loop (at once when there is no application object).
void completeLater(CompletionPtr completion);

// Runs operations one after another: each starts when every earlier one has ended (success or failure).
// The next operation starts from the event loop, after the previous operation's caller has resumed,
// so no caller observes state changed by an operation queued behind its own.
class SerialChain {
 public:
  template <typename T>
  QCoro::Task<T> run(std::function<QCoro::Task<T>()> op) {
    CompletionPtr previous = tail_;
    CompletionPtr mine = makeCompletion();
    tail_ = mine;
    ++*pending_;
    return runAfter<T>(std::move(previous), std::move(mine), pending_, std::move(op));
  }
  // True while an operation is queued or running.
  bool busy() const { return *pending_ > 0; }

 private:
  template <typename T>
  static QCoro::Task<T> runAfter(CompletionPtr previous, CompletionPtr mine, std::shared_ptr<int> pending,
                                 std::function<QCoro::Task<T>()> op) {
    struct Finish {
      CompletionPtr c;
      std::shared_ptr<int> pending;
      ~Finish() {
        --*pending;
        completeLater(c);
      }
    } finish{mine, pending};
    if (previous) co_await waitFor(previous);
    if constexpr (std::is_void_v<T>) {
      co_await op();
    } else {
      co_return co_await op();
    }
  }
  CompletionPtr tail_;
  std::shared_ptr<int> pending_ = std::make_shared<int>(0);
};

}  // namespace kiv
