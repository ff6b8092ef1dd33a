/*
 * Answers commands while no connection exists. With nothing to restart, choices are only stored
 * and take effect with the next connect, so no command is kept for later. The machine is read in
 * one place, for the reconnect timer, where the user's last word decides.
 */
#include "tunnel/commands.h"


namespace kiv::tunnel {

// Nothing runs: every user choice is stored for the next connect.
Decision whenDisconnected(const Machine& m, Command c) {
  switch (c) {
    case Command::connect:
      return {Verdict::act, "the word becomes up; the subscription is read, the engine configured and started",
              "connecting"};
    case Command::disconnect:
      return {Verdict::act, "the word becomes down; the engine is asked to stop (nothing runs)", "disconnected"};
    case Command::chooseServer: return {Verdict::act, "the choice is stored for the next connect", "disconnected"};
    case Command::chooseMethod: return {Verdict::act, "the method is stored for the next connect", "disconnected"};
    case Command::killSwitchChange:
      return {Verdict::act, "the guard is told; the screen follows its answer", "disconnected"};
    case Command::routingChange: return {Verdict::act, "the setting is stored for the next connect", "disconnected"};
    case Command::engineStarted:
      // Leads straight to connected, without a connecting phase, since the engine was running
      // before this client asked for it.
      return {Verdict::act, "an engine found running (at start-up) is shown as it is", "connected"};
    // There is no stop to confirm and no tunnel that could drop, so the event changes nothing
    // here.
    case Command::engineStopped: return {Verdict::act, "nothing", "disconnected"};
    case Command::engineFailed: return {Verdict::act, "the user reads the engine's failure", "disconnected"};
    case Command::guardAnswered: return {Verdict::act, "the screen follows the guard", "disconnected"};
    case Command::guardSilent:
      return {Verdict::act, "the guard's state is asked every second until it answers", "disconnected"};
    case Command::guardChanged: return {Verdict::act, "the screen follows the guard", "disconnected"};
    case Command::networkChanged: return {Verdict::act, "the network type is shown; nothing to restart", "disconnected"};
    case Command::reconnectTimer:
      // userStopped() needs a word that was really given. A fresh machine has its word down but
      // serial 0, so the timer may connect; after userDisconnect() the serial is 1 and the timer
      // is refused.
      if (m.userStopped())
        return {Verdict::refuse, "no reconnect: the user said Disconnect", "disconnected",
                "Disconnected: connect again to use the VPN."};
      return {Verdict::act, "the armed reconnect connects", "connecting"};
    case Command::count: break;
  }
  return {Verdict::refuse, "not a command", "disconnected", "not a command"};
}

}  // namespace kiv::tunnel
