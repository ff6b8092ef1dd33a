#include "protocol/guard_request.h"

#include <algorithm>

#include "protocol/pipe_client.h"

namespace kiv::guard {

std::string stampDeadline(std::string_view line, std::uint64_t deadlineMs) {
  std::string out(kDeadlinePrefix);
  out += std::to_string(deadlineMs);
  out += '\t';
  out += line;
  return out;
}

StampedRequest readStamp(std::string_view message) {
  if (message.substr(0, kDeadlinePrefix.size()) != kDeadlinePrefix) return {message, std::nullopt};
  const std::size_t tab = message.find('\t');
  const std::string_view digits = message.substr(
      kDeadlinePrefix.size(), tab == std::string_view::npos ? std::string_view::npos : tab - kDeadlinePrefix.size());
  if (tab == std::string_view::npos || digits.empty() || digits.size() > 19) return {message, std::nullopt};
  std::uint64_t value = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return {message, std::nullopt};
    value = value * 10 + static_cast<std::uint64_t>(ch - '0');
  }
  return {message.substr(tab + 1), value};
}

Error requestGuard(std::string_view line, std::string& reply, const RequestLimits& limits) {
  reply.clear();
  if (line.empty() || line.size() > kMaxLineBytes) return err::kInvalidParameter;
  // Stamped when it is written, after the wait for a free instance: the dispatch must start
  // early enough that its reply still finds this caller reading, so the guard never acts on a
  // request whose caller has already reported it unanswered.
  const std::uint64_t end =
      requestClockMs() + (limits.totalMs != 0 ? limits.totalMs : std::uint64_t{limits.waitMs} + limits.transactMs);
  const std::uint64_t margin = std::min<std::uint64_t>(kReplyMarginMs, limits.transactMs / 4);
  return pipeTransact(
      [&] {
        const std::uint64_t now = requestClockMs();
        const std::uint64_t until = std::min(now + limits.transactMs, end);
        return stampDeadline(line, until > now + margin ? until - margin : now);
      },
      reply, limits.waitMs, limits.transactMs);
}

GuardSubscription::GuardSubscription() : watch_(std::make_unique<PipeWatch>()) {}
GuardSubscription::~GuardSubscription() = default;

Error GuardSubscription::run(const std::function<void(std::string_view)>& onStatus, const RequestLimits& limits) {
  // The stamp only keeps the framing of every request; a subscription acts on nothing.
  return watch_->run([&] { return stampDeadline(kSubscribeCommand, requestClockMs() + limits.transactMs); }, onStatus,
                     limits.waitMs);
}

bool GuardSubscription::pause(std::uint32_t ms) { return watch_->pause(ms); }
void GuardSubscription::cancel() { watch_->cancel(); }

}  // namespace kiv::guard
