// One request to the running guard service over its pipe: the relay's transaction as a small
// library without Qt, used by `kiv-guard --request` and linked into the client, which calls it
// in its own process instead of starting a relay for every request. No connection is kept
// between requests. Also the request's framing, which the guard's request loop reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/errors.h"

namespace kiv::guard {

inline constexpr std::size_t kMaxRequestBytes = 4095;

// Every request says until when its sender waits for the reply: a first word
// "deadline=<ms>" on the machine's boot clock, which every process reads alike
// (requestClockMs). A request read after it is not carried out: a paused service must not act,
// once it runs again, for a caller that has already told its user the request failed.
inline constexpr std::string_view kDeadlinePrefix = "deadline=";
// The stamp's longest form: the prefix, 20 digits and the tab.
inline constexpr std::size_t kMaxStampBytes = kDeadlinePrefix.size() + 20 + 1;
// The longest line a caller may send: the message with its stamp stays within kMaxRequestBytes.
inline constexpr std::size_t kMaxLineBytes = kMaxRequestBytes - kMaxStampBytes;

// Time kept back from the caller's own limit for the dispatch and the reply (at most a quarter
// of the limit): the deadline a request carries ends that much before its caller stops waiting.
inline constexpr std::uint64_t kReplyMarginMs = 1000;

// The one request that stays open: the status reply now and again after every change of it,
// until either end closes the connection (see GuardSubscription).
inline constexpr std::string_view kSubscribeCommand = "subscribe";

std::string stampDeadline(std::string_view line, std::uint64_t deadlineMs);

struct StampedRequest {
  std::string_view line;                  // the words after the stamp (the whole message without one)
  std::optional<std::uint64_t> deadline;  // none: an older sender, or a stamp that is not one
};
// A malformed stamp is left in the line, where it is no command.
StampedRequest readStamp(std::string_view message);

struct RequestLimits {
  // Waiting for a free pipe instance (retried while the pipe is busy or briefly absent).
  std::uint32_t waitMs = 5000;
  // Writing the request and reading the reply; also the request's deadline from its writing.
  std::uint32_t transactMs = 5000;
  // The caller's whole wait, when shorter than both together: the deadline never outlives it.
  std::uint32_t totalMs = 0;
};

// Sends one request line (the words joined by tabs, no line end) stamped with its deadline and
// returns the reply text. 87 for an empty or over-long line, without contacting the service; 2
// when no service listens; 1460 when the reply does not come in time (the request may or may not
// have been carried out before its deadline); 5 when the pipe is served by anyone but the
// service's account. Every wait is bounded by the limits.
Error requestGuard(std::string_view line, std::string& reply, const RequestLimits& limits = {});

class PipeWatch;
// A subscription on the caller's thread: run() hands every status reply the guard pushes to
// onStatus, the first one (its state now) at once, and returns when the guard ends the connection
// (109: it stopped), on an error, or on cancel() (0). The same checks as requestGuard before
// anything is written. pause() waits between runs; cancel(), from any thread, ends the run under
// way and every later run and pause at once.
class GuardSubscription {
 public:
  GuardSubscription();
  ~GuardSubscription();
  GuardSubscription(const GuardSubscription&) = delete;
  GuardSubscription& operator=(const GuardSubscription&) = delete;

  Error run(const std::function<void(std::string_view)>& onStatus, const RequestLimits& limits = {});
  bool pause(std::uint32_t ms);  // true when cancelled
  void cancel();

 private:
  std::unique_ptr<PipeWatch> watch_;
};

}  // namespace kiv::guard
