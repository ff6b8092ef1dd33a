#include "core/async.h"

#include <QDebug>

namespace kiv {

QCoro::Task<void> sleep(std::chrono::milliseconds duration) { co_await QCoro::sleepFor(duration); }

void Completion::complete() {
  if (completed_) return;
  completed_ = true;
  emit completed();
}

QCoro::Task<void> waitFor(CompletionPtr completion) {
  if (!completion || completion->isCompleted()) co_return;
  co_await qCoro(completion.get(), &Completion::completed);
}

QCoro::Task<bool> waitFor(CompletionPtr completion, std::chrono::milliseconds limit) {
  if (!completion || completion->isCompleted()) co_return true;
  co_await qCoro(completion.get(), &Completion::completed, limit);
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

}  // namespace kiv
