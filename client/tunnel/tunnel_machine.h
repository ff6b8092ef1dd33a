#pragma once

#include <QString>
#include <chrono>
#include <deque>
#include <optional>

#include "core/tunnel_method.h"

namespace kiv::tunnel {

// What the user last asked for. The client converges to it: an internal stop (a method or server
// switch, a stall recovery, a protected restart) never changes it.
enum class Word { down, up };

enum class Phase { disconnected, connecting, connected, disconnecting, error };

// What a disconnecting phase goes on to once the engine is down.
enum class After { nothing, reconnect, block, switchServer, switchMethod };

// The failure an error phase holds: what the user reads, and whether the internet is blocked.
struct Cause {
  QString userText;
  bool blocked = false;
  QString technical;  // for the log and the diagnostics report
};

enum class Command;

// The connection's own state: the phase and what follows it, the user's last word and the
// error phase's back-off. The state object asks it instead of summing flags.
class Machine {
 public:
  // ---- the user's word ----
  void userConnect();
  void userDisconnect();
  Word word() const { return word_; }
  bool wantsUp() const { return word_ == Word::up; }
  // The user said Disconnect (before any word, an engine that goes down is a drop).
  bool userStopped() const { return word_ == Word::down && wordSerial_ > 0; }
  // Each word has a serial: an operation that began under one goes on only while it stands.
  quint64 wordSerial() const { return wordSerial_; }
  bool wordStands(Word w, quint64 serial) const { return word_ == w && wordSerial_ == serial; }
  // An internal restart that began at `serial` may bring the tunnel back up.
  bool mayRestart(quint64 serial) const { return wordSerial_ == serial && !userStopped(); }

  // ---- transitions ----
  Phase phase() const { return phase_; }
  After after() const { return after_; }
  const std::optional<Cause>& cause() const { return cause_; }
  void connecting() { enter(Phase::connecting); }
  void connected();
  void disconnecting(After then) {
    enter(Phase::disconnecting);
    after_ = then;
    ++stopSerial_;
  }
  // Every stop, the user's or internal, ends a connect that runs: it watches this serial.
  quint64 stopSerial() const { return stopSerial_; }
  void cancelConnect() { ++stopSerial_; }
  // The engine reported that it stopped (after it had been starting or running); a connect
  // compares the count across its start to see an engine that ended while it was starting.
  void engineReportedStop() { ++engineStops_; }
  quint64 engineStops() const { return engineStops_; }
  // The engine's stop began from a running tunnel (connected, then stopping): its end may be a
  // drop that reconnects. Forgotten once the stop ends.
  void engineStopping(bool fromConnected) { stopFromConnected_ = fromConnected; }
  bool stopFromConnected() const { return stopFromConnected_; }
  void disconnected() { enter(Phase::disconnected); }
  // The engine reports that it is re-establishing a tunnel that was up.
  bool reasserting() const { return link_ == Link::reasserting; }
  void setReasserting(bool on) { link_ = on ? Link::reasserting : Link::steady; }
  void failed(Cause cause);

  // The engine went down without being asked: what the error phase does about it.
  enum class Decision { stayDown, reconnect };
  Decision engineDropped(bool activated) const {
    return !userStopped() && activated ? Decision::reconnect : Decision::stayDown;
  }
  // A stop the user asked for that could not be carried out (the guard did not confirm the
  // block): owed until the engine is down or the user connects again.
  bool stopOwed() const { return word_ == Word::down && phase_ == Phase::error && stopOwed_; }
  void stopRefused(Cause cause);

  // An automatic connect failed: whether the error phase tries again. Not while the user said
  // Disconnect, the app is not activated, a reconnect is already armed, or an internal operation
  // (a switch, a kill-switch change) owns what follows.
  Decision attemptFailed(bool activated, bool internalOwner) const {
    return !userStopped() && activated && !armed_ && !internalOwner ? Decision::reconnect : Decision::stayDown;
  }

  // ---- back-off of the error phase: attempt n (from 0) waits base × 2^n ----
  // The delay of the next attempt; nothing once the attempts are used up (the count restarts).
  std::optional<std::chrono::milliseconds> nextAttempt(std::chrono::milliseconds base);
  int attempt() const { return attempt_; }
  int maxAttempts() const { return maxAttempts_; }
  void resetAttempts() { attempt_ = 0; }
  // A reconnect is armed: its timer runs. Cancelling it may keep the count (a superseded attempt)
  // or restart it (the user's word).
  bool reconnectArmed() const { return armed_; }
  void arm() { armed_ = true; }
  void disarm(bool resetCount) {
    armed_ = false;
    if (resetCount) attempt_ = 0;
  }

  // ---- commands kept for after a transition ----
  // A command a state keeps waits here (once, in arrival order) until the transition ends.
  void keep(Command c);
  bool keeps(Command c) const;
  // The kept commands, in order, leaving the queue empty: the state object replays them.
  std::deque<Command> takeKept();

 private:
  void enter(Phase p);

  Word word_ = Word::down;
  quint64 wordSerial_ = 0;
  quint64 stopSerial_ = 0;
  quint64 engineStops_ = 0;
  bool stopFromConnected_ = false;
  Phase phase_ = Phase::disconnected;
  enum class Link { steady, reasserting } link_ = Link::steady;
  After after_ = After::nothing;
  std::optional<Cause> cause_;
  bool stopOwed_ = false;
  int attempt_ = 0;
  int maxAttempts_ = 6;
  bool armed_ = false;
  std::deque<Command> kept_;
};

QString phaseName(Phase p);

}  // namespace kiv::tunnel
