// The settings and diagnostics screens: their presentation rules as tables, their own state
// against a state object with fakes, and the real QML offscreen.
#include <QClipboard>
#include <cmath>
#include <QDir>
#include <QQmlComponent>
#include <QRegularExpression>
#include <QFile>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <gtest/gtest.h>

#include "app.h"
#include "app_tray.h"
#include "controls/bundled_images.h"
#include "controls/tinted_icon.h"
#include "fakes.h"
#include "i18n/language.h"
#include "screens/diagnostics_screen_state.h"
#include "screens/settings_screen_state.h"

using namespace kiv;
using namespace kiv::test;

namespace {

const QString kAccountUrl = QStringLiteral("https://panel.kiv.test:9443/subs/k7f3a9d2e41b8c60/config.json");

SessionDiagnostics session(const char* isoUtc, const char* method, const char* server, qint64 connectMs, qint64 seconds,
                           const char* network = "wifi") {
  SessionDiagnostics s;
  s.timestamp = QDateTime::fromString(QString::fromLatin1(isoUtc), Qt::ISODateWithMs);
  s.method = QString::fromLatin1(method);
  s.server = QString::fromLatin1(server);
  s.networkType = QString::fromLatin1(network);
  s.connectTimeMs = connectMs;
  s.sessionDurationS = seconds;
  return s;
}

// An enrolled client past the privacy notice, with fakes outside; optionally its window.
struct Shell {
  Shell() {
    installTelemetry(telemetry);
    prefs = std::make_shared<Preferences>(dir.filePath("prefs.ini"));
    prefs->setString("subscription_url", kAccountUrl);
    prefs->setBool("privacy_disclosure_v1", true);
    panel->config = fixture("subscription_v1.json");
    root = std::make_unique<KivVpnAppState>([this] {
      VpnStateDeps deps;
      deps.backend = backend;
      deps.panel = panel;
      deps.diagnostics = diagnostics;
      auto p = prefs;
      deps.preferences = [p] { return p; };
      deps.defaultSubscriptionUrl = "https://panel.kiv.test:9443/subs/config.json";
      return std::make_unique<VpnState>(std::move(deps));
    });
    root->initState();
    while (!root->state()->initialized()) pump(5ms);
  }
  ~Shell() {
    if (diagnostics->testGate) diagnostics->testGate->complete();
    if (backend->startGate) backend->startGate->complete();
    pump(5ms);
    engine.reset();
    root->dispose();
    installTelemetry(nullptr);
  }
  VpnState& state() { return *root->state(); }
  void engineReports(const QString& status, int code) {
    emit backend->statusChanged({{QStringLiteral("status"), status}, {QStringLiteral("statusCode"), code}});
    pump(5ms);
  }
  // The window with the home route, then the named page pushed.
  void show() {
    engine = std::make_unique<QQmlApplicationEngine>();
    root->build(*engine);
    ASSERT_FALSE(engine->rootObjects().isEmpty());
  }
  // Items by objectName in the visual tree (a Repeater's delegates have no object parent).
  static void collect(QQuickItem* item, const QString& name, QList<QQuickItem*>& out) {
    if (item->objectName() == name) out << item;
    for (QQuickItem* child : item->childItems()) collect(child, name, out);
  }
  QList<QQuickItem*> items(const QString& name) {
    QList<QQuickItem*> out;
    if (QQuickWindow* w = root->window()) collect(w->contentItem(), name, out);
    return out;
  }
  QObject* find(const QString& name) {
    for (int i = 0; i < 200; ++i) {
      if (QQuickWindow* w = root->window()) {
        if (QObject* o = w->findChild<QObject*>(name)) return o;
        if (QObject* o = w->contentItem()->findChild<QObject*>(name)) return o;
        if (const auto found = items(name); !found.isEmpty()) return found.first();
      }
      pump(5ms);
    }
    return nullptr;
  }
  QList<QQuickItem*> visibleItems(const QString& name) {
    QList<QQuickItem*> out;
    for (QQuickItem* item : items(name))
      if (item->isVisible()) out << item;
    return out;
  }
  bool waitUntil(const std::function<bool()>& condition) {
    for (int i = 0; i < 400; ++i) {
      if (condition()) return true;
      pump(5ms);
    }
    return condition();
  }
  void click(const QString& name) {
    QObject* item = find(name);
    ASSERT_TRUE(item) << name.toStdString();
    ASSERT_TRUE(QMetaObject::invokeMethod(item, "clicked")) << name.toStdString();
  }
  void open(const char* page) {
    QObject* stack = find("navStack");
    ASSERT_TRUE(stack);
    click("settingsButton");
    ASSERT_TRUE(waitUntil([&] { return stack->property("currentPage") == "settings" && !stack->property("busy").toBool(); }));
    if (QLatin1String(page) == QLatin1String("diagnostics")) {
      click("diagnosticsRow");
      ASSERT_TRUE(
          waitUntil([&] { return stack->property("currentPage") == "diagnostics" && !stack->property("busy").toBool(); }));
    }
  }

  std::shared_ptr<FakeTelemetry> telemetry = std::make_shared<FakeTelemetry>();
  QTemporaryDir dir;
  std::shared_ptr<Preferences> prefs;
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  std::shared_ptr<FakePanel> panel = std::make_shared<FakePanel>();
  std::shared_ptr<FakeDiagnostics> diagnostics = std::make_shared<FakeDiagnostics>();
  std::unique_ptr<KivVpnAppState> root;
  std::unique_ptr<QQmlApplicationEngine> engine;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// presentation rules

TEST(DiagnosticsRules, DurationsAndMethodLabels) {
  const std::vector<std::pair<qint64, const char*>> durations{
      {0, "0s"},         {42, "42s"},     {59, "59s"},     {60, "1m 0s"},   {307, "5m 7s"},
      {3599, "59m 59s"}, {3600, "1h 0m"}, {3725, "1h 2m"}, {7500, "2h 5m"}, {90061, "25h 1m"}};
  for (const auto& [seconds, text] : durations)
    EXPECT_EQ(DiagnosticsScreenState::formatDuration(seconds), QLatin1String(text)) << seconds;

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

  in.tests = TestResults{{"vless", MethodTestResult{"vless", true, 31, std::nullopt}},
                         {"vkturn", MethodTestResult{"vkturn", false, 5000, QStringLiteral("TimeoutException after 0:00:05.000000: https://vk.com/")}}};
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
  const Json config = Json::parse(R"({"outbounds": [
      {"tag": "select", "type": "selector"}, {"tag": "a", "server": "a1.example"},
      {"tag": "a", "server": "a2.example"}, {"tag": "b", "server": ""}, {"tag": "c", "server": 7},
      "junk", {"tag": "d"}]})");
  EXPECT_EQ(DiagnosticsScreenState::exitHostFor(config, "a"), QStringLiteral("a1.example"));
  for (const char* id : {"b", "c", "d", "missing", ""}) EXPECT_FALSE(DiagnosticsScreenState::exitHostFor(config, id)) << id;
  EXPECT_FALSE(DiagnosticsScreenState::exitHostFor(Json::parse(R"({"outbounds": {}})"), "a"));
  EXPECT_FALSE(DiagnosticsScreenState::exitHostFor(Json::array(), "a"));
}

TEST(SettingsRules, MethodRows) {
  struct Case {
    QStringList available;
    QString selected;
    QStringList rows;  // id, "*" when selected, "-" when not offered
  };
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

// ---------------------------------------------------------------------------------------------
// the screens' own state

TEST(DiagnosticsScreen, CurrentSessionHasThreeRowsOrSevenWhenConnected) {
  Shell shell;
  DiagnosticsScreenState view;
  view.setState(&shell.state());
  const auto labels = [&] {
    QStringList out;
    for (const auto& row : view.property("sessionRows").toList()) out << row.toMap().value("label").toString();
    return out;
  };
  EXPECT_EQ(labels(), (QStringList{"Network", "Method", "Server"}));
  EXPECT_FALSE(view.connected());
  QSignalSpy redraws(&view, &DiagnosticsScreenState::sessionChanged);
  shell.engineReports("Started", 2);
  EXPECT_TRUE(view.connected());
  EXPECT_GE(redraws.count(), 1);
  EXPECT_EQ(labels(), (QStringList{"Network", "Method", "Server", "Connect time", "Session", "Upload", "Download"}));
  const auto rows = DiagnosticsScreenState::sessionRows(shell.state());
  EXPECT_EQ(rows[1].second, "VLESS+Reality");
  EXPECT_EQ(rows[2].second, "Amsterdam");
  EXPECT_EQ(rows[3].second, "42ms");
  EXPECT_EQ(rows[4].second, "0s");
}

TEST(DiagnosticsScreen, LiveTrafficWhileOpenAndTheHistoryReadOnce) {
  Shell shell;
  for (int i = 0; i < 12; ++i)
    shell.diagnostics->history.push_back(
        session(QStringLiteral("2026-03-%1T09:05:00.000Z").arg(28 - i).toLatin1().constData(), "vless_reality", "nl-amsterdam", 500, 42));
  {
    DiagnosticsScreenState view;
    view.setState(&shell.state());
    view.open();
    EXPECT_TRUE(shell.state().liveTrafficDisplay());
    EXPECT_EQ(view.historyCount(), 12);
    EXPECT_EQ(view.property("historyCards").toList().size(), 10);
    EXPECT_EQ(view.property("historyCards").toList().first().toMap().value("date"), "3/28");
    shell.diagnostics->history.clear();  // sessions that end meanwhile show next time
    EXPECT_EQ(view.historyCount(), 12);
    const QString report = view.copyReport();
    EXPECT_EQ(report.count(QStringLiteral("\n  2026-03-")), 5);
  }
  EXPECT_FALSE(shell.state().liveTrafficDisplay());

  shell.diagnostics->historyUnreadable = true;
  DiagnosticsScreenState unreadable;
  unreadable.setState(&shell.state());
  unreadable.open();
  EXPECT_EQ(unreadable.historyCount(), 0);
  unreadable.close();
  EXPECT_FALSE(shell.state().liveTrafficDisplay());
}

TEST(DiagnosticsScreen, TestRunUsesTheSelectedServersHostAndIgnoresASecondPress) {
  Shell shell;
  DiagnosticsScreenState view;
  view.setState(&shell.state());
  shell.diagnostics->testGate = makeCompletion();
  QSignalSpy changes(&view, &DiagnosticsScreenState::testsChanged);
  view.runTests();
  EXPECT_TRUE(view.testing());
  pump(10ms);
  view.runTests();  // the button is disabled; a second start does nothing either
  shell.diagnostics->testGate->complete();
  pump(10ms);
  EXPECT_FALSE(view.testing());
  EXPECT_EQ(shell.diagnostics->testedHosts, QStringList{"nl1.kiv.test"});
  EXPECT_EQ(shell.diagnostics->vkTests, 1);
  const QVariantList rows = view.property("testRows").toList();
  ASSERT_EQ(rows.size(), 2);
  EXPECT_EQ(rows[0].toMap(), (QVariantMap{{"key", "vless"}, {"title", "vless"}, {"success", true}, {"text", "31ms"}}));
  EXPECT_EQ(rows[1].toMap(), (QVariantMap{{"key", "vkturn"}, {"title", "VK TURN"}, {"success", true}, {"text", "57ms"}}));
  EXPECT_EQ(changes.count(), 2);
  EXPECT_TRUE(view.copyReport().contains("\nConnectivity Tests:\n  vless: OK 31ms\n  vkturn: OK 57ms\n"));
}

TEST(DiagnosticsScreen, UnresolvableHostFailsTheVlessRowAndStillRunsVkTurn) {
  struct Case {
    const char* name;
    std::function<void(Shell&)> arrange;
    QString error;
  };
  const std::vector<Case> cases{
      {"server missing from the configuration",
       [](Shell& s) {
         Json config = fixture("subscription_v1.json");
         for (auto& o : config["outbounds"])
           if (o["tag"] == "nl-amsterdam") o["tag"] = "renamed";
         s.panel->config = config;
       },
       "Exception: Could not resolve exit host for Amsterdam"},
      {"subscription download fails", [](Shell& s) { s.panel->config.reset(); },
       "Exception: Failed to fetch subscription: 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell;
    c.arrange(shell);
    shell.diagnostics->vkturn = MethodTestResult{"vkturn", false, 5000, std::nullopt};
    DiagnosticsScreenState view;
    view.setState(&shell.state());
    kiv::waitBlocking(view.runTestsTask());
    ASSERT_TRUE(view.testResults());
    const TestResults& r = *view.testResults();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].first, "vless");
    EXPECT_FALSE(r[0].second.success);
    EXPECT_EQ(r[0].second.latencyMs, -1);
    EXPECT_EQ(r[0].second.error.value_or(""), c.error);
    EXPECT_EQ(r[1].first, "vkturn");
    EXPECT_TRUE(shell.diagnostics->testedHosts.isEmpty());
    EXPECT_EQ(shell.diagnostics->vkTests, 1);
    const QVariantList rows = view.property("testRows").toList();
    EXPECT_EQ(rows[0].toMap().value("text"), c.error);
    EXPECT_EQ(rows[1].toMap().value("text"), "failed");  // a failure without a text
    EXPECT_TRUE(view.copyReport().contains("  vless: FAIL " + c.error + "\n"));
  }
}

TEST(DiagnosticsScreen, ResultsOfARunThatOutlivesTheScreenAreDropped) {
  Shell shell;
  shell.diagnostics->testGate = makeCompletion();
  auto view = std::make_unique<DiagnosticsScreenState>();
  view->setState(&shell.state());
  view->runTests();
  view.reset();
  shell.diagnostics->testGate->complete();
  pump(10ms);
  EXPECT_EQ(shell.diagnostics->vkTests, 1);
}

TEST(DiagnosticsScreen, CopyPutsTheReportOnTheClipboard) {
  Shell shell;
  shell.diagnostics->history = {session("2026-03-14T09:05:00.000Z", "xhttp", "de-frankfurt", -1, 0)};
  DiagnosticsScreenState view;
  view.setState(&shell.state());
  view.open();
  QSignalSpy copied(&view, &DiagnosticsScreenState::copied);
  const QString report = view.copyReport();
  ASSERT_EQ(copied.count(), 1);
  EXPECT_EQ(copied.first().first().toString(), "Diagnostics copied to clipboard");
  EXPECT_EQ(QGuiApplication::clipboard()->text(), report);
  EXPECT_TRUE(report.startsWith("Kiv B2B Diagnostics Report\n========================\nTime: "));
  EXPECT_TRUE(report.contains("\nStatus: Disconnected\nServer: Amsterdam\nMethod: vless_reality\nNetwork: wifi\nBypass: direct\n"));
  EXPECT_FALSE(report.contains("Connectivity Tests:"));
  EXPECT_TRUE(report.endsWith("\nRecent Sessions:\n  2026-03-14T09:05:00.000Z xhttp de-frankfurt -1ms 0s\n"));
}

TEST(SettingsScreen, AddDomainActionAndTheVersionText) {
  Shell shell;
  auto gate = makeCompletion();
  SettingsScreenState::setPackageInfoReader([gate]() -> QCoro::Task<PackageInfo> {
    co_await waitFor(gate);
    co_return PackageInfo{"1.4.2", "57"};
  });
  SettingsScreenState view;
  view.setState(&shell.state());
  view.start();
  EXPECT_EQ(view.versionDisplay(), "...");
  gate->complete();
  pump(5ms);
  EXPECT_EQ(view.versionText(), "1.4.2+57");
  EXPECT_EQ(view.versionDisplay(), "1.4.2+57");
  SettingsScreenState::setPackageInfoReader([]() -> QCoro::Task<PackageInfo> { co_return PackageInfo{"0", "0"}; });

  QSignalSpy accepted(&view, &SettingsScreenState::domainAccepted);
  QSignalSpy rejected(&view, &SettingsScreenState::domainRejected);
  const QStringList before = shell.state().bypassDomains();
  // A blank field changes nothing and says what to type; a wrong one says what is wrong and how.
  kiv::waitBlocking(view.addDomainTask("   "));
  EXPECT_EQ(accepted.count(), 0);
  ASSERT_EQ(rejected.count(), 1);
  EXPECT_EQ(rejected.takeFirst().first().toString(), "Type a domain to add, for example example.com.");
  EXPECT_EQ(shell.telemetry->count("setting_changed"), 0);
  kiv::waitBlocking(view.addDomainTask("  not a domain  "));
  ASSERT_EQ(rejected.count(), 1);
  EXPECT_EQ(rejected.first().first().toString(),
            "\"not a domain\" is not a domain. Type a name such as example.com, without http:// or a path.");
  kiv::waitBlocking(view.addDomainTask(" Docs.Example.org "));
  EXPECT_EQ(accepted.count(), 1);
  EXPECT_EQ(shell.state().bypassDomains(), before + QStringList{"docs.example.org"});
}

// ---------------------------------------------------------------------------------------------
// the QML

// The home screen binds the connect button and the location bar to the typed values.
TEST(HomeScreenQml, ButtonAndLocationBarFollowTheState) {
  Shell shell;
  shell.show();
  QObject* button = shell.find("connectButton");
  QObject* bar = shell.find("locationBar");
  ASSERT_TRUE(button && bar);
  EXPECT_EQ(button->property("label").toString(), "Connect");
  EXPECT_FALSE(button->property("connected").toBool());
  shell.backend->engineStatus = "Started";  // what a reconciliation reads back
  shell.engineReports("Started", 2);
  EXPECT_EQ(button->property("label").toString(), "Connected");
  EXPECT_TRUE(button->property("connected").toBool());
  shell.engineReports("Disconnecting", 3);
  EXPECT_TRUE(shell.waitUntil([&] { return button->property("disconnecting").toBool(); }));
  EXPECT_EQ(button->property("label").toString(), "Disconnecting...");
  EXPECT_FALSE(button->property("enabled").toBool());

  const auto texts = [&] {
    QStringList out;
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
      if (const QVariant t = item->property("text"); t.isValid()) out << t.toString();
      for (QQuickItem* child : item->childItems()) walk(child);
    };
    walk(qobject_cast<QQuickItem*>(bar));
    return out;
  };
  const Server server = shell.state().selectedServer();
  ASSERT_FALSE(server.flag.isEmpty());
  EXPECT_TRUE(texts().contains(server.name));
  EXPECT_TRUE(texts().contains(server.country));
  // The flag is the bundled picture its emoji names, not the emoji drawn as text.
  EXPECT_FALSE(texts().contains(server.flag));
  QObject* flag = shell.find("locationFlag");
  ASSERT_TRUE(flag);
  EXPECT_EQ(flag->property("flag").toString(), server.flag);
  EXPECT_EQ(flag->property("code").toString(), "nl");
  QObject* picture = flag->findChild<QObject*>("flagPicture");
  ASSERT_TRUE(picture);
  EXPECT_TRUE(shell.waitUntil([&] { return picture->property("visible").toBool(); }));
}

// Flags: an emoji pair names its picture; anything else, or a pair without one, shows the globe.
// Icons: every glyph the screens name is bundled, and a tint keeps the glyph's coverage.
TEST(ScreenImages, FlagsIconsAndTheirColours) {
  Shell shell;
  shell.show();
  const struct {
    QString flag;
    QString code;
    bool picture;
  } flags[] = {
      {QStringLiteral("🇳🇱"), "nl", true},  {QStringLiteral("🇩🇪"), "de", true},
      {QStringLiteral("🇯🇵"), "jp", true},  {QStringLiteral("🇽🇽"), "xx", false},  // a pair with no flag
      {QStringLiteral("🏳"), "", false},    {QStringLiteral("NL"), "", false},
      {QStringLiteral("🇳🇱🇩🇪"), "", false}, {QString(), "", false},
  };
  QQmlComponent component(shell.engine.get());
  component.setData("import Kiv\nFlagImage {}", QUrl());
  ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
  for (const auto& c : flags) {
    std::unique_ptr<QObject> item(component.createWithInitialProperties({{"flag", c.flag}}));
    ASSERT_TRUE(item);
    EXPECT_EQ(item->property("code").toString(), c.code) << c.flag.toStdString();
    EXPECT_EQ(item->findChild<QObject*>("flagPicture")->property("visible").toBool(), c.picture) << c.flag.toStdString();
    EXPECT_EQ(item->findChild<QObject*>("flagFallback")->property("visible").toBool(), !c.picture) << c.flag.toStdString();
  }

  // Every icon name written in the QML (TintedIcon names and button icon files) has its glyph.
  QStringList names;
  const QRegularExpression literal(QStringLiteral("\"([a-z_]+)\""));
  const QRegularExpression file(QStringLiteral("images/icons/([a-z_]+)\\.png"));
  for (const char* folder : {"controls", "screens", "qml"}) {
    QDir dir(QStringLiteral(KIV_CLIENT_DIR "/") + QLatin1String(folder));
    for (const QString& entry : dir.entryList({"*.qml"})) {
      QFile qml(dir.filePath(entry));
      ASSERT_TRUE(qml.open(QIODevice::ReadOnly));
      for (const QString& line : QString::fromUtf8(qml.readAll()).split('\n')) {
        if (line.contains(QRegularExpression(QStringLiteral("(^|[\\s{;])name:"))))
          for (const auto& m : literal.globalMatch(line)) names << m.captured(1);
        for (const auto& m : file.globalMatch(line)) names << m.captured(1);
      }
    }
  }
  names.removeDuplicates();
  EXPECT_GE(names.size(), 15) << names.join(' ').toStdString();
  for (const QString& name : names) {
    EXPECT_TRUE(QFile::exists(":/kiv/images/icons/" + name + ".png")) << name.toStdString();
    EXPECT_FALSE(tintedIconImage(name, Qt::green).isNull()) << name.toStdString();
  }
  EXPECT_TRUE(tintedIconImage("no_such_icon", Qt::green).isNull());
  EXPECT_TRUE(tintedIconImage("../flags/nl", Qt::green).isNull());

  // The tint: colour from the theme, coverage from the glyph.
  QImage glyph(3, 1, QImage::Format_ARGB32);
  glyph.setPixelColor(0, 0, QColor(255, 255, 255, 255));
  glyph.setPixelColor(1, 0, QColor(255, 255, 255, 128));
  glyph.setPixelColor(2, 0, QColor(255, 255, 255, 0));
  const QImage tinted = tintGlyph(glyph, QColor("#3FB950")).convertToFormat(QImage::Format_ARGB32);
  EXPECT_EQ(tinted.pixelColor(0, 0), QColor("#3FB950"));
  EXPECT_NEAR(tinted.pixelColor(1, 0).alpha(), 128, 1);
  EXPECT_NEAR(tinted.pixelColor(1, 0).green(), 0xB9, 2);
  EXPECT_EQ(tinted.pixelColor(2, 0).alpha(), 0);
}

// "image://kiv/...": the client's own PNGs, scaled down to the size asked (aspect kept, never up);
// a name that could leave ":/kiv/" or is not a PNG gives nothing.
TEST(ScreenImages, BundledPicturesByName) {
  BundledImageProvider provider;
  const struct {
    QString id;
    QSize requested;
    QSize expected;  // invalid: a null image
  } cases[] = {
      {"images/flags/nl.png", QSize(40, 40), QSize(40, 30)},
      {"images/flags/nl.png", QSize(20, 0), QSize(20, 15)},
      {"images/flags/nl.png", QSize(4096, 4096), QSize(80, 60)},
      {"images/icons/settings.png", QSize(), QSize(96, 96)},
      {"images/flags/zz.png", QSize(), QSize()},
      {"images/../images/flags/nl.png", QSize(), QSize()},
      {"/kiv/images/flags/nl.png", QSize(), QSize()},
      {"images/flags/nl.svg", QSize(), QSize()},
      {"images//flags/nl.png", QSize(), QSize()},
      {"", QSize(), QSize()},
  };
  for (const auto& c : cases) {
    QSize reported;
    const QImage image = provider.requestImage(c.id, &reported, c.requested);
    EXPECT_EQ(image.size(), c.expected.isValid() ? c.expected : QSize(0, 0)) << c.id.toStdString();
    EXPECT_EQ(reported, image.size()) << c.id.toStdString();
  }
}

TEST(SettingsScreenQml, KillSwitchRowIsInertWhileBusyAndTheSetupHintFollowsThePhase) {
  Shell shell;
  shell.show();
  shell.open("settings");
  QObject* sw = shell.find("killSwitchSwitch");
  QObject* row = shell.find("killSwitchRow");
  ASSERT_TRUE(sw && row);
  EXPECT_TRUE(sw->property("enabled").toBool());
  EXPECT_FALSE(sw->property("checked").toBool());
  EXPECT_DOUBLE_EQ(row->property("opacity").toDouble(), 1.0);
  QObject* hint = shell.find("openProtectionSettingsButton");
  ASSERT_TRUE(hint);
  EXPECT_FALSE(hint->property("visible").toBool());

  // A change held by the guard side: the row is dimmed and inert until it ends.
  shell.backend->protectionDelay = 300ms;
  shell.click("killSwitchSwitch");
  ASSERT_TRUE(shell.waitUntil([&] { return shell.state().killSwitchBusy(); }));
  EXPECT_FALSE(sw->property("enabled").toBool());
  EXPECT_DOUBLE_EQ(row->property("opacity").toDouble(), 0.9);
  EXPECT_FALSE(sw->property("checked").toBool());
  ASSERT_TRUE(shell.waitUntil([&] { return !shell.state().killSwitchBusy(); }));
  EXPECT_TRUE(sw->property("enabled").toBool());
  EXPECT_TRUE(sw->property("checked").toBool());
  EXPECT_EQ(shell.backend->calls.filter("setKillSwitch"), QStringList{"setKillSwitch true"});

  // The guard wants the user: the hint appears; pressing it leaves the platform's message.
  shell.backend->protectionDelay = 0ms;
  shell.backend->killSwitchAccepted = false;
  shell.backend->protection = {VpnProtectionPhase::requiresAction, {}};
  kiv::waitBlocking(shell.state().setKillSwitch(false));
  EXPECT_TRUE(sw->property("checked").toBool());
  EXPECT_TRUE(hint->property("visible").toBool());
  shell.click("openProtectionSettingsButton");
  ASSERT_TRUE(shell.waitUntil([&] { return shell.state().hasError(); }));
  EXPECT_EQ(shell.state().errorMessageText(), "Open system VPN settings to finish Kill Switch setup.");
}

TEST(SettingsScreenQml, DomainChipsEmptyNoticeAndTheAddField) {
  Shell shell;
  shell.show();
  kiv::waitBlocking(shell.state().addBypassDomain("b.example"));
  shell.open("settings");
  QObject* notice = shell.find("emptyDomainsNotice");
  QObject* section = shell.find("bypassDomainsSection");
  ASSERT_TRUE(notice && section);
  const auto chips = [&] {
    QStringList out;
    for (QQuickItem* chip : shell.visibleItems("bypassDomainChip")) out << chip->property("domain").toString();
    return out;
  };
  ASSERT_TRUE(shell.waitUntil([&] { return chips().size() == shell.state().bypassDomains().size(); }));
  EXPECT_EQ(chips(), shell.state().bypassDomains());
  EXPECT_FALSE(notice->property("visible").toBool());
  // A domain that fits its row is shown whole (a chip a fraction of a pixel short elides it).
  const QList<QQuickItem*> texts = shell.visibleItems("domainText");
  EXPECT_EQ(texts.size(), chips().size());
  for (QQuickItem* text : texts)
    EXPECT_FALSE(text->property("truncated").toBool()) << text->property("text").toString().toStdString();

  // Typing an invalid domain: the message bar, the text stays.
  QObject* input = shell.find("domainInput");
  ASSERT_TRUE(input);
  input->setProperty("text", " bad domain ");
  shell.click("addDomainButton");
  QObject* bar = nullptr;
  ASSERT_TRUE(shell.waitUntil([&] {
    for (QQuickItem* b : shell.visibleItems("settingsMessageBar")) bar = b;
    return bar != nullptr;
  }));
  EXPECT_EQ(bar->property("text").toString(), "\"bad domain\" is not a domain. Type a name such as example.com, without http:// or a path.");
  EXPECT_EQ(input->property("text").toString(), " bad domain ");

  // Enter with a valid one: the field clears and the chip comes last.
  input->setProperty("text", "New.Example");
  ASSERT_TRUE(QMetaObject::invokeMethod(input, "accepted"));
  ASSERT_TRUE(shell.waitUntil([&] { return input->property("text").toString().isEmpty(); }));
  ASSERT_TRUE(shell.waitUntil([&] { return !chips().isEmpty() && chips().last() == "new.example"; }));

  // Removing every chip shows the notice; extended bypass off hides the section, list kept.
  const QStringList listed = shell.state().bypassDomains();  // a copy: each removal changes the list
  for (const QString& d : listed) kiv::waitBlocking(shell.state().removeBypassDomain(d));
  ASSERT_TRUE(shell.waitUntil([&] { return notice->property("visible").toBool(); }));
  EXPECT_TRUE(chips().isEmpty());
  kiv::waitBlocking(shell.state().addBypassDomain("kept.example"));
  kiv::waitBlocking(shell.state().setAiBypass(false));
  ASSERT_TRUE(shell.waitUntil([&] { return !section->property("visible").toBool(); }));
  EXPECT_EQ(shell.state().bypassDomains(), QStringList{"kept.example"});
  EXPECT_FALSE(shell.find("domainInput")->property("visible").toBool() &&
               qobject_cast<QQuickItem*>(shell.find("domainInput"))->isVisible());
}

TEST(SettingsScreenQml, MethodCardAndInfoRows) {
  Shell shell;
  shell.show();
  shell.open("settings");
  QObject* version = shell.find("appVersionValue");
  ASSERT_TRUE(version);
  ASSERT_TRUE(shell.waitUntil([&] { return version->property("text").toString() != "..."; }));
  EXPECT_TRUE(version->property("text").toString().contains('+'));
  EXPECT_EQ(shell.find("vpnBackendValue")->property("text").toString(), "available");
  QObject* direct = shell.find("methodRow_direct");
  QObject* xhttp = shell.find("methodRow_xhttp");
  ASSERT_TRUE(direct && xhttp);
  EXPECT_TRUE(direct->property("selected").toBool());
  EXPECT_TRUE(xhttp->property("enabled").toBool());

  // A tap on the other method switches to it; the marks follow the state object.
  shell.click("methodRow_xhttp");
  ASSERT_TRUE(shell.waitUntil([&] { return shell.state().bypassMethod() == "xhttp" && !shell.state().isSwitching(); }));
  ASSERT_TRUE(shell.waitUntil([&] { return xhttp->property("selected").toBool(); }));
  EXPECT_FALSE(direct->property("selected").toBool());
  EXPECT_EQ(shell.prefs->getString("bypass_method").value_or(""), "xhttp");
}

TEST(DiagnosticsScreenQml, CardsRunAndCopy) {
  Shell shell;
  shell.diagnostics->history = {session("2026-03-14T09:05:00.000Z", "vless_reality", "nl-amsterdam", 812, 3725),
                                session("2026-03-13T18:40:00.000Z", "xhttp", "nl-amsterdam", -1, 0)};
  shell.show();
  shell.open("diagnostics");
  EXPECT_TRUE(shell.state().liveTrafficDisplay());
  ASSERT_TRUE(shell.waitUntil([&] { return shell.visibleItems("historyCard").size() == 2; }));
  EXPECT_FALSE(shell.find("emptyHistoryCard")->property("visible").toBool());
  ASSERT_TRUE(shell.waitUntil([&] { return shell.visibleItems("sessionRow").size() == 3; }));
  EXPECT_TRUE(shell.find("notConnectedLabel")->property("visible").toBool());

  shell.diagnostics->testGate = makeCompletion();
  QObject* button = shell.find("testConnectionButton");
  shell.click("testConnectionButton");
  ASSERT_TRUE(shell.waitUntil([&] { return !button->property("enabled").toBool(); }));
  EXPECT_EQ(button->property("text").toString(), "Testing...");
  shell.diagnostics->testGate->complete();
  ASSERT_TRUE(shell.waitUntil([&] { return button->property("enabled").toBool(); }));
  EXPECT_EQ(button->property("text").toString(), "Test Connection");
  ASSERT_TRUE(shell.waitUntil([&] { return shell.find("testResultText_vkturn") != nullptr; }));
  EXPECT_EQ(shell.find("testResultText_vkturn")->property("text").toString(), "57ms");

  shell.click("copyDiagnosticsButton");
  QObject* bar = nullptr;
  ASSERT_TRUE(shell.waitUntil([&] {
    for (QQuickItem* b : shell.visibleItems("diagnosticsMessageBar")) bar = b;
    return bar != nullptr;
  }));
  EXPECT_EQ(bar->property("text").toString(), "Diagnostics copied to clipboard");
  const QString copied = QGuiApplication::clipboard()->text();
  EXPECT_TRUE(copied.contains("\nConnectivity Tests:\n  vless: OK 31ms\n  vkturn: OK 57ms\n"));
  EXPECT_TRUE(copied.endsWith("Recent Sessions:\n  2026-03-14T09:05:00.000Z vless_reality nl-amsterdam 812ms 1h 2m\n"
                              "  2026-03-13T18:40:00.000Z xhttp nl-amsterdam -1ms 0s\n"));

  shell.click("backButton");
  ASSERT_TRUE(shell.waitUntil([&] { return !shell.state().liveTrafficDisplay(); }));
}

// ---------------------------------------------------------------------------------------------
// contrast of the theme's colours (WCAG 2.x: 4.5:1 for text, 3:1 for large text and for what is
// not text, such as the focus mark and the idle face's outline)

namespace {
double channel(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
double luminance(const QColor& c) {
  return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}
double contrast(const QColor& a, const QColor& b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}
// What `fg` drawn at `opacity` over `bg` looks like.
QColor over(const QColor& fg, const QColor& bg, double opacity) {
  return QColor::fromRgbF(static_cast<float>(fg.redF() * opacity + bg.redF() * (1 - opacity)),
                          static_cast<float>(fg.greenF() * opacity + bg.greenF() * (1 - opacity)),
                          static_cast<float>(fg.blueF() * opacity + bg.blueF() * (1 - opacity)));
}
}  // namespace

TEST(ThemeContrast, TextsAndMarksAreReadableOnEverySurface) {
  // The formula on known pairs: white on black is 21:1, a colour on itself 1:1.
  EXPECT_NEAR(contrast(Qt::white, Qt::black), 21.0, 1e-9);
  EXPECT_NEAR(contrast(QColor("#777777"), QColor("#777777")), 1.0, 1e-9);

  Shell shell;
  shell.show();
  QQmlComponent component(shell.engine.get());
  component.setData("import QtQuick\nimport Kiv\nQtObject { property QtObject theme: Theme }", QUrl());
  ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
  std::unique_ptr<QObject> holder(component.create());
  ASSERT_TRUE(holder);
  auto* theme = holder->property("theme").value<QObject*>();
  ASSERT_TRUE(theme);
  const auto colour = [&](const char* name) {
    const QVariant v = theme->property(name);
    EXPECT_TRUE(v.isValid()) << name;
    return v.value<QColor>();
  };
  const double busy = theme->property("busyOpacity").toDouble();
  const struct {
    const char* fg;
    const char* bg;
    double minimum;
    double opacity;  // of the foreground (a dimmed row)
  } pairs[] = {
      // texts on the window, cards and chips
      {"text", "background", 4.5, 1},    {"text", "surface", 4.5, 1},      {"text", "surfaceRaised", 4.5, 1},
      {"textMuted", "background", 4.5, 1}, {"textMuted", "surface", 4.5, 1}, {"textMuted", "surfaceRaised", 4.5, 1},
      {"green", "background", 4.5, 1},   {"green", "surface", 4.5, 1},     {"orange", "background", 4.5, 1},
      {"orange", "surface", 4.5, 1},     {"red", "background", 4.5, 1},    {"red", "surface", 4.5, 1},
      {"red", "surfaceRaised", 4.5, 1},  {"text", "border", 4.5, 1},  // the message bar
      {"textStrong", "greenFill", 4.5, 1},  // filled buttons
      // a row dimmed while its change is applied
      {"text", "surface", 4.5, busy},    {"textMuted", "surface", 4.5, busy},
      // not text: the focus mark next to every surface and fill, the idle face's outline
      {"focus", "background", 3, 1},     {"focus", "surface", 3, 1},       {"focus", "surfaceRaised", 3, 1},
      {"focus", "greenFill", 3, 1},      {"focus", "border", 3, 1},        {"textMuted", "background", 3, 1},
  };
  for (const auto& p : pairs) {
    const QColor bg = colour(p.bg);
    const double ratio = contrast(over(colour(p.fg), bg, p.opacity), bg);
    EXPECT_GE(ratio, p.minimum) << p.fg << " on " << p.bg << " at opacity " << p.opacity;
  }
  EXPECT_GE(theme->property("focusWidth").toInt(), 2);
}

namespace {
// The English sources of the Russian file.
QSet<QString> translatedSources() {
  QSet<QString> out;
  QFile file(QStringLiteral(KIV_CLIENT_DIR "/i18n/kivvpn_ru.ts"));
  if (!file.open(QIODevice::ReadOnly)) return out;
  QXmlStreamReader xml(&file);
  while (!xml.atEnd())
    if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == QLatin1String("source"))
      out << xml.readElementText();
  return out;
}

void collectTexts(QQuickItem* item, QStringList& out) {
  for (const char* property : {"text", "title", "placeholderText"}) {
    const QVariant v = item->property(property);
    if (v.typeId() == QMetaType::QString && !v.toString().isEmpty()) out << v.toString();
  }
  for (QQuickItem* child : item->childItems()) collectTexts(child, out);
}
}  // namespace

// The language row on the settings screen redraws at once every screen in the stack (home under
// it, diagnostics above it) and the tray, without a restart; English comes back the same way.
TEST(SettingsScreenQml, ChoosingALanguageRedrawsEveryScreenAtOnce) {
  Shell shell;
  auto p = shell.prefs;
  Language::instance()->start(nullptr, [p] { return p; });
  Language::setSystemUiLanguagesForTest([] { return QStringList{"en-US"}; });
  shell.show();
  shell.open("diagnostics");
  const QSet<QString> sources = translatedSources();
  ASSERT_GT(sources.size(), 50);
  const auto texts = [&] {
    QStringList out;
    collectTexts(shell.root->window()->contentItem(), out);
    return out;
  };
  const QStringList english = texts();
  for (const char* expected : {"Settings", "Diagnostics", "Kill Switch", "Current Session", "Network"})
    EXPECT_TRUE(english.contains(QLatin1String(expected))) << expected;

  shell.click("languageRow_ru");
  pump(5ms);
  EXPECT_EQ(shell.prefs->getString(Language::preferenceKey()).value_or(""), "ru");
  const QStringList russian = texts();
  for (const QString& text : english)
    if (sources.contains(text) && text != QLatin1String("VPN")) EXPECT_FALSE(russian.contains(text)) << text.toStdString();
  for (const char* expected : {"Настройки", "Диагностика", "Блокировка без VPN", "Текущий сеанс", "Сеть", "Язык"})
    EXPECT_TRUE(russian.contains(QString::fromUtf8(expected))) << expected;
  EXPECT_TRUE(shell.find("languageRow_ru")->property("selected").toBool());
  EXPECT_TRUE(shell.root->tray()->toolTip().contains(QString::fromUtf8("Отключено"))) << shell.root->tray()->toolTip().toStdString();

  shell.click("languageRow_en");
  pump(5ms);
  QStringList back = texts();
  QStringList before = english;
  back.sort();
  before.sort();
  EXPECT_EQ(back, before);
  Language::instance()->choose("system");
  Language::setSystemUiLanguagesForTest({});
}
