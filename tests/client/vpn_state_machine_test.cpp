// The connection machine's own decisions: the error phase's back-off and when it tries again.
#include <gtest/gtest.h>

#include <QFile>

#include "tunnel/commands.h"
#include "tunnel/tunnel_machine.h"

namespace kiv::tunnel {
namespace {

using namespace std::chrono_literals;

TEST(TunnelMachine, BackOffDoublesAndEndsAfterItsAttempts) {
  Machine m;
  for (int n = 0; n < m.maxAttempts(); ++n) EXPECT_EQ(m.nextAttempt(5s), 5s * (1 << n)) << n;
  // Used up: nothing, and the count starts again for a later failure.
  EXPECT_FALSE(m.nextAttempt(5s));
  EXPECT_EQ(m.attempt(), 0);
  EXPECT_EQ(m.nextAttempt(5s), 5s);
  // The user's Disconnect restarts the count.
  m.userDisconnect();
  EXPECT_EQ(m.nextAttempt(5s), 5s);
}

TEST(TunnelMachine, AFailedAttemptIsRetriedOnlyWhileNothingElseDecides) {
  struct Case {
    const char* what;
    bool saidDisconnect;
    bool activated;
    bool armed;
    bool internalOwner;
    Machine::Decision expected;
  };
  const Case cases[] = {
      {"the word stands", false, true, false, false, Machine::Decision::reconnect},
      {"the user said Disconnect", true, true, false, false, Machine::Decision::stayDown},
      {"not activated", false, false, false, false, Machine::Decision::stayDown},
      {"a reconnect already armed", false, true, true, false, Machine::Decision::stayDown},
      {"a switch owns what follows", false, true, false, true, Machine::Decision::stayDown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Machine m;
    m.userConnect();
    if (c.saidDisconnect) m.userDisconnect();
    if (c.armed) m.arm();
    EXPECT_EQ(m.attemptFailed(c.activated, c.internalOwner), c.expected);
  }
}

TEST(TunnelMachine, CancellingAnArmedReconnectKeepsOrRestartsTheCount) {
  Machine m;
  m.userConnect();
  ASSERT_TRUE(m.nextAttempt(1s));
  m.arm();
  m.disarm(false);  // superseded by the attempt itself
  EXPECT_FALSE(m.reconnectArmed());
  EXPECT_EQ(m.attempt(), 1);
  m.arm();
  m.disarm(true);  // the user's word
  EXPECT_EQ(m.attempt(), 0);
}

// Every state answers every command: a = act, k = keep for after the transition, r = refuse. The
// commands in order: Connect, Disconnect, server, method, kill switch, routing, engine started,
// stopped, failed, guard answers, silent, changes, network change, reconnect timer.
TEST(TunnelStates, EveryStateDecidesEveryCommand) {
  struct Row {
    const char* state;
    const char* verdicts;
  };
  const Row rows[] = {
      {"disconnected", "aaaaaaaaaaaaaa"},
      {"connecting", "aakakkaaaaaaar"},
      {"connected", "aaaaaaaaaaaaar"},
      {"disconnecting (nothing)", "kaaakaaaaaaaar"},
      {"disconnecting (restart)", "aakkkkaaaaaaar"},
      {"error", "aaaaaaaaaaaaaa"},
      {"error (stop owed)", "aaaaaaaaaaaaar"},
  };
  const std::vector<Machine> states = sampleStates();
  ASSERT_EQ(states.size(), std::size(rows));
  const QString letters = QStringLiteral("akr");
  for (std::size_t i = 0; i < states.size(); ++i) {
    ASSERT_EQ(stateName(states[i]), QString::fromUtf8(rows[i].state));
    QString got;
    for (Command c : allCommands()) {
      const Decision d = decide(states[i], c);
      got += letters[static_cast<int>(d.verdict)];
      // A state keeps only while a transition runs, to replay once it ends; a refusal says why.
      if (d.verdict == Verdict::keep)
        EXPECT_TRUE(states[i].phase() == Phase::connecting || states[i].phase() == Phase::disconnecting)
            << rows[i].state << " keeps " << commandName(c).toStdString();
      if (d.verdict == Verdict::refuse) EXPECT_STRNE(d.reason, "") << rows[i].state << " " << commandName(c).toStdString();
      EXPECT_STRNE(d.happens, "");
      EXPECT_STRNE(d.next, "");
    }
    EXPECT_EQ(got.toStdString(), rows[i].verdicts) << rows[i].state;
  }
}

// The reconnect timer never brings back a tunnel the user stopped, whatever the state.
TEST(TunnelStates, TheReconnectTimerObeysTheUsersDisconnect) {
  for (Machine m : sampleStates()) {
    m.userDisconnect();
    EXPECT_NE(decide(m, Command::reconnectTimer).verdict, Verdict::act) << stateName(m).toStdString();
  }
}

// The tables in client/tunnel/README.md and the repository's README are this table: a changed
// decision changes both.
TEST(TunnelStates, TheReadmeShowsTheTable) {
  const QString table = stateTable();
  for (const QString path : {QStringLiteral(KIV_CLIENT_DIR "/tunnel/README.md"), QStringLiteral(KIV_CLIENT_DIR "/../README.md")}) {
    QFile readme(path);
    ASSERT_TRUE(readme.open(QIODevice::ReadOnly)) << path.toStdString();
    const QString text = QString::fromUtf8(readme.readAll());
    EXPECT_TRUE(text.contains(table)) << path.toStdString() << " should hold the table:\n" << table.toStdString();
  }
}

TEST(TunnelMachine, KeptCommandsReplayOnceInArrivalOrder) {
  Machine m;
  m.keep(Command::routingChange);
  m.keep(Command::chooseServer);
  m.keep(Command::routingChange);
  EXPECT_TRUE(m.keeps(Command::chooseServer));
  EXPECT_EQ(m.takeKept(), (std::deque<Command>{Command::routingChange, Command::chooseServer}));
  EXPECT_TRUE(m.takeKept().empty());
}

}  // namespace
}  // namespace kiv::tunnel
