/*
 * Answers commands while a failure is shown. Two facts of the machine shape the answers: whether a
 * stop is still owed, and whether the user's last word was Disconnect. An owed stop takes
 * precedence, so events showing that the engine or the guard responds again lead to that stop
 * being carried out. Otherwise the error stays until a connect, a disconnect, the reconnect timer
 * or an answering engine ends it.
 */
#include "tunnel/commands.h"


namespace kiv::tunnel {

// A failure is shown; the state owns the back-off and, with a refused stop, the owed stop.
Decision whenError(const Machine& m, Command c) {
  // Read once, before the command is carried out. Machine::userConnect() clears the owed stop, so
  // asking after that call would give the other answer.
  const bool owed = m.stopOwed();
  switch (c) {
    case Command::connect:
      if (owed) return {Verdict::act, "the word becomes up; the owed stop is forgotten", "connecting"};
      return {Verdict::act, "the word becomes up; an armed reconnect is superseded", "connecting"};
    case Command::disconnect:
      // The phase goes back to disconnecting with nothing to follow, so whenDisconnecting()
      // handles the second try like a first one.
      if (owed) return {Verdict::act, "the word stays down; the stop is tried again", "disconnecting (nothing)"};
      return {Verdict::act, "the word becomes down; an armed reconnect is cancelled, the back-off restarts",
              "disconnected"};
    case Command::chooseServer:
      return {Verdict::act, "the choice is stored for the next connect", owed ? "error (stop owed)" : "error"};
    case Command::chooseMethod:
      return {Verdict::act, "the method is stored for the next connect", owed ? "error (stop owed)" : "error"};
    case Command::killSwitchChange:
      return {Verdict::act, "the guard is told; the screen follows its answer", owed ? "error (stop owed)" : "error"};
    case Command::routingChange:
      return {Verdict::act, "the setting is stored for the next connect", owed ? "error (stop owed)" : "error"};
    case Command::engineStarted:
      if (owed) return {Verdict::act, "the owed stop is carried out", "disconnecting (nothing)"};
      return {Verdict::act, "the engine answers", "connected"};
    case Command::engineStopped:
      // The engine is down, which is all the owed stop wanted, so the phase ends in disconnected
      // and not in an error.
      if (owed) return {Verdict::act, "the stop was the user's: no error, no reconnect", "disconnected"};
      return {Verdict::act, "nothing more: the error stays", "error"};
    case Command::engineFailed:
      // Machine::failed() replaces the cause but leaves the owed mark alone, so a newer failure
      // does not cancel the stop.
      return {Verdict::act, "the user reads the newer failure", owed ? "error (stop owed)" : "error"};
    case Command::guardAnswered:
      if (owed) return {Verdict::act, "the user's disconnect is carried out", "disconnecting (nothing)"};
      return {Verdict::act, "the screen follows the guard", "error"};
    case Command::guardSilent:
      return {Verdict::act, "the guard's state is asked every second until it answers", owed ? "error (stop owed)" : "error"};
    case Command::guardChanged:
      if (owed) return {Verdict::act, "the user's disconnect is carried out", "disconnecting (nothing)"};
      return {Verdict::act, "the screen follows the guard", "error"};
    case Command::networkChanged:
      return {Verdict::act, "the network type is shown; an armed reconnect keeps its time", owed ? "error (stop owed)" : "error"};
    case Command::reconnectTimer:
      // Both state names are possible here: a failure after a Disconnect leaves the user's word
      // down without a stop being owed.
      if (m.userStopped())
        return {Verdict::refuse, "no reconnect: the user said Disconnect", owed ? "error (stop owed)" : "error",
                "Disconnected: connect again to use the VPN."};
      // The numbers come from Machine::nextAttempt(): n runs from 0 to 5, so the last wait is 32
      // times the base.
      return {Verdict::act, "attempt n waits base × 2^n; after 6, the user is left with the error", "connecting, or error"};
    case Command::count: break;
  }
  return {Verdict::refuse, "not a command", "error", "not a command"};
}

}  // namespace kiv::tunnel
