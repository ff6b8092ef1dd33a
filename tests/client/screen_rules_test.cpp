// The presentation rules of the settings and diagnostics screens, as tables.
#include "screen_shell.h"

using namespace kiv;
using namespace kiv::test;

// Pins down the presentation rules behind the settings and diagnostics screens: static functions
// of the two screen state classes take plain values and give back finished text, cards or rows.
// The tests feed them literal input and compare with literal results, with no window and no
// running client. The session() helper builds the stored sessions that both the history cards and
// the copied report are made from. The expected strings are the shown wording, so a change of
// format in those functions has to be repeated here.
TEST(DiagnosticsRules, DurationsAndMethodLabels) {
  // The format changes at 60 and at 3600 seconds, so both sides of each limit are listed. From an
  // hour on the seconds are dropped, and hours do not roll over into days: 90061 is 25 * 3600 + 61
  // and reads "25h 1m".
  const std::vector<std::pair<qint64, const char*>> durations{
      {0, "0s"},         {42, "42s"},     {59, "59s"},     {60, "1m 0s"},   {307, "5m 7s"},
      {3599, "59m 59s"}, {3600, "1h 0m"}, {3725, "1h 2m"}, {7500, "2h 5m"}, {90061, "25h 1m"}};
  for (const auto& [seconds, text] : durations)
    EXPECT_EQ(DiagnosticsScreenState::formatDuration(seconds), QLatin1String(text)) << seconds;

  // An id without a label of its own comes back unchanged, the empty one included.
  const std::vector<std::pair<const char*, const char*>> labels{
      {"vless_reality", "VLESS+Reality"}, {"vkturn", "VK TURN"}, {"direct", "Direct"},
      {"vless", "vless"},                 {"xhttp", "xhttp"},    {"", ""}};
  for (const auto& [id, label] : labels)
    EXPECT_EQ(DiagnosticsScreenState::methodLabel(QLatin1String(id)), QLatin1String(label)) << id;
}

TEST(DiagnosticsRules, HistoryCardsShowTheStoredUtcTime) {
  struct Case {
    SessionDiagnostics s;
    const char *date, *time, *method, *detail, *connect, *duration;
  };
  // A connect time of -1 becomes "--", while 0 is a real value and stays "0ms". In the last case
  // 01:30 at +03:00 is 22:30 UTC on the day before, so the date moves to 12/31 as well. An empty
  // server leaves its side of the slash blank.
  const std::vector<Case> cases{
      {session("2026-03-14T09:05:00.000Z", "vless_reality", "nl-amsterdam", 812, 3725), "3/14", "9:05",
       "VLESS+Reality", "nl-amsterdam / wifi", "812ms", "1h 2m"},
      {session("2026-12-31T23:59:59.999Z", "xhttp", "de-frankfurt", -1, 0, "ethernet"), "12/31", "23:59", "xhttp",
       "de-frankfurt / ethernet", "--", "0s"},
      // A stored time with an offset is shown in UTC.
      {session("2026-01-01T01:30:00.000+03:00", "direct", "", 0, 61, "unknown"), "12/31", "22:30", "Direct",
       " / unknown", "0ms", "1m 1s"},
  };
  for (const auto& c : cases) {
    const HistoryCard card = DiagnosticsScreenState::historyCard(c.s);
    EXPECT_EQ(card.date, QLatin1String(c.date));
    EXPECT_EQ(card.time, QLatin1String(c.time));
    EXPECT_EQ(card.method, QLatin1String(c.method));
    EXPECT_EQ(card.detail, QLatin1String(c.detail));
    EXPECT_EQ(card.connectTime, QLatin1String(c.connect));
    EXPECT_EQ(card.duration, QLatin1String(c.duration));
  }
}

// A test's error text may carry a panel URL: the copied report hides its tokens like the logs do.
TEST(DiagnosticsRules, ReportHidesTokensInErrorTexts) {
  DiagnosticsReportInput in;
  in.time = QDateTime(QDate(2026, 3, 14), QTime(9, 5, 7), Qt::UTC);
  // The same token stands once as a path segment, after an upper-case "API" and a double slash,
  // and once as the user part of a URL; the activation code is a third form. None may reach the
  // report.
  in.tests = TestResults{{"vkturn", MethodTestResult{"vkturn", false, 5000,
                                                     QStringLiteral("Exception: GET https://p.test/API/vk-turn-config//k7f3a9d2e41b failed "
                                                                    "(https://k7f3a9d2e41b@p.test/activate/DEMO-1234)")}}};
  const QString report = DiagnosticsScreenState::buildReport(in);
  EXPECT_FALSE(report.contains(QStringLiteral("k7f3a9d2e41b"))) << report.toStdString();
  EXPECT_FALSE(report.contains(QStringLiteral("DEMO-1234"))) << report.toStdString();
}

TEST(DiagnosticsRules, ReportText) {
  DiagnosticsReportInput in;
  in.time = QDateTime(QDate(2026, 3, 14), QTime(9, 5, 7), Qt::UTC);
  in.status = "Connected";
  in.serverName = "Amsterdam";
  in.activeMethod = "vless_reality";
  in.networkType = "wifi";
  in.bypassMethod = "direct";
  // Without a test run and without history, "Recent Sessions:" is the last line.
  EXPECT_EQ(DiagnosticsScreenState::buildReport(in),
            "Kiv B2B Diagnostics Report\n"
            "========================\n"
            "Time: 2026-03-14T09:05:07Z\n"
            "Status: Connected\n"
            "Server: Amsterdam\n"
            "Method: vless_reality\n"
            "Network: wifi\n"
            "Bypass: direct\n"
            "\n"
            "Recent Sessions:\n");

  // The outcome decides what follows the name: a success prints its latency, a failure prints its
  // error text and leaves the 5000 ms out.
  in.tests = TestResults{{"vless", MethodTestResult{"vless", true, 31, std::nullopt}},
                         {"vkturn", MethodTestResult{"vkturn", false, 5000, QStringLiteral("TimeoutException after 0:00:05.000000: https://vk.com/")}}};
  // Six sessions, dated from the 19th back to the 14th. The report lists five, so the one of the
  // 14th must be absent. Session 2 has connect time -1, which the report prints as "-1ms", unlike
  // the card.
  for (int i = 0; i < 6; ++i)
    in.history.push_back(session(QStringLiteral("2026-03-1%1T08:00:00.000Z").arg(9 - i).toLatin1().constData(),
                                 i == 1 ? "xhttp" : "vless_reality", "nl-amsterdam", i == 2 ? -1 : 700 + i, 60 * i));
  const QString report = DiagnosticsScreenState::buildReport(in);
  EXPECT_TRUE(report.endsWith("Bypass: direct\n"
                              "\n"
                              "Connectivity Tests:\n"
                              "  vless: OK 31ms\n"
                              "  vkturn: FAIL TimeoutException after 0:00:05.000000: https://vk.com/\n"
                              "\n"
                              "Recent Sessions:\n"
                              "  2026-03-19T08:00:00.000Z vless_reality nl-amsterdam 700ms 0s\n"
                              "  2026-03-18T08:00:00.000Z xhttp nl-amsterdam 701ms 1m 0s\n"
                              "  2026-03-17T08:00:00.000Z vless_reality nl-amsterdam -1ms 2m 0s\n"
                              "  2026-03-16T08:00:00.000Z vless_reality nl-amsterdam 703ms 3m 0s\n"
                              "  2026-03-15T08:00:00.000Z vless_reality nl-amsterdam 704ms 4m 0s\n"))
      << report.toStdString();
}

TEST(DiagnosticsRules, ExitHostIsTheServerOfTheFirstOutboundWithTheTag) {
  // Two outbounds share the tag "a" to show that the first wins. An empty server, a number and an
  // absent server all count as no host, and the bare string "junk" must be skipped without an
  // error.
  const Json config = Json::parse(R"({"outbounds": [
      {"tag": "select", "type": "selector"}, {"tag": "a", "server": "a1.example"},
      {"tag": "a", "server": "a2.example"}, {"tag": "b", "server": ""}, {"tag": "c", "server": 7},
      "junk", {"tag": "d"}]})");
  EXPECT_EQ(DiagnosticsScreenState::exitHostFor(config, "a"), QStringLiteral("a1.example"));
  for (const char* id : {"b", "c", "d", "missing", ""}) EXPECT_FALSE(DiagnosticsScreenState::exitHostFor(config, id)) << id;
  // The wrong shape at either level, "outbounds" as an object or the whole configuration as an
  // array, gives no host.
  EXPECT_FALSE(DiagnosticsScreenState::exitHostFor(Json::parse(R"({"outbounds": {}})"), "a"));
  EXPECT_FALSE(DiagnosticsScreenState::exitHostFor(Json::array(), "a"));
}

TEST(SettingsRules, MethodRows) {
  struct Case {
    QStringList available;
    QString selected;
    QStringList rows;  // id, "*" when selected, "-" when not offered
  };
  // Rows follow the order of the available list and repeat no id. A selected method that is not
  // offered is added at the end: with "direct" available and "xhttp" selected the rows are
  // "direct" and "xhttp*-".
  const std::vector<Case> cases{
      {{"direct", "xhttp"}, "direct", {"direct*", "xhttp"}},
      {{"xhttp", "direct"}, "xhttp", {"xhttp*", "direct"}},
      {{"direct"}, "xhttp", {"direct", "xhttp*-"}},
      {{"direct", "vkturn"}, "vkturn", {"direct"}},  // unknown to the card: not shown
      {{}, "direct", {"direct*-"}},
      {{"direct", "direct"}, "direct", {"direct*"}},
  };
  for (const auto& c : cases) {
    QStringList rows;
    for (const auto& r : SettingsScreenState::methodRows(c.available, c.selected)) {
      rows << r.id + (r.selected ? "*" : "") + (r.available ? "" : "-");
      // The note in the description and the available flag must agree in both directions.
      EXPECT_EQ(r.description.endsWith(QStringLiteral(" — not offered by this subscription")), !r.available);
    }
    EXPECT_EQ(rows, c.rows) << c.available.join(",").toStdString() << " / " << c.selected.toStdString();
  }
  const auto rows = SettingsScreenState::methodRows({"direct", "xhttp"}, "direct");
  EXPECT_EQ(rows[0].title, "VLESS Reality");
  EXPECT_EQ(rows[0].description, "Fastest — direct connection, best on WiFi");
  EXPECT_EQ(rows[1].title, "XHTTP (Xray)");
  EXPECT_EQ(rows[1].description, "Alternative engine for restrictive networks");
}
