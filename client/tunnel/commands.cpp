/*
 * Looks up what the connection does with a command and prints those answers as a Markdown table.
 * decide() picks the state function by the machine's phase and passes its Decision on unchanged.
 * stateTable() asks decide() about every pair from sampleStates() and allCommands(), so the table
 * shows the same answers that callers of decide() get. Nothing here carries a decision out or
 * changes a machine passed in.
 */
#include "tunnel/commands.h"

namespace kiv::tunnel {

Decision decide(const Machine& m, Command c) {
  switch (m.phase()) {
    case Phase::disconnected: return whenDisconnected(m, c);
    case Phase::connecting: return whenConnecting(m, c);
    case Phase::connected: return whenConnected(m, c);
    case Phase::disconnecting: return whenDisconnecting(m, c);
    case Phase::error: return whenError(m, c);
  }
  // With no default in the switch, a compiler can warn when a new phase has no case; this return
  // serves only a value outside the enumerators.
  return whenDisconnected(m, c);
}

QString commandName(Command c) {
  switch (c) {
    case Command::connect: return QStringLiteral("Connect");  // not shown
    case Command::disconnect: return QStringLiteral("Disconnect");  // not shown
    case Command::chooseServer: return QStringLiteral("server choice");  // not shown
    case Command::chooseMethod: return QStringLiteral("method choice");  // not shown
    case Command::killSwitchChange: return QStringLiteral("kill-switch change");  // not shown
    case Command::routingChange: return QStringLiteral("routing change");  // not shown
    case Command::engineStarted: return QStringLiteral("engine started");  // not shown
    case Command::engineStopped: return QStringLiteral("engine stopped");  // not shown
    case Command::engineFailed: return QStringLiteral("engine failed");  // not shown
    case Command::guardAnswered: return QStringLiteral("guard answers");  // not shown
    case Command::guardSilent: return QStringLiteral("guard silent");  // not shown
    case Command::guardChanged: return QStringLiteral("guard changes");  // not shown
    case Command::networkChanged: return QStringLiteral("network change");  // not shown
    case Command::reconnectTimer: return QStringLiteral("reconnect timer");  // not shown
    case Command::count: break;
  }
  return QString();
}

QString stateName(const Machine& m) {
  switch (m.phase()) {
    case Phase::disconnecting:
      // Four values of After share the name "restart": switchMethod and reconnect both print
      // "disconnecting (restart)", while a state function's `next` may name the exact one.
      return m.after() == After::nothing ? QStringLiteral("disconnecting (nothing)")  // not shown
                                         : QStringLiteral("disconnecting (restart)");  // not shown
    case Phase::error: return m.stopOwed() ? QStringLiteral("error (stop owed)") : QStringLiteral("error");  // not shown
    default: return phaseName(m.phase());
  }
}

QString verdictName(Verdict v) {
  switch (v) {
    case Verdict::act: return QStringLiteral("act");
    case Verdict::keep: return QStringLiteral("keep");
    case Verdict::refuse: return QStringLiteral("refuse");
  }
  return QString();
}

std::vector<Command> allCommands() {
  std::vector<Command> all;
  // Relies on `count` staying last and on the enumerators having no values of their own: i runs
  // from 0 to 13, which gives 14 commands.
  for (int i = 0; i < static_cast<int>(Command::count); ++i) all.push_back(static_cast<Command>(i));
  return all;
}

std::vector<Machine> sampleStates() {
  std::vector<Machine> states(7);
  states[1].connecting();
  states[2].connected();
  states[3].disconnecting(After::nothing);
  states[4].disconnecting(After::switchMethod);
  states[5].failed(Cause{});
  // Raises the word serial to 1, so userStopped() holds and this state's reconnect timer row is a
  // refusal. stopRefused() then finds the word down and marks the stop as owed.
  states[6].userDisconnect();
  states[6].stopRefused(Cause{});
  return states;
}

QString stateTable() {
  QString out = QStringLiteral("| state | command | verdict | what happens | next state |\n|---|---|---|---|---|\n");  // not shown
  for (const Machine& m : sampleStates()) {
    for (Command c : allCommands()) {
      const Decision d = decide(m, c);
      // Seven states times 14 commands give 98 rows. A single arg() call fills all five places in
      // one pass, so a "%1" inside a text would not be replaced again.
      out += QStringLiteral("| %1 | %2 | %3 | %4 | %5 |\n")
                 .arg(stateName(m), commandName(c), verdictName(d.verdict), QString::fromUtf8(d.happens),
                      QString::fromUtf8(d.next));
    }
  }
  return out;
}

}  // namespace kiv::tunnel
