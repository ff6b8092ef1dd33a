/*
 * Answers commands while a connect runs, again from the command alone. Events that report on the
 * engine end the phase, while guard and network news leave it as it is. Changes to the server, the
 * kill switch or the routing get Verdict::keep, which matches the machine's queue: keep() holds a
 * command once, and takeKept() hands the queue back in arrival order.
 */
#include "tunnel/commands.h"


namespace kiv::tunnel {

// A connect runs: what would change its configuration waits for its end, a stop cancels it.
Decision whenConnecting(const Machine&, Command c) {
  switch (c) {
    case Command::connect:
      return {Verdict::act,
              "the word stays up; the running connect goes on, also once the engine was started and has not answered yet",
              "connecting"};
    case Command::disconnect:
      // Machine::userDisconnect() raises the stop serial that a running connect watches, which is
      // how the cancelled connect learns of it at its next step.
      return {Verdict::act, "the word becomes down; the connect is cancelled at its next step, an engine it started is stopped",
              "disconnected"};
    case Command::chooseServer:
      // The queue holds the command and not the chosen server, so the choice has to be stored
      // apart. Choosing twice, then changing the routing, leaves two entries: chooseServer,
      // routingChange.
      return {Verdict::keep, "stored; once the connect ends, an internal stop and a start with it, while the word stands",
              "disconnecting (reconnect)"};
    case Command::chooseMethod:
      // Unlike a server choice this does not wait: the running connect is given up, and the new
      // method comes with the switch.
      return {Verdict::act, "the connect is cancelled; the switch follows while the word stands",
              "disconnecting (switch method)"};
    case Command::killSwitchChange:
      return {Verdict::keep, "carried out once the operations before it end; with an engine running it restarts",
              "connecting"};
    case Command::routingChange:
      return {Verdict::keep,
              "once the connect (or the engine's start) ends, an internal stop and a start with the new value, while the word stands",
              "disconnecting (reconnect)"};
    case Command::engineStarted: return {Verdict::act, "the engine answered within its limit", "connected"};
    case Command::engineStopped: return {Verdict::act, "the start failed; the user reads why", "error"};
    case Command::engineFailed:
      // The waits between the repeated stops run 1, 2, 4 and 8 s, and stay at 8 s from then on.
      return {Verdict::act,
              "the engine is stopped (no answer within 30 s, or the start failed); the user reads why; when the guard does "
              "not confirm the block, the stop is owed and tried again (1 s, doubling to 8 s) until it answers, and a "
              "Connect stops the engine first",
              "error"};
    case Command::guardAnswered: return {Verdict::act, "the screen follows the guard; the connect goes on", "connecting"};
    case Command::guardSilent:
      return {Verdict::act, "the guard's state is asked every second until it answers", "connecting"};
    case Command::guardChanged: return {Verdict::act, "the screen follows the guard; the connect goes on", "connecting"};
    case Command::networkChanged: return {Verdict::act, "the network type is shown; the connect goes on", "connecting"};
    case Command::reconnectTimer:
      // Refused whatever the user's last word was, because the attempt the timer stands for is
      // already under way.
      return {Verdict::refuse, "superseded: a connect runs already", "connecting", "A connection is already being set up."};
    case Command::count: break;
  }
  return {Verdict::refuse, "not a command", "connecting", "not a command"};
}

}  // namespace kiv::tunnel
