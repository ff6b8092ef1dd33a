#include "pipe_server.h"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "protocol/pipe_client.h"

namespace kiv::guard {

Deadline dispatchDeadline(const StampedRequest& request, Deadline arrived, std::uint64_t clockNowMs, Deadline now) {
  // An older sender says nothing: its relay's limit, counted from the connection's arrival.
  if (!request.deadline) return arrived + std::chrono::milliseconds(kDispatchDeadlineMs);
  if (*request.deadline <= clockNowMs) return Deadline::min();
  // Told on the shared clock, kept on this process's own; never further off than a sender waits.
  const std::uint64_t left = std::min<std::uint64_t>(*request.deadline - clockNowMs, kMaxDeadlineAheadMs);
  return now + std::chrono::milliseconds(left);
}

void StatusSubscribers::notify() {
  std::lock_guard lk(mu_);
  ++changes_;
  for (PipeClient* c : clients_) c->wake();
}

std::uint64_t StatusSubscribers::changes() {
  std::lock_guard lk(mu_);
  return changes_;
}

bool StatusSubscribers::add(PipeClient* client) {
  std::lock_guard lk(mu_);
  if (clients_.size() >= kMaxSubscribers) return false;
  clients_.push_back(client);
  return true;
}

void StatusSubscribers::remove(PipeClient* client) {
  std::lock_guard lk(mu_);
  clients_.erase(std::remove(clients_.begin(), clients_.end(), client), clients_.end());
}

std::size_t StatusSubscribers::count() {
  std::lock_guard lk(mu_);
  return clients_.size();
}

namespace {

// The workers of the clients being served; finished ones are joined as new clients come.
class Workers {
 public:
  ~Workers() { joinAll(); }

  // Waits (bounded by the clients' own time limits) until fewer than the maximum run.
  void waitForPlace() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return running_ < kMaxConcurrentClients; });
  }
  // The work may call leave() once: it then no longer counts against the maximum (a
  // subscriber, whose worker lives as long as its subscription).
  using Leave = std::function<void()>;
  void start(std::function<void(const Leave&)> work) {
    reapFinished();
    std::lock_guard lk(mu_);
    ++running_;
    auto it = threads_.emplace(threads_.end());
    it->done = false;
    it->thread = std::thread([this, it, work = std::move(work)] {
      bool counted = true;
      work([&] {
        std::lock_guard lk(mu_);
        if (!counted) return;
        counted = false;
        --running_;
        cv_.notify_all();
      });
      std::lock_guard lk(mu_);
      it->done = true;
      if (counted) --running_;
      cv_.notify_all();
    });
  }
  void joinAll() {
    std::list<Entry> all;
    {
      std::lock_guard lk(mu_);
      all.splice(all.end(), threads_);
    }
    for (auto& e : all) e.thread.join();
  }

 private:
  struct Entry {
    std::thread thread;
    bool done = false;
  };
  void reapFinished() {
    std::list<Entry> finished;
    {
      std::lock_guard lk(mu_);
      for (auto it = threads_.begin(); it != threads_.end();) {
        auto next = std::next(it);
        if (it->done) finished.splice(finished.end(), threads_, it);
        it = next;
      }
    }
    for (auto& e : finished) e.thread.join();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::list<Entry> threads_;
  std::size_t running_ = 0;
};

// A subscription: the status now and after every change whose text differs from the last push.
void subscribe(PipeClient& client, const RequestHandler& handler, StatusSubscribers& subscribers,
               const std::function<void()>& leave) {
  client.holdLong();
  if (!subscribers.add(&client)) {
    client.write("{\"error\":231}", kPipeIoTimeoutMs);
    client.close(kPipeIoTimeoutMs);
    return;
  }
  leave();
  std::string last;
  for (;;) {
    // Read before the status: a change while it is made or written is seen below.
    const std::uint64_t seen = subscribers.changes();
    std::string status = handler("status", Deadline::max());
    if (status != last) {
      if (!client.write(status, kPushWriteMs)) break;
      last = std::move(status);
    }
    if (subscribers.changes() != seen) continue;
    if (!client.rest()) break;
  }
  subscribers.remove(&client);
  client.close(0);
}

void serve(PipeClient& client, const RequestHandler& handler, Deadline arrived, StatusSubscribers* subscribers,
           const std::function<void()>& leave) {
  std::string message;
  // One byte more than the limit is read, so that a longer message is told from a full one.
  if (client.read(message, kMaxRequestBytes + 1, kPipeIoTimeoutMs) && !message.empty() &&
      message.size() <= kMaxRequestBytes) {
    const StampedRequest request = readStamp(message);
    if (subscribers && request.line == kSubscribeCommand) return subscribe(client, handler, *subscribers, leave);
    const std::string reply =
        handler(request.line, dispatchDeadline(request, arrived, requestClockMs(), std::chrono::steady_clock::now()));
    if (!reply.empty()) client.write(reply, kPipeIoTimeoutMs);
  }
  client.close(kPipeIoTimeoutMs);
}

}  // namespace

Error runPipeServer(PipeTransport& transport, EventLog& log, StopEvent& stop, const RequestHandler& handler,
                    StatusSubscribers* subscribers) {
  auto failed = [&](Error e) {
    if (e == 0) e = err::kGenFailure;
    log.reportError(e);
    stop.set();
    return e;
  };
  std::unique_ptr<PipeServer> server;
  // The service keeps its filters in force meanwhile; stopping would leave them with nobody to
  // lift them but --recover.
  std::uint32_t wait = kNameRetryFirstMs;
  std::string reported;
  for (;;) {
    const Error e = transport.listen(stop, server);
    if (e == 0) break;
    if (e != err::kAccessDenied && e != err::kPipeBusy) return failed(e);
    // Once per holder; a holder that cannot be told again is the one already named.
    const std::string holder = transport.nameHolder();
    if (reported.empty() || (!holder.empty() && holder != reported)) {
      log.reportError(e, "the pipe's name is held by " + (holder.empty() ? std::string("another process") : holder) +
                             "; the service keeps the filters in force and tries again until it is free");
      reported = holder.empty() ? "?" : holder;
    }
    if (stop.wait(wait)) return 0;
    wait = std::min(wait * 2, kNameRetryMaxMs);
  }
  Error result = 0;
  {
    // Declared after the server: every worker ends (its waits end on the stop event) before
    // the server and its instances go.
    Workers workers;
    for (;;) {
      workers.waitForPlace();
      std::unique_ptr<PipeClient> client;
      if (Error e = server->accept(client)) {
        stop.set();
        result = e;
        break;
      }
      if (!client) break;
      const Deadline arrived = std::chrono::steady_clock::now();
      std::shared_ptr<PipeClient> shared(std::move(client));
      workers.start([shared, &handler, arrived, subscribers](const Workers::Leave& leave) {
        serve(*shared, handler, arrived, subscribers, leave);
      });
      if (stop.isSet()) break;
    }
    stop.set();
  }
  if (result != 0) return failed(result);
  return 0;
}

}  // namespace kiv::guard
