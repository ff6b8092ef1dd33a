#pragma once

#include <QString>
#include <vector>

#include "tunnel/tunnel_machine.h"

namespace kiv::tunnel {

// Everything that can reach the connection: the user's operations, the engine's events, the
// guard's answers and changes, network changes and the reconnect timer.
enum class Command {
  connect,
  disconnect,
  chooseServer,
  chooseMethod,
  killSwitchChange,
  routingChange,
  engineStarted,
  engineStopped,
  engineFailed,
  guardAnswered,
  guardSilent,
  guardChanged,
  networkChanged,
  reconnectTimer,
  count
};

// What a state does with a command: carry it out now, keep it for after the transition that
// runs, or refuse it with a reason (the user reads it for their own operations, the log for the
// others).
enum class Verdict { act, keep, refuse };

struct Decision {
  Verdict verdict = Verdict::act;
  const char* happens = "";  // what happens, as the state table says it
  const char* next = "";     // the state it leads to, as the state table names it
  const char* reason = "";   // for a refusal: why (source text of a translatable message)
  bool operator==(const Decision&) const = default;
};

// One function per state: pure, of the machine's state and the command.
Decision whenDisconnected(const Machine& m, Command c);
Decision whenConnecting(const Machine& m, Command c);
Decision whenConnected(const Machine& m, Command c);
Decision whenDisconnecting(const Machine& m, Command c);
Decision whenError(const Machine& m, Command c);

// The decision of the machine's current state.
Decision decide(const Machine& m, Command c);

QString commandName(Command c);
// The state as the table names it, with what follows a disconnect and an owed stop.
QString stateName(const Machine& m);
QString verdictName(Verdict v);

// Every command in order, and one machine per named state (for the table and its tests).
std::vector<Command> allCommands();
std::vector<Machine> sampleStates();
// The state table as Markdown rows: state, command, verdict, what happens, next state.
QString stateTable();

}  // namespace kiv::tunnel
