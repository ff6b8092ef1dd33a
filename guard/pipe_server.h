// The pipe's request loop, the same on every platform: clients are served concurrently, each
// with one message of at most kMaxRequestBytes, every read and write bounded by
// kPipeIoTimeoutMs and the stop event, so a slow client delays nobody else.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/guard_request.h"
#include "platform/platform.h"

namespace kiv::guard {

inline constexpr std::uint32_t kPipeIoTimeoutMs = 5000;
// Clients served at once; more wait for a free place (Windows: the pool's instances).
inline constexpr std::size_t kMaxConcurrentClients = 8;
// A request is carried out only if its dispatch starts before the deadline it carries; one
// from an older sender, without a deadline, only within this time of its client's arrival (its
// relay gives up 5 s after it connected). A later request is answered as expired, never carried
// out for nobody.
inline constexpr std::uint32_t kDispatchDeadlineMs = 4000;
// A stated deadline further ahead than any sender waits is cut to this.
inline constexpr std::uint64_t kMaxDeadlineAheadMs = 60000;

using Deadline = std::chrono::steady_clock::time_point;
// The reply to one message (its stamp removed); an empty reply means nothing is sent.
using RequestHandler = std::function<std::string(std::string_view message, Deadline dispatchBy)>;

// The moment by which a request read now (clockNowMs on the shared request clock, now on the
// steady one) must be dispatched; in the past when its deadline already is.
Deadline dispatchDeadline(const StampedRequest& request, Deadline arrived, std::uint64_t clockNowMs, Deadline now);

// Retries of a pipe name that another process holds (5, or 231 when it took every instance):
// the first after this, each next one twice as late, up to kNameRetryMaxMs.
inline constexpr std::uint32_t kNameRetryFirstMs = 1000;
inline constexpr std::uint32_t kNameRetryMaxMs = 15000;

// Subscribers connected at once (a desktop host with many sessions has one client each); one
// more is answered {"error":231} and closed. They never take a place of kMaxConcurrentClients.
inline constexpr std::size_t kMaxSubscribers = 64;
// A push that its subscriber does not take within this ends the subscription: a slow or silent
// subscriber never holds the guard or makes it keep more than one status for it.
inline constexpr std::uint32_t kPushWriteMs = 1000;

// The clients subscribed to the guard's status ("subscribe"): each gets the status reply at
// once and again after every change that the core reports through notify(). The change counter
// lets a subscriber that was busy while one came see it.
class StatusSubscribers {
 public:
  // From any thread, under any lock of the caller: only wakes the subscribers' own threads.
  void notify();
  std::uint64_t changes();
  bool add(PipeClient* client);
  void remove(PipeClient* client);
  std::size_t count();

 private:
  std::mutex mu_;
  std::uint64_t changes_ = 0;
  std::vector<PipeClient*> clients_;
};

// Serves until the stop event is set (returns 0, after every client's worker ended) or the pipe
// cannot be created or listened on (returns that error, already reported, with the stop event
// set). A name that another process holds is not such an error: it is reported once per holder,
// with the holder named, and claimed again until it is free or the stop event is set. A message
// that is empty, too long or not read in time gets no reply.
// With subscribers, a message "subscribe" (after its stamp) becomes a subscription: the
// handler's reply to "status" is written now and after every change whose text differs, until
// the client hangs up or sends anything, a push is not taken in time, or the stop event.
// Without, it goes to the handler like any other message.
Error runPipeServer(PipeTransport& transport, EventLog& log, StopEvent& stop, const RequestHandler& handler,
                    StatusSubscribers* subscribers = nullptr);
inline Error runPipeServer(Platform& platform, StopEvent& stop, const RequestHandler& handler,
                           StatusSubscribers* subscribers = nullptr) {
  return runPipeServer(*platform.pipe, *platform.eventLog, stop, handler, subscribers);
}

}  // namespace kiv::guard
