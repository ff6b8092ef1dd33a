// The user's last word (Connect or Disconnect) is what the client converges to, whatever runs
// in between: a method switch, a guard that stops answering for a while (SIGSTOP, then SIGCONT),
// an engine that crashes after a stop was refused. Each case ends with a Connect that works.
#include "support/recovery_world.h"

namespace kiv::test {
namespace {

class LastWord : public RecoveryWorld {
 protected:
  void SetUp() override {
    RecoveryWorld::SetUp();
    // A guard that does not answer is given up on after 2 s (12 s in the product).
    backendSettings.guardTimeLimit = 2000ms;
    timing.protectionLimit = 2000ms;
  }
  // No operation runs and the status is not in a transition.
  bool settled() {
    auto& s = state();
    return !s.isConnecting() && !s.isSwitching() && !s.killSwitchBusy() && s.statusCode() != 1 &&
           s.statusCode() != 3 && !s.isReasserting();
  }
  // Down as the user asked: no engine, the screen says so, and it stays so for a while.
  void expectStaysDown(std::chrono::milliseconds limit) {
    ASSERT_TRUE(waitUntil([&] { return settled() && state().statusCode() == 0 && !engineRuns(); }, limit))
        << diagnostics().toStdString() << " engine=" << engineRuns();
    ASSERT_FALSE(waitUntil([&] { return engineRuns() || state().statusCode() != 0; }, 3000ms))
        << "came back up after the user's Disconnect: " << diagnostics().toStdString();
    EXPECT_EQ(state().status(), "Disconnected");
    EXPECT_TRUE(buttonLabel().startsWith(QStringLiteral("Connect")) && buttonLabel() != QLatin1String("Connected"))
        << buttonLabel().toStdString();
  }
  // The screen agrees with the guard: "Connected" only while forwarding or not blocking, and the
  // kill switch shown as the guard enforces it.
  QString disagreement() {
    auto& s = state();
    const bool blocking = blockingFiltersStay();
    if (s.isConnected() && blocking && !forwarding()) return QStringLiteral("\"Connected\" while blocked");
    if (s.killSwitch() != blocking) return QStringLiteral("kill switch shown %1, guard blocks %2").arg(s.killSwitch()).arg(blocking);
    return QString();
  }
};

TEST_F(LastWord, DisconnectDuringAMethodSwitchIsObeyed) {
  // The switch to XHTTP stops sing-box and starts xray; the Disconnect comes while it runs.
  for (const auto delay : {300ms, 600ms}) {
    SCOPED_TRACE(delay.count());
    if (!app) start(/*killSwitch=*/false);
    connectAndWait(false);
    ASSERT_TRUE(state().availableMethods().contains(QStringLiteral("xhttp")));
    spawn(state().switchMethod(QStringLiteral("xhttp")));
    kiv::waitBlocking(kiv::sleep(delay));
    spawn(state().disconnect());
    expectStaysDown(20000ms);
    // Back to the first method for the next round, while down.
    kiv::waitBlocking(state().switchMethod(QStringLiteral("direct")));
  }
}

TEST_F(LastWord, DisconnectDuringAnInternalRestartIsObeyed) {
  // Each restart stops the engine and starts it again with what changed; the user's Disconnect
  // comes while its stop runs, and the restart must not bring the tunnel back.
  timing.bypassLiveApplyDelay = 200ms;
  enum class When { connected, connectRuns, engineStarts };
  struct Case {
    const char* name;
    bool xhttp;
    When when;
    std::function<void(VpnState&)> change;
  };
  const auto routing = [](VpnState& s) { spawn(s.setAdBlock(!s.adBlock())); };
  const std::vector<Case> cases{
      {"routing change while the connect runs", false, When::connectRuns, routing},
      {"routing change while the engine starts", false, When::engineStarts, routing},
      {"bypass live apply", false, When::connected, [](VpnState& s) { spawn(s.setAiBypass(!s.aiBypass())); }},
      {"XHTTP server switch", true, When::connected,
       [](VpnState& s) {
         for (const auto& server : s.servers())
           if (server.id != s.selectedServerId()) {
             spawn(s.selectServer(server.id));
             return;
           }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!app) start(/*killSwitch=*/false);
    auto& s = state();
    if (c.xhttp) kiv::waitBlocking(s.switchMethod(QStringLiteral("xhttp")));
    if (c.when == When::connected) {
      connectAndWait(false);
    } else {
      spawn(s.connect());
      if (c.when == When::engineStarts)
        ASSERT_TRUE(waitUntil([&] { return !s.isConnecting() && s.statusCode() == 1; }, 10000ms))
            << diagnostics().toStdString();
    }
    // The Disconnect lands the moment the restart's stop begins.
    bool stopping = false;
    const auto watch = QObject::connect(backend.get(), &VpnBackend::statusChanged, backend.get(), [&](const QVariantMap& event) {
      if (stopping || event.value(QStringLiteral("status")).toString() != QLatin1String("Stopping")) return;
      stopping = true;
      spawn(s.disconnect());
    });
    c.change(s);
    const bool restarted = waitUntil([&] { return stopping; }, 10000ms);
    QObject::disconnect(watch);
    ASSERT_TRUE(restarted) << "no restart: " << diagnostics().toStdString();
    expectStaysDown(20000ms);
    if (c.xhttp) kiv::waitBlocking(s.switchMethod(QStringLiteral("direct")));
  }
}

TEST_F(LastWord, DisconnectWhileTheGuardIsPausedIsCarriedOutWhenItAnswers) {
  auto& s = start(/*killSwitch=*/true);
  connectAndWait(true);
  pauseGuard();
  spawn(s.disconnect());
  // The stop cannot be confirmed: the user is told, not shown "Connected" as if nothing happened.
  ASSERT_TRUE(waitUntil([&] { return s.hasError() || (s.statusCode() == 0 && !engineRuns()); }, 8000ms))
      << diagnostics().toStdString();
  resumeGuard();
  // Carried out once the guard answers: engine gone, internet blocked, the screen says so.
  expectStaysDown(15000ms);
  EXPECT_TRUE(blockingFiltersStay());
  EXPECT_TRUE(noForwarding());
  connectAndWait(true);
}

TEST_F(LastWord, MethodSwitchWhileTheGuardIsPausedEndsConnected) {
  // The switch's stop fails (the guard does not confirm the block): an internal stop, so the
  // user's Connect still stands and the client comes back up once the guard answers.
  auto& s = start(/*killSwitch=*/true);
  connectAndWait(true);
  pauseGuard();
  spawn(s.switchMethod(QStringLiteral("xhttp")));
  ASSERT_TRUE(waitUntil([&] { return !s.isSwitching(); }, 20000ms)) << diagnostics().toStdString();
  resumeGuard();
  ASSERT_TRUE(waitUntil([&] { return settled() && tunnelUp(true); }, 25000ms))
      << diagnostics().toStdString() << "\nguard events:\n"
      << readText(guardRoot + QStringLiteral("/events.log")).toStdString();
  EXPECT_TRUE(engineRuns());
}

TEST_F(LastWord, EngineCrashAfterARefusedDisconnectReconnects) {
  // The user disconnects while the guard is paused (refused), then connects again: their last
  // word is Connect, so a crash a few seconds later is a drop that reconnects, not their stop.
  auto& s = start(/*killSwitch=*/true);
  connectAndWait(true);
  pauseGuard();
  kiv::waitBlocking(withTimeLimit(s.disconnect(), 10000ms));
  spawn(s.connect());
  kiv::waitBlocking(kiv::sleep(200ms));
  resumeGuard();
  ASSERT_TRUE(waitUntil([&] { return settled() && tunnelUp(true); }, 20000ms)) << diagnostics().toStdString();
  const qint64 firstPid = backend->singboxProcessId();
  ::kill(static_cast<pid_t>(firstPid), SIGKILL);
  ASSERT_TRUE(waitUntil([&] { return tunnelUp(true) && backend->singboxProcessId() != firstPid; }, 20000ms))
      << "no reconnect after the crash: " << diagnostics().toStdString() << "\n" << timeline();
  EXPECT_GE(telemetrySink->count(QStringLiteral("connection_auto_reconnect")), 1);
}

TEST_F(LastWord, KillSwitchChangeWhileTheGuardIsPausedEndsAsTheGuardHasIt) {
  // Whatever the guard did with the late request once it goes on, the screen ends showing it;
  // while it did not answer the user reads what happened, not an exception's text.
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on);
    if (!app) {
      start(/*killSwitch=*/!on);
      connectAndWait(!on);
    }
    auto& s = state();
    pauseGuard();
    kiv::waitBlocking(withTimeLimit(s.setKillSwitch(on), 20000ms));
    EXPECT_FALSE(s.errorMessageText().contains(QStringLiteral("Exception"))) << s.errorMessageText().toStdString();
    EXPECT_FALSE(s.errorMessageText().contains(QStringLiteral("Bad state"))) << s.errorMessageText().toStdString();
    resumeGuard();
    QString last;
    EXPECT_TRUE(waitUntil([&] { return settled() && (last = disagreement()).isEmpty(); }, 10000ms))
        << last.toStdString() << " | " << diagnostics().toStdString();
    // Connect works from wherever it ended.
    if (!s.isConnected()) connectAndWait(s.killSwitch());
  }
}

TEST_F(LastWord, EngineThatNeverAnswersWhileTheGuardIsSilentEndsInAnErrorAndIsStoppedLater) {
  // The engine's API hangs, so it never answers; by its answer limit the guard (kill switch on)
  // does not answer either, so the engine cannot be stopped yet. The user reads why instead of
  // "Connecting" for ever; the stop is carried out once the guard answers.
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "guard gone" : "guard paused");
    backendSettings.startAnswerLimit = 3000ms;
    if (!app) start(/*killSwitch=*/true);
    auto& s = state();
    hooks(QJsonObject{{QStringLiteral("KIV_STANDIN_API"), QStringLiteral("hang")}});
    spawn(s.connect());
    ASSERT_TRUE(waitUntil([&] { return engineRuns(); }, 10000ms)) << diagnostics().toStdString();
    if (killed) killGuard();
    else pauseGuard();
    ASSERT_TRUE(waitUntil([&] { return settled(); }, 15000ms)) << "still: " << diagnostics().toStdString();
    EXPECT_TRUE(s.errorMessageText().contains(QStringLiteral("did not answer"))) << diagnostics().toStdString();
    EXPECT_NE(buttonLabel(), QStringLiteral("Connected"));
    EXPECT_TRUE(s.connectButtonView().enabled()) << diagnostics().toStdString();
    // Whether the internet is blocked is what the guard last said, or unknown while it is silent.
    EXPECT_NE(s.protectionPhase(), QStringLiteral("forwarding")) << diagnostics().toStdString();
    clearHooks();
    if (killed) installGuard();
    else resumeGuard();
    ASSERT_TRUE(waitUntil([&] { return !engineRuns(); }, 10000ms)) << "the owed stop: " << diagnostics().toStdString();
    connectAndWait(true);
    EXPECT_EQ(buttonLabel(), QStringLiteral("Connected"));
    kiv::waitBlocking(withTimeLimit(s.disconnect(), 10000ms));
  }
}

}  // namespace
}  // namespace kiv::test
