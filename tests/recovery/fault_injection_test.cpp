// Faults injected into real processes while the client is connected: the engine crashes, stalls
// and reports stream failures, the guard dies and comes back, the tunnel interface goes down, and
// the user disconnects in the middle of a recovery. Each case checks what the user sees and what
// the guard holds, and prints how long the tunnel took to come back.
#include "support/recovery_world.h"

namespace kiv::test {
namespace {

const QString kCrashLine = QStringLiteral("FATAL[0000] start service: tun: device lost");

class FaultInjection : public RecoveryWorld {};

TEST_F(FaultInjection, EngineCrashIsShownAndReconnectsAfterTheFirstDelay) {
  // The error is read before the first reconnect fires, with room to spare as with the real
  // times (1 s and 5 s): a loaded machine delays the read by a few hundred milliseconds.
  timing.lastErrorDelay = 100ms;
  timing.autoReconnectBaseDelay = 1000ms;
  auto& s = start(/*killSwitch=*/true);
  connectAndWait(true);
  const qint64 firstPid = backend->singboxProcessId();

  QElapsedTimer clock;
  clock.start();
  hooks({{"KIV_STANDIN_CRASH_AFTER_MS", "0"}, {"KIV_STANDIN_CRASH_LINE", kCrashLine}});
  // Watched from the crash until the tunnel is back: what the user sees, what the guard holds.
  QStringList seen, labels;
  bool dropped = false, blockedWhileDown = false, forwardingWhileDown = false;
  ASSERT_TRUE(waitWatching([&] { return dropped && tunnelUp(true) && backend->singboxProcessId() != firstPid; },
                           [&] {
                             if (!dropped && s.statusCode() == 0) {
                               dropped = true;
                               clearHooks();  // the next start runs normally
                             }
                             if (s.hasError() && !seen.contains(s.errorMessageText())) seen << s.errorMessageText();
                             if (!labels.contains(buttonLabel())) labels << buttonLabel();
                             if (dropped && !backend->singboxProcessId()) {
                               blockedWhileDown |= blockingFiltersStay();
                               forwardingWhileDown |= !noForwarding();
                             }
                           },
                           20000ms))
      << diagnostics().toStdString() << "\n" << timeline();
  const qint64 back = clock.elapsed();
  EXPECT_TRUE(seen.contains(kCrashLine)) << seen.join(QStringLiteral(" | ")).toStdString() << "\n" << timeline();
  // Filters 100–135 stay while the engine is gone; forwarding went with it.
  EXPECT_TRUE(blockedWhileDown);
  EXPECT_FALSE(forwardingWhileDown);
  // The reconnect was armed (the button offered to cancel it), then connected.
  EXPECT_TRUE(labels.contains(QStringLiteral("Connecting..."))) << labels.join(QStringLiteral(" | ")).toStdString();
  const auto scheduled = events(QStringLiteral("connection_auto_reconnect"));
  ASSERT_EQ(scheduled.size(), 1u);
  EXPECT_EQ(scheduled[0].fields["delay_ms"], timing.autoReconnectBaseDelay.count());
  EXPECT_EQ(scheduled[0].fields["attempt"], 1);
  // Back: no error, forwarding again for the new engine.
  EXPECT_FALSE(s.hasError());
  EXPECT_EQ(s.status(), "Connected");
  EXPECT_TRUE(forwarding());
  ASSERT_TRUE(waitUntil([&] { return buttonLabel() == QLatin1String("Connected"); }, 3000ms)) << diagnostics().toStdString();
  report(QStringLiteral("engine crash (kill switch on)"),
         QStringLiteral("error \"%1\"; button %2").arg(seen.join(QStringLiteral("\", \"")), labels.join(QStringLiteral(" → "))),
         QStringLiteral("%1 ms (first delay %2 ms)").arg(back).arg(timing.autoReconnectBaseDelay.count()));
}

TEST_F(FaultInjection, CrashesInARowFollowTheBackoffAndTheSeventhIsExhaustion) {
  auto& s = start(/*killSwitch=*/false);
  connectAndWait(false);
  // Every engine start now crashes 1.2 s after it began, after it was confirmed as started.
  // Seven connects and 12.6 s of back-off: a loaded machine needs more than a minute for them.
  hooks({{"KIV_STANDIN_CRASH_AFTER_MS", "1200"}});
  ASSERT_TRUE(waitUntil([&] { return telemetrySink->count(QStringLiteral("connection_auto_reconnect_exhausted")) > 0; },
                        150000ms))
      << diagnostics().toStdString();
  clearHooks();
  const auto scheduled = events(QStringLiteral("connection_auto_reconnect"));
  ASSERT_EQ(scheduled.size(), 6u);
  QStringList delays;
  for (size_t i = 0; i < scheduled.size(); ++i) {
    EXPECT_EQ(scheduled[i].fields["delay_ms"], timing.autoReconnectBaseDelay.count() << i) << i;
    delays << QString::number(scheduled[i].fields["delay_ms"].get<qint64>());
  }
  const auto* exhausted = telemetrySink->find(QStringLiteral("connection_auto_reconnect_exhausted"));
  EXPECT_EQ(exhausted->message, "Auto-reconnect exhausted after 6 attempts");
  // Seven drops, seven engines; the user is left disconnected with the engine's error.
  ASSERT_TRUE(waitUntil([&] { return s.hasError(); }, 3000ms));
  EXPECT_EQ(s.statusCode(), 0);
  EXPECT_FALSE(s.autoReconnectPending());
  EXPECT_EQ(s.errorMessageText(), "VPN process exited with code 1");
  kiv::waitBlocking(kiv::sleep(timing.autoReconnectBaseDelay * 2));
  EXPECT_EQ(backend->singboxProcessId(), 0);  // nothing further starts
  EXPECT_EQ(buttonLabel(), "Connect");
  report(QStringLiteral("engine crashes 7 times in a row"),
         QStringLiteral("\"%1\", Disconnected after the 7th").arg(s.errorMessageText()),
         QStringLiteral("stays down: reconnects after %1 ms, then exhausted").arg(delays.join(QLatin1Char('/'))));
}

TEST_F(FaultInjection, DownloadStallConfirmedByTheProbeRestartsTheTunnel) {
  auto& s = start(/*killSwitch=*/true);
  connectAndWait(true);
  const qint64 firstPid = backend->singboxProcessId();
  setProbeFailing(true);
  QElapsedTimer clock;
  clock.start();
  const qint64 injectedAt = telemetrySink->clock.elapsed();
  hooks({{"KIV_STANDIN_STALL", "download"}});
  bool switchingSeen = false;
  const auto watch = [&] { switchingSeen |= buttonLabel() == QLatin1String("Switching..."); };
  ASSERT_TRUE(waitWatching([&] { return telemetrySink->count(QStringLiteral("tunnel_stall_recovery_started")) > 0; },
                           watch, 20000ms))
      << diagnostics().toStdString();
  // Healthy again for the restarted engine.
  clearHooks();
  setProbeFailing(false);
  ASSERT_TRUE(waitWatching([&] { return telemetrySink->count(QStringLiteral("tunnel_stall_recovery_completed")) > 0; },
                           watch, 20000ms))
      << diagnostics().toStdString();
  ASSERT_TRUE(waitWatching([&] { return tunnelUp(true); }, watch, 15000ms)) << diagnostics().toStdString();
  const qint64 back = clock.elapsed();
  const auto* suspected = telemetrySink->find(QStringLiteral("tunnel_stall_suspected"));
  ASSERT_TRUE(suspected);
  EXPECT_EQ(suspected->fields["trigger"], "traffic_counters");
  // The check starts only after the upload-only period.
  EXPECT_GE(suspected->metrics["suspected_for_ms"].get<qint64>(), timing.stallUploadOnlyPeriod.count());
  EXPECT_GE(telemetrySink->firstAt(QStringLiteral("tunnel_stall_suspected"), injectedAt) - injectedAt,
            timing.stallUploadOnlyPeriod.count());
  EXPECT_EQ(jsonString(telemetrySink->find(QStringLiteral("tunnel_stall_confirmed"))->fields, "cause"),
            "Exception: Unexpected HTTP status 500");
  EXPECT_TRUE(switchingSeen);
  EXPECT_NE(backend->singboxProcessId(), firstPid);
  EXPECT_FALSE(s.hasError());
  EXPECT_FALSE(s.autoReconnectPending());  // a restart is not a drop
  EXPECT_EQ(s.stallRecoveryCount(), 1);
  ASSERT_TRUE(waitUntil([&] { return buttonLabel() == QLatin1String("Connected"); }, 3000ms)) << diagnostics().toStdString();
  report(QStringLiteral("download stalls, probe 500"), QStringLiteral("Connected → Switching... → Connected"),
         QStringLiteral("%1 ms (upload-only %2 ms, restart delay 300–1199 ms)")
             .arg(back)
             .arg(timing.stallUploadOnlyPeriod.count()));
}

TEST_F(FaultInjection, DownloadStallWithAHealthyProbeIsAFalsePositive) {
  auto& s = start(/*killSwitch=*/true);
  connectAndWait(true);
  const qint64 pid = backend->singboxProcessId();
  hooks({{"KIV_STANDIN_STALL", "download"}});
  ASSERT_TRUE(waitUntil([&] { return telemetrySink->count(QStringLiteral("tunnel_stall_false_positive")) > 0; }, 20000ms))
      << diagnostics().toStdString();
  clearHooks();
  kiv::waitBlocking(kiv::sleep(1500ms));
  EXPECT_EQ(backend->singboxProcessId(), pid);
  EXPECT_EQ(telemetrySink->count(QStringLiteral("tunnel_stall_recovery_started")), 0);
  EXPECT_TRUE(tunnelUp(true));
  EXPECT_FALSE(s.hasError());
  EXPECT_EQ(buttonLabel(), "Connected");
  report(QStringLiteral("download stalls, probe 204"), QStringLiteral("Connected throughout"),
         QStringLiteral("never down (false positive, no restart)"));
}

TEST_F(FaultInjection, StreamOpenFailuresStartTheCheck) {
  auto& s = start(/*killSwitch=*/false);
  connectAndWait(false);
  kiv::waitBlocking(kiv::sleep(timing.stallGracePeriod + 200ms));
  QStringList lines;
  for (int i = 0; i < 6; ++i)
    lines << QStringLiteral("ERROR[%1] outbound/vless[proxy]: open connection to 93.184.216.34:443: i/o timeout").arg(i, 4, 10, QLatin1Char('0'));
  emitEngineLines(lines);
  ASSERT_TRUE(waitUntil([&] { return telemetrySink->count(QStringLiteral("tunnel_stall_suspected")) > 0; }, 10000ms))
      << diagnostics().toStdString();
  EXPECT_EQ(telemetrySink->find(QStringLiteral("tunnel_stall_suspected"))->fields["trigger"], "stream_errors");
  ASSERT_TRUE(waitUntil([&] { return !s.stallCheckRunning(); }, 10000ms));
  EXPECT_TRUE(telemetrySink->find(QStringLiteral("tunnel_stall_false_positive")));
  EXPECT_TRUE(s.isConnected());
  report(QStringLiteral("6 stream-open failures in the log, probe 204"), QStringLiteral("Connected throughout"),
         QStringLiteral("never down (check with trigger stream_errors)"));
}

TEST_F(FaultInjection, GuardKilledAndRestartedBringsTheUserBack) {
  auto& s = start(/*killSwitch=*/true);
  connectAndWait(true);
  ASSERT_TRUE(waitUntil([&] { return buttonLabel() == QLatin1String("Connected"); }, 3000ms)) << diagnostics().toStdString();

  QElapsedTimer clock;
  clock.start();
  killGuard();
  // Fail closed: the persistent block stays, forwarding died with the guard's session.
  EXPECT_TRUE(blockingFiltersStay());
  EXPECT_TRUE(noForwarding());
  // The protection watch (one tick a second) notices within two ticks; from then on the
  // screen never claims a working "Connected" while the guard is gone.
  QStringList labels;
  bool claimedConnected = false;
  const auto watch = [&] {
    if (!labels.contains(buttonLabel())) labels << buttonLabel();
  };
  ASSERT_TRUE(waitWatching([&] { return s.protectionPhase() != QLatin1String("forwarding"); }, watch, 10000ms))
      << diagnostics().toStdString();
  const qint64 noticed = clock.elapsed();
  labels.clear();
  const auto watchDown = [&] {
    watch();
    claimedConnected |= buttonLabel() == QLatin1String("Connected");
  };
  waitWatching([] { return false; }, watchDown, 2500ms);  // a few more ticks with the guard gone
  EXPECT_FALSE(claimedConnected) << labels.join(QStringLiteral(" | ")).toStdString();
  EXPECT_EQ(s.statusCode(), 2);  // the engine itself still runs
  const QString phaseWhileGone = s.protectionPhase();
  const QString labelWhileGone = buttonLabel();

  // The guard comes back blocked; the user was connected, so the tunnel restarts through the
  // protected start by itself.
  installGuard();
  clock.restart();
  ASSERT_TRUE(waitWatching([&] { return s.protectionPhase() != QLatin1String("unconfirmed"); }, watchDown, 10000ms))
      << diagnostics().toStdString();
  ASSERT_TRUE(waitUntil([&] { return tunnelUp(true) && s.protectionPhase() == QLatin1String("forwarding"); }, 20000ms))
      << diagnostics().toStdString() << "\n" << timeline();
  const qint64 back = clock.elapsed();
  ASSERT_TRUE(waitUntil([&] { return buttonLabel() == QLatin1String("Connected") && !blockedNoticeShown(); }, 3000ms))
      << diagnostics().toStdString();
  EXPECT_FALSE(claimedConnected);
  EXPECT_TRUE(forwarding());
  EXPECT_FALSE(s.hasError());
  EXPECT_EQ(telemetrySink->count(QStringLiteral("guard_returned_restart")), 1);
  report(QStringLiteral("guard killed, then restarted (kill switch on)"),
         QStringLiteral("phase left forwarding after %1 ms (%2, button \"%3\"); no \"Connected\" while it was gone")
             .arg(noticed)
             .arg(phaseWhileGone, labelWhileGone),
         QStringLiteral("%1 ms from the guard's return to forwarding (restart without the user)").arg(back));
}

TEST_F(FaultInjection, TunnelInterfaceDownClosesForwardingUntilItIsUp) {
  auto& s = start(/*killSwitch=*/true);
  connectAndWait(true);
  QElapsedTimer clock;
  clock.start();
  hooks({{"KIV_STANDIN_IF_UP", "0"}});
  ASSERT_TRUE(waitUntil([&] { return noForwarding(); }, 5000ms));
  const qint64 closed = clock.elapsed();
  EXPECT_TRUE(blockingFiltersStay());
  // The user sees the block at the next watch tick.
  ASSERT_TRUE(waitUntil([&] { return s.protectionPhase() == QLatin1String("blocked"); }, 3000ms)) << diagnostics().toStdString();
  EXPECT_EQ(s.statusCode(), 2);
  EXPECT_EQ(buttonLabel(), "Reconnecting");
  EXPECT_TRUE(blockedNoticeShown());
  clock.restart();
  hooks({{"KIV_STANDIN_IF_UP", "1"}});
  ASSERT_TRUE(waitUntil([&] { return forwarding(); }, 10000ms));
  const qint64 reopened = clock.elapsed();
  ASSERT_TRUE(waitUntil([&] { return s.protectionPhase() == QLatin1String("forwarding"); }, 3000ms));
  EXPECT_TRUE(s.isConnected());
  EXPECT_EQ(buttonLabel(), "Connected");
  EXPECT_FALSE(blockedNoticeShown());
  report(QStringLiteral("tunnel interface down, then up"),
         QStringLiteral("Reconnecting + Internet blocked while down, then Connected"),
         QStringLiteral("forwarding closed after %1 ms; back %2 ms after the interface came up").arg(closed).arg(reopened));
}

TEST_F(FaultInjection, UserDisconnectWhileAReconnectIsArmedWins) {
  timing.autoReconnectBaseDelay = 1500ms;
  auto& s = start(/*killSwitch=*/false);
  connectAndWait(false);
  hooks({{"KIV_STANDIN_CRASH_AFTER_MS", "0"}});
  ASSERT_TRUE(waitUntil([&] { return s.autoReconnectPending(); }, 5000ms)) << diagnostics().toStdString();
  clearHooks();
  kiv::waitBlocking(s.disconnect());
  EXPECT_FALSE(s.autoReconnectPending());
  kiv::waitBlocking(kiv::sleep(timing.autoReconnectBaseDelay + 1000ms));
  EXPECT_EQ(s.statusCode(), 0);
  EXPECT_EQ(backend->singboxProcessId(), 0);
  EXPECT_EQ(telemetrySink->count(QStringLiteral("connect_requested")), 1);  // only the user's first connect
  EXPECT_EQ(s.status(), "Disconnected");
  EXPECT_EQ(buttonLabel(), "Connect");
  // The crash's own error may still be read after the disconnect cleared the line; nothing else shows.
  EXPECT_TRUE(!s.hasError() || s.errorMessageText() == QLatin1String("VPN process exited with code 1"))
      << s.errorMessageText().toStdString();
  report(QStringLiteral("user disconnects while a reconnect is armed"),
         QStringLiteral("Disconnected, button \"Connect\", error \"%1\"").arg(s.errorMessageText()),
         QStringLiteral("stays down (user's choice)"));
}

TEST_F(FaultInjection, UserDisconnectWhileAStallRecoveryWaitsWins) {
  timing.stallRecoveryDelayBase = 1500ms;
  auto& s = start(/*killSwitch=*/true);
  connectAndWait(true);
  setProbeFailing(true);
  hooks({{"KIV_STANDIN_STALL", "download"}});
  ASSERT_TRUE(waitUntil([&] { return telemetrySink->count(QStringLiteral("tunnel_stall_recovery_started")) > 0; }, 20000ms))
      << diagnostics().toStdString();
  clearHooks();
  setProbeFailing(false);
  kiv::waitBlocking(s.disconnect());
  bool switchingShown = false;
  const auto watch = [&] { switchingShown |= buttonLabel() == QLatin1String("Switching..."); };
  ASSERT_TRUE(waitWatching([&] { return !s.stallCheckRunning(); }, watch, 5000ms));
  waitWatching([] { return false; }, watch, 1000ms);
  EXPECT_FALSE(switchingShown);
  EXPECT_TRUE(telemetrySink->firstAt(QStringLiteral("tunnel_stall_recovery_started")) >= 0);
  EXPECT_EQ(telemetrySink->count(QStringLiteral("connect_requested")), 1);  // only the user's first connect
  EXPECT_EQ(s.statusCode(), 0);
  EXPECT_EQ(backend->singboxProcessId(), 0);
  EXPECT_FALSE(s.isSwitching());
  EXPECT_EQ(telemetrySink->count(QStringLiteral("tunnel_stall_recovery_completed")), 0);
  EXPECT_TRUE(blockingFiltersStay());
  EXPECT_TRUE(noForwarding());
  EXPECT_FALSE(s.hasError());
  EXPECT_EQ(buttonLabel(), "Connect VPN");
  report(QStringLiteral("user disconnects while a stall recovery waits"),
         QStringLiteral("Switching... never shown; Disconnected, button \"Connect VPN\", no error"),
         QStringLiteral("stays down (user's choice)"));
}

}  // namespace
}  // namespace kiv::test
