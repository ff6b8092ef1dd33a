/*
 * Carries out the changes of the connection's state that take several steps. Phase changes go
 * through enter(), which drops what belonged to the phase before, so details of the new phase are
 * set after it.
 */
#include "tunnel/tunnel_machine.h"

#include <algorithm>

#include "tunnel/commands.h"

namespace kiv::tunnel {

void Machine::userConnect() {
  word_ = Word::up;
  // Rises even when the word was up already, so wordStands() fails for work begun under the older
  // serial.
  ++wordSerial_;
  stopOwed_ = false;
}

void Machine::userDisconnect() {
  word_ = Word::down;
  ++wordSerial_;
  ++stopSerial_;
  attempt_ = 0;
}

void Machine::enter(Phase p) {
  phase_ = p;
  after_ = After::nothing;
  // The error phase keeps an owed stop, so a newer failure does not erase it.
  if (p != Phase::error) {
    cause_.reset();
    stopOwed_ = false;
  }
}

void Machine::connected() { enter(Phase::connected); }

void Machine::failed(Cause cause) {
  enter(Phase::error);
  cause_ = std::move(cause);
}

void Machine::stopRefused(Cause cause) {
  failed(std::move(cause));
  stopOwed_ = word_ == Word::down;
}

std::optional<std::chrono::milliseconds> Machine::nextAttempt(std::chrono::milliseconds base) {
  // With a base of 1000 ms, six calls give 1, 2, 4, 8, 16 and 32 s; the seventh gives nothing and
  // restarts the count.
  if (attempt_ >= maxAttempts_) {
    attempt_ = 0;
    return std::nullopt;
  }
  // The counter is bounded above, so the shift cannot overflow.
  return base * (qint64{1} << attempt_++);
}

void Machine::keep(Command c) {
  if (!keeps(c)) kept_.push_back(c);
}

bool Machine::keeps(Command c) const { return std::find(kept_.begin(), kept_.end(), c) != kept_.end(); }

std::deque<Command> Machine::takeKept() { return std::exchange(kept_, {}); }

QString phaseName(Phase p) {
  switch (p) {
    case Phase::disconnected: return QStringLiteral("disconnected");
    case Phase::connecting: return QStringLiteral("connecting");
    case Phase::connected: return QStringLiteral("connected");
    case Phase::disconnecting: return QStringLiteral("disconnecting");
    case Phase::error: return QStringLiteral("error");
  }
  return QString();
}

}  // namespace kiv::tunnel
