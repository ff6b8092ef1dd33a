// The pipe's request loop, the same on every platform: clients are served concurrently, each
// with one message of at most kMaxRequestBytes, every read and write bounded by
// kPipeIoTimeoutMs and the stop event, so a slow client delays nobody else.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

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

// Serves until the stop event is set (returns 0, after every client's worker ended) or the pipe
// cannot be created or listened on (returns that error, already reported, with the stop event
// set). A name that another process holds is not such an error: it is reported once per holder,
// with the holder named, and claimed again until it is free or the stop event is set. A message
// that is empty, too long or not read in time gets no reply.
Error runPipeServer(PipeTransport& transport, EventLog& log, StopEvent& stop, const RequestHandler& handler);
inline Error runPipeServer(Platform& platform, StopEvent& stop, const RequestHandler& handler) {
  return runPipeServer(*platform.pipe, *platform.eventLog, stop, handler);
}

}  // namespace kiv::guard
