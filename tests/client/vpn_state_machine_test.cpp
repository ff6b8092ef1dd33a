// The connection machine's own decisions: the error phase's back-off and when it tries again.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kiv::tunnel
