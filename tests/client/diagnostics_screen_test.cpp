// The diagnostics screen: its own state against a state object with fakes, and the real QML
// offscreen.
#include "screen_shell.h"

using namespace kiv;
using namespace kiv::test;

TEST(DiagnosticsScreen, CurrentSessionHasThreeRowsOrSevenWhenConnected) {
  ScreenShell shell;
  DiagnosticsScreenState view;
  view.setState(&shell.state());
  // Reads the rows through the property system, the way QML sees them, rather than through the C++
  // function used further down.
  const auto labels = [&] {
    QStringList out;
    for (const auto& row : view.property("sessionRows").toList()) out << row.toMap().value("label").toString();
    return out;
  };
  EXPECT_EQ(labels(), (QStringList{"Network", "Method", "Server"}));
  EXPECT_FALSE(view.connected());
  // The spy is attached before the engine reports, or the signal would be missed. At least one
  // signal is required; the exact number is not part of the rule.
  QSignalSpy redraws(&view, &DiagnosticsScreenState::sessionChanged);
  shell.engineReports("Started", 2);
  EXPECT_TRUE(view.connected());
  EXPECT_GE(redraws.count(), 1);
  EXPECT_EQ(labels(), (QStringList{"Network", "Method", "Server", "Connect time", "Session", "Upload", "Download"}));
  // The static form gives label and value pairs in the same order as the labels above, so index 3
  // is the connect time and index 4 the session length.
  const auto rows = DiagnosticsScreenState::sessionRows(shell.state());
  EXPECT_EQ(rows[1].second, "VLESS+Reality");
  EXPECT_EQ(rows[2].second, "Amsterdam");
  EXPECT_EQ(rows[3].second, "42ms");
  EXPECT_EQ(rows[4].second, "0s");
}

TEST(DiagnosticsScreen, LiveTrafficWhileOpenAndTheHistoryReadOnce) {
  ScreenShell shell;
  // Twelve sessions, newest first: 28 - i runs from 28 down to 17, so the day has two digits in
  // every timestamp and needs no padding.
  for (int i = 0; i < 12; ++i)
    shell.diagnostics->history.push_back(
        session(QStringLiteral("2026-03-%1T09:05:00.000Z").arg(28 - i).toLatin1().constData(), "vless_reality", "nl-amsterdam", 500, 42));
  {
    DiagnosticsScreenState view;
    view.setState(&shell.state());
    view.open();
    EXPECT_TRUE(shell.state().liveTrafficDisplay());
    EXPECT_EQ(view.historyCount(), 12);
    // All twelve sessions are counted but only ten become cards. The first is the newest, 28
    // March, shown as 3/28.
    EXPECT_EQ(view.property("historyCards").toList().size(), 10);
    EXPECT_EQ(view.property("historyCards").toList().first().toMap().value("date"), "3/28");
    shell.diagnostics->history.clear();  // sessions that end meanwhile show next time
    EXPECT_EQ(view.historyCount(), 12);
    const QString report = view.copyReport();
    // The report lists fewer sessions than the screen: five of the twelve. They are counted by
    // their indented date at the start of a line.
    EXPECT_EQ(report.count(QStringLiteral("\n  2026-03-")), 5);
  }
  // The view was destroyed without close(), so its destruction alone must switch the live traffic
  // display off.
  EXPECT_FALSE(shell.state().liveTrafficDisplay());

  shell.diagnostics->historyUnreadable = true;
  DiagnosticsScreenState unreadable;
  unreadable.setState(&shell.state());
  unreadable.open();
  // A history that cannot be read counts as empty and does not stop the screen from opening.
  EXPECT_EQ(unreadable.historyCount(), 0);
  unreadable.close();
  // Here the view still exists, so close() itself has to release the live traffic display.
  EXPECT_FALSE(shell.state().liveTrafficDisplay());
}

TEST(DiagnosticsScreen, TestRunUsesTheSelectedServersHostAndIgnoresASecondPress) {
  ScreenShell shell;
  DiagnosticsScreenState view;
  view.setState(&shell.state());
  // The gate holds the fake test open, so the running state can be observed and a second press
  // made during it.
  shell.diagnostics->testGate = makeCompletion();
  QSignalSpy changes(&view, &DiagnosticsScreenState::testsChanged);
  view.runTests();
  EXPECT_TRUE(view.testing());
  pump(10ms);
  view.runTests();  // the button is disabled; a second start does nothing either
  shell.diagnostics->testGate->complete();
  pump(10ms);
  EXPECT_FALSE(view.testing());
  // One host in the list shows both that the selected server's host was used and that the second
  // press started no other test.
  EXPECT_EQ(shell.diagnostics->testedHosts, QStringList{"nl1.kiv.test"});
  EXPECT_EQ(shell.diagnostics->vkTests, 1);
  const QVariantList rows = view.property("testRows").toList();
  ASSERT_EQ(rows.size(), 2);
  EXPECT_EQ(rows[0].toMap(), (QVariantMap{{"key", "vless"}, {"title", "vless"}, {"success", true}, {"text", "31ms"}}));
  EXPECT_EQ(rows[1].toMap(), (QVariantMap{{"key", "vkturn"}, {"title", "VK TURN"}, {"success", true}, {"text", "57ms"}}));
  // One signal for the start and one for the results; the ignored press adds none.
  EXPECT_EQ(changes.count(), 2);
  EXPECT_TRUE(view.copyReport().contains("\nConnectivity Tests:\n  vless: OK 31ms\n  vkturn: OK 57ms\n"));
}

TEST(DiagnosticsScreen, UnresolvableHostFailsTheVlessRowAndStillRunsVkTurn) {
  struct Case {
    const char* name;
    // Each case breaks the host lookup in its own way before the view exists; the checks after it
    // are shared, apart from the error text.
    std::function<void(ScreenShell&)> arrange;
    QString error;
  };
  const std::vector<Case> cases{
      {"server missing from the configuration",
       [](ScreenShell& s) {
         Json config = fixture("subscription_v1.json");
         // Renaming the outbound's tag leaves the configuration valid but without an entry for the
         // selected server, so no host can be found for it.
         for (auto& o : config["outbounds"])
           if (o["tag"] == "nl-amsterdam") o["tag"] = "renamed";
         s.panel->config = config;
       },
       "Exception: Could not resolve exit host for Amsterdam"},
      {"subscription download fails", [](ScreenShell& s) { s.panel->config.reset(); },
       "Exception: Failed to fetch subscription: 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScreenShell shell;
    c.arrange(shell);
    // A VK TURN failure that carries no error text, to check the wording used in its place.
    shell.diagnostics->vkturn = MethodTestResult{"vkturn", false, 5000, std::nullopt};
    DiagnosticsScreenState view;
    view.setState(&shell.state());
    // Waits for the whole run directly, so this test needs neither a gate nor pumped events.
    kiv::waitBlocking(view.runTestsTask());
    ASSERT_TRUE(view.testResults());
    const TestResults& r = *view.testResults();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].first, "vless");
    EXPECT_FALSE(r[0].second.success);
    // No test was made for this row, so its latency is -1 rather than a measured time.
    EXPECT_EQ(r[0].second.latencyMs, -1);
    EXPECT_EQ(r[0].second.error.value_or(""), c.error);
    EXPECT_EQ(r[1].first, "vkturn");
    // Without a host the vless test is never called, yet the VK TURN test below still runs once.
    EXPECT_TRUE(shell.diagnostics->testedHosts.isEmpty());
    EXPECT_EQ(shell.diagnostics->vkTests, 1);
    const QVariantList rows = view.property("testRows").toList();
    EXPECT_EQ(rows[0].toMap().value("text"), c.error);
    EXPECT_EQ(rows[1].toMap().value("text"), "failed");  // a failure without a text
    EXPECT_TRUE(view.copyReport().contains("  vless: FAIL " + c.error + "\n"));
  }
}

TEST(DiagnosticsScreen, ResultsOfARunThatOutlivesTheScreenAreDropped) {
  ScreenShell shell;
  shell.diagnostics->testGate = makeCompletion();
  // Held by pointer so that the view can be destroyed while its run is waiting at the gate.
  auto view = std::make_unique<DiagnosticsScreenState>();
  view->setState(&shell.state());
  view->runTests();
  view.reset();
  // Opening the gate resumes the run after its view is gone. It must finish without touching the
  // view; pumping events gives it the chance to do so.
  shell.diagnostics->testGate->complete();
  pump(10ms);
  EXPECT_EQ(shell.diagnostics->vkTests, 1);
}

TEST(DiagnosticsScreen, CopyPutsTheReportOnTheClipboard) {
  ScreenShell shell;
  // A session that never connected: the connect time of -1 and the length of 0 appear in the
  // report as -1ms and 0s.
  shell.diagnostics->history = {session("2026-03-14T09:05:00.000Z", "xhttp", "de-frankfurt", -1, 0)};
  DiagnosticsScreenState view;
  view.setState(&shell.state());
  view.open();
  QSignalSpy copied(&view, &DiagnosticsScreenState::copied);
  const QString report = view.copyReport();
  // ASSERT, because taking the first entry of an empty spy on the next line would be invalid.
  ASSERT_EQ(copied.count(), 1);
  EXPECT_EQ(copied.first().first().toString(), "Diagnostics copied to clipboard");
  EXPECT_EQ(QGuiApplication::clipboard()->text(), report);
  // The check stops after "Time: " because the time itself changes from run to run.
  EXPECT_TRUE(report.startsWith("Kiv B2B Diagnostics Report\n========================\nTime: "));
  EXPECT_TRUE(report.contains("\nStatus: Disconnected\nServer: Amsterdam\nMethod: vless_reality\nNetwork: wifi\nBypass: direct\n"));
  // No test has been run, so the section is left out altogether rather than shown empty.
  EXPECT_FALSE(report.contains("Connectivity Tests:"));
  EXPECT_TRUE(report.endsWith("\nRecent Sessions:\n  2026-03-14T09:05:00.000Z xhttp de-frankfurt -1ms 0s\n"));
}

TEST(DiagnosticsScreenQml, CardsRunAndCopy) {
  ScreenShell shell;
  // 3725 s is 1 h 2 min 5 s; the copied report shows it as 1h 2m, without the seconds.
  shell.diagnostics->history = {session("2026-03-14T09:05:00.000Z", "vless_reality", "nl-amsterdam", 812, 3725),
                                session("2026-03-13T18:40:00.000Z", "xhttp", "nl-amsterdam", -1, 0)};
  shell.show();
  shell.open("diagnostics");
  EXPECT_TRUE(shell.state().liveTrafficDisplay());
  // The cards are created while events are processed, so their number is waited for instead of
  // being checked at once.
  ASSERT_TRUE(shell.waitUntil([&] { return shell.visibleItems("historyCard").size() == 2; }));
  EXPECT_FALSE(shell.find("emptyHistoryCard")->property("visible").toBool());
  ASSERT_TRUE(shell.waitUntil([&] { return shell.visibleItems("sessionRow").size() == 3; }));
  EXPECT_TRUE(shell.find("notConnectedLabel")->property("visible").toBool());

  // Without the gate the fake run could end before the disabled button and its "Testing..." text
  // were seen.
  shell.diagnostics->testGate = makeCompletion();
  QObject* button = shell.find("testConnectionButton");
  shell.click("testConnectionButton");
  ASSERT_TRUE(shell.waitUntil([&] { return !button->property("enabled").toBool(); }));
  EXPECT_EQ(button->property("text").toString(), "Testing...");
  shell.diagnostics->testGate->complete();
  ASSERT_TRUE(shell.waitUntil([&] { return button->property("enabled").toBool(); }));
  EXPECT_EQ(button->property("text").toString(), "Test Connection");
  // The result text does not exist until the run has produced its rows, so the test waits for the
  // item before reading it.
  ASSERT_TRUE(shell.waitUntil([&] { return shell.find("testResultText_vkturn") != nullptr; }));
  EXPECT_EQ(shell.find("testResultText_vkturn")->property("text").toString(), "57ms");

  shell.click("copyDiagnosticsButton");
  QQuickItem* bar = shell.waitVisible("diagnosticsMessageBar");
  ASSERT_TRUE(bar);
  EXPECT_EQ(bar->property("text").toString(), "Diagnostics copied to clipboard");
  const QString copied = QGuiApplication::clipboard()->text();
  EXPECT_TRUE(copied.contains("\nConnectivity Tests:\n  vless: OK 31ms\n  vkturn: OK 57ms\n"));
  EXPECT_TRUE(copied.endsWith("Recent Sessions:\n  2026-03-14T09:05:00.000Z vless_reality nl-amsterdam 812ms 1h 2m\n"
                              "  2026-03-13T18:40:00.000Z xhttp nl-amsterdam -1ms 0s\n"));

  shell.click("backButton");
  // Leaving through the back button must end the live traffic display too. This is waited for,
  // since the page may close some events after the click.
  ASSERT_TRUE(shell.waitUntil([&] { return !shell.state().liveTrafficDisplay(); }));
}
