/*
 * Answers commands while the engine is being stopped. Most answers hang on one question, whether a
 * restart follows the stop, which is read once from the machine's after(). With a restart ahead,
 * new choices join it or wait for it; without one, they are stored for the next connect. The end
 * of the phase comes from the engine's or the guard's events.
 */
#include "tunnel/commands.h"


namespace kiv::tunnel {

// The engine is being stopped; what follows (nothing, or a restart) is the machine's `after`.
Decision whenDisconnecting(const Machine& m, Command c) {
  // Each After value but `nothing` counts as a restart, `block` included. Machine::enter() resets
  // after() on a phase change, so the decision must be asked for before the machine moves on.
  const bool restart = m.after() != After::nothing;
  switch (c) {
    case Command::connect:
      if (restart) return {Verdict::act, "the word becomes up; the restart goes on", "disconnecting (restart)"};
      // Kept, because the engine is still going down: the connect has to wait for the stop to end.
      // With a restart ahead there is nothing to add, as the tunnel comes back anyway.
      return {Verdict::keep, "the word becomes up; the connect follows once the stop ends", "connecting"};
    case Command::disconnect:
      return {Verdict::act, "the word becomes down; no restart follows", "disconnecting (nothing)"};
    case Command::chooseServer:
      if (restart) return {Verdict::keep, "stored; the restart starts with it", "disconnecting (restart)"};
      return {Verdict::act, "the choice is stored for the next connect", "disconnecting (nothing)"};
    case Command::chooseMethod:
      // Kept longer than a server choice: the restart under way does not pick up the new method,
      // which gets its own turn afterwards.
      if (restart) return {Verdict::keep, "kept: carried out once the restart ends", "disconnecting (restart)"};
      return {Verdict::act, "the method is stored for the next connect", "disconnecting (nothing)"};
    case Command::killSwitchChange:
      // Kept in both cases, unlike the other settings: it is a change for the guard and not a
      // value that the next connect reads.
      return {Verdict::keep, "carried out once the stop ends (changes run one after another)",
              restart ? "disconnecting (restart)" : "disconnecting (nothing)"};
    case Command::routingChange:
      if (restart) return {Verdict::keep, "stored; the restart starts with it", "disconnecting (restart)"};
      return {Verdict::act, "the setting is stored for the next connect", "disconnecting (nothing)"};
    case Command::engineStarted:
      return {Verdict::act, "nothing: the stop goes on", restart ? "disconnecting (restart)" : "disconnecting (nothing)"};
    case Command::engineStopped:
      if (restart)
        return {Verdict::act, "stop confirmed; the connect follows only while the word that began it stands",
                "connecting, or disconnected"};
      return {Verdict::act, "stop confirmed", "disconnected"};
    case Command::engineFailed:
      if (restart)
        return {Verdict::act, "the switch fails and is rolled back; the word stays up",
                "error, or connected while the engine runs"};
      return {Verdict::act, "the engine is down; the user reads why it failed", "disconnected"};
    case Command::guardAnswered:
      return {Verdict::act, "the guard confirmed the block: the engine is stopped",
              restart ? "disconnecting (restart)" : "disconnecting (nothing)"};
    case Command::guardSilent:
      // The two results match Machine::stopRefused(), which marks a stop as owed only when the
      // word is down; a restart under a word that is up owes nothing.
      if (restart)
        return {Verdict::act, "the restart fails; the user reads why; the guard's state is asked again", "error"};
      return {Verdict::act, "the user reads why; the stop is owed, the guard's state is asked again", "error (stop owed)"};
    case Command::guardChanged:
      return {Verdict::act, "the screen follows the guard", restart ? "disconnecting (restart)" : "disconnecting (nothing)"};
    case Command::networkChanged:
      return {Verdict::act, "the network type is shown; the stop goes on",
              restart ? "disconnecting (restart)" : "disconnecting (nothing)"};
    case Command::reconnectTimer:
      return {Verdict::refuse, "superseded: a stop runs", restart ? "disconnecting (restart)" : "disconnecting (nothing)",
              "The VPN is being stopped."};
    case Command::count: break;
  }
  return {Verdict::refuse, "not a command", "disconnecting", "not a command"};
}

}  // namespace kiv::tunnel
