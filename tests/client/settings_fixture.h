// The state object over fakes of the guard side, the panel and the policy, for the settings tests.
#pragma once

#include <deque>
#include <gtest/gtest.h>

#include "support/state_world.h"
#include "state/vpn_state.h"

namespace kiv::test {

inline const VpnProtectionSnapshot kOff{VpnProtectionPhase::off, {}};
inline const VpnProtectionSnapshot kBlocked{VpnProtectionPhase::blocked, {}};

// The guard side as the kill switch sees it: whether it accepts, then the snapshots that the
// protection reads return, one per read (the last one repeats).
class GuardBackend : public FakeBackend {
 public:
  QCoro::Task<bool> setKillSwitch(bool enabled) override {
    const QString word = enabled ? QStringLiteral("true") : QStringLiteral("false");
    calls << QStringLiteral("begin ") + word;
    if (gate) co_await waitFor(gate);
    calls << QStringLiteral("end ") + word;
    co_return bool(accepted);
  }
  QCoro::Task<VpnProtectionSnapshot> getProtectionState() override {
    ++protectionQueries;
    std::pair<std::chrono::milliseconds, VpnProtectionSnapshot> next{0ms, protection};
    if (!reads.empty()) {
      next = reads.front();
      if (reads.size() > 1) reads.pop_front();
    }
    if (next.first.count() > 0) co_await sleep(next.first);
    co_return VpnProtectionSnapshot(next.second);
  }
  QCoro::Task<bool> openProtectionSettings() override {
    ++settingsOpened;
    co_return bool(opensSettings);
  }
  bool accepted = true;
  bool opensSettings = false;
  int settingsOpened = 0;
  CompletionPtr gate;
  std::deque<std::pair<std::chrono::milliseconds, VpnProtectionSnapshot>> reads;
};

// The organisation's policy, changed by the test.
class FakePolicy : public PolicySource {
 public:
  explicit FakePolicy(ManagedPolicy p) : policy(std::move(p)) {}
  ManagedPolicy read() override { return policy; }
  void set(ManagedPolicy p) {
    policy = std::move(p);
    emit changed();
  }
  ManagedPolicy policy;
};

// A guard that reaches the phase it is asked for.
class ObedientGuard : public GuardBackend {
 public:
  QCoro::Task<bool> setKillSwitch(bool enabled) override {
    protection = enabled ? kBlocked : kOff;
    co_return co_await GuardBackend::setKillSwitch(enabled);
  }
};

class SettingsTest : public ::testing::Test, public BasicStateWorld<GuardBackend, FakePolicy> {
 public:
  void SetUp() override {
    renew();
    enroll();
    panel->config = fixture("subscription_v1.json");
    timing = VpnStateTiming{};
    timing.lastErrorDelay = 1ms;
    timing.debugTailDelay = 1ms;
    timing.autoLatencyDelay = 1ms;
    timing.disconnectConfirmLimit = 50ms;
    timing.protectionLimit = 200ms;
    timing.bypassLiveApplyDelay = 300ms;
    timing.settingsPushDelay = 200ms;
  }
  void TearDown() override {
    for (const auto& gate : {backend->gate, panel->pushGate, panel->settingsGate})
      if (gate) gate->complete();
    pump(5ms);
    state.reset();
  }

  // The state object over this world (with `policy` when a test set one), initialised.
  VpnState& init() {
    start();
    pump(5ms);  // the restore started by init
    return *state;
  }

  // Connected through the real connect sequence, the engine reporting the tunnel up.
  void connectTunnel() {
    kiv::waitBlocking(state->connect());
    emit backend->statusChanged({{QStringLiteral("status"), QStringLiteral("Started")}, {QStringLiteral("statusCode"), 2}});
    pump(5ms);
    ASSERT_TRUE(state->isConnected());
  }
  int countCalls(const QString& prefix) const {
    int n = 0;
    for (const auto& c : backend->calls) n += c.startsWith(prefix);
    return n;
  }
  bool dirty() const { return prefs->getBool(QStringLiteral("settings_dirty")).value_or(false); }
};

}  // namespace kiv::test
