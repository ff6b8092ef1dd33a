/*
 * Answers commands while the tunnel is up, from the command alone: nothing of the machine is read.
 * No command is kept, since there is no transition to wait for. A change that needs another
 * configuration leads to a disconnecting phase, where whenDisconnecting() answers from then on.
 * The reconnect timer is the one real command refused.
 */
#include "tunnel/commands.h"


namespace kiv::tunnel {

// The engine answered: a change that needs another configuration is an internal stop and start.
Decision whenConnected(const Machine&, Command c) {
  switch (c) {
    case Command::connect: return {Verdict::act, "the word becomes up; nothing else (already connected)", "connected"};
    case Command::disconnect:
      return {Verdict::act, "the word becomes down; the guard blocks (kill switch), the engine stops",
              "disconnecting (nothing)"};
    case Command::chooseServer:
      // Which of the two outcomes applies is not decided here, so `next` names both. It is text
      // for the table, not a value to compare with stateName().
      return {Verdict::act, "switched on the running engine where it can, else an internal stop and a start; the word stays",
              "connected, or disconnecting (switch server)"};
    case Command::chooseMethod:
      return {Verdict::act, "an internal stop and a start with the method; the word stays", "disconnecting (switch method)"};
    case Command::killSwitchChange:
      return {Verdict::act, "the guard is told; an engine the change stopped starts again while the word stands",
              "connected"};
    case Command::routingChange:
      // The two groups end differently: the first stops with a restart to follow, the second with
      // After::nothing, so the tunnel stays down until the user connects.
      return {Verdict::act,
              "bypass list or extended bypass (after 3 s of quiet): an internal stop and a start; Russian IP bypass or ad blocking: a stop as the user's, they connect again to use it",
              "disconnecting (reconnect), or disconnecting (nothing)"};
    case Command::engineStarted: return {Verdict::act, "nothing (it runs)", "connected"};
    case Command::engineStopped:
      // The same event confirms a stop in whenDisconnecting(); here nobody asked for one, so it is
      // a drop and leads to the error phase.
      return {Verdict::act, "the error is read; with the word up, a reconnect is armed", "error"};
    case Command::engineFailed:
      return {Verdict::act, "the error is read; with the word up, a reconnect is armed", "error"};
    case Command::guardAnswered: return {Verdict::act, "the screen follows the guard", "connected"};
    case Command::guardSilent:
      return {Verdict::act, "the guard's state is asked every second until it answers", "connected"};
    case Command::guardChanged:
      return {Verdict::act, "the guard answers blocked after it was silent: an internal stop and a protected start",
              "disconnecting (reconnect)"};
    case Command::networkChanged:
      return {Verdict::act, "the network type is shown; the stall check watches the tunnel", "connected"};
    case Command::reconnectTimer:
      // A refusal fills the fourth field, `reason`; entries that act leave it at its default, the
      // empty text.
      return {Verdict::refuse, "superseded: the tunnel is up", "connected", "Already connected."};
    case Command::count: break;
  }
  return {Verdict::refuse, "not a command", "connected", "not a command"};
}

}  // namespace kiv::tunnel
