// A settled screen costs nothing: nothing is redrawn whose text did not change, and no animation
// turns once its state settles or while its window is hidden or minimised. The real QML, offscreen.
#include <QCoreApplication>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <gtest/gtest.h>
#include <algorithm>

#include "app.h"
#include "controls/face_images.h"
#include "screens/diagnostics_screen_state.h"
#include "support/shell_world.h"

using namespace kiv;
using namespace kiv::test;

namespace {

// An enrolled client past the privacy notice, with fakes outside, connected.
struct ConnectedShell : ShellWorld {
  ConnectedShell() {
    enroll();
    timing = VpnStateTiming{};
    startShell();
    // Set before the signal goes out, so a status check that follows the announcement reads the
    // same state and does not undo it.
    backend->engineStatus = QStringLiteral("Started");  // what a status check reads back
    emit backend->statusChanged({{QStringLiteral("status"), QStringLiteral("Started")}, {QStringLiteral("statusCode"), 2}});
    // A constructor cannot use ASSERT, so the result is dropped here; if the connection never
    // came, the test's own expectations fail.
    waitUntil([&] { return state().isConnected(); });
  }
  // Takes the QML down first, while the root object it is bound to still exists in the base class.
  ~ConnectedShell() { engine.reset(); }
  VpnState& state() { return *root->state(); }
  // Polls every 5 ms, so 2000 gives 400 rounds and 500 gives 100. The condition is called once
  // more for the result, so it must bear being run repeatedly.
  static bool waitUntil(const std::function<bool()>& condition, int ms = 2000) {
    for (int i = 0; i < ms / 5 && !condition(); ++i) pump(5ms);
    return condition();
  }
  // The speeds are passed as finished text, both in one update, so a test can change one and
  // repeat the other.
  void traffic(const char* up, const char* down) {
    emit backend->trafficUpdate({{QStringLiteral("formattedUplinkSpeed"), QString::fromLatin1(up)},
                                 {QStringLiteral("formattedDownlinkSpeed"), QString::fromLatin1(down)}});
  }
  // The state object announces everything again with nothing changed, as it does after a guard
  // answer or a status line that repeats what is known.
  void reannounce() {
    // Emitted from outside with no state touched, so anything that redraws in response does so
    // without need.
    emit state().connectionChanged();
    emit state().catalogChanged();
    emit state().sessionChanged();
    pump(5ms);
  }
  // Follows the visual tree, hidden items included, and appends in order of discovery. It is
  // static so that a test without a shell can use it on its own window.
  static void collect(QQuickItem* item, const QString& name, QList<QQuickItem*>& out) {
    if (item->objectName() == name) out << item;
    for (QQuickItem* child : item->childItems()) collect(child, name, out);
  }
  QList<QQuickItem*> items(const QString& name) {
    QList<QQuickItem*> out;
    if (QQuickWindow* w = root->window()) collect(w->contentItem(), name, out);
    return out;
  }
  // Waits up to two seconds for the item to appear, as pages are created while events run. The
  // lambda stores its last search in found, which is then used; null means that nothing turned up.
  QQuickItem* item(const QString& name) {
    QList<QQuickItem*> found;
    waitUntil([&] { return !(found = items(name)).isEmpty(); });
    return found.isEmpty() ? nullptr : found.first();
  }

  // Stays null in tests that read the state without showing a screen.
  std::unique_ptr<QQmlApplicationEngine> engine;
};

}  // namespace

TEST(QuietScreens, SessionRowsAreAnnouncedOnlyWhenTheirTextChanges) {
  ConnectedShell shell;
  DiagnosticsScreenState view;
  view.setState(&shell.state());
  view.open();
  shell.traffic("1.0 KiB/s", "2.0 KiB/s");
  ASSERT_TRUE(ConnectedShell::waitUntil([&] { return shell.state().uploadSpeed() == "1.0 KiB/s"; }));
  pump(600ms);  // past the traffic announcement's spacing
  // The same speeds again, after the spacing has passed, so no earlier announcement is left
  // pending when the spy starts.
  shell.traffic("1.0 KiB/s", "2.0 KiB/s");
  pump(5ms);

  QSignalSpy redraws(&view, &DiagnosticsScreenState::sessionChanged);
  // The session's duration may pass a second meanwhile: that one is a change.
  int changes = 0;
  QList<QPair<QString, QString>> shown;  // as the screen was last told
  for (const auto& row : view.property("sessionRows").toList())
    shown << qMakePair(row.toMap().value("label").toString(), row.toMap().value("value").toString());
  // Works out the rows directly in each round and counts the rounds in which they differ from the
  // last. If the duration ticks over once in five rounds, one signal is expected; if it does not,
  // none is.
  for (int i = 0; i < 5; ++i) {
    shell.reannounce();
    const auto now = DiagnosticsScreenState::sessionRows(shell.state());
    changes += now != shown;
    shown = now;
  }
  EXPECT_EQ(redraws.count(), changes) << "the same rows announced again";
  redraws.clear();

  shell.traffic("7.5 KiB/s", "2.0 KiB/s");
  ASSERT_TRUE(ConnectedShell::waitUntil([&] { return redraws.count() > 0; }));
  // One report with a new upload speed gives one announcement, even though it repeats the download
  // speed.
  EXPECT_EQ(redraws.count(), 1);
  const auto rows = view.property("sessionRows").toList();
  // The upload value is read by position, index 5 of 7, so adding or moving rows means changing
  // these lines.
  ASSERT_EQ(rows.size(), 7);
  EXPECT_EQ(rows[5].toMap().value("value").toString(), "7.5 KiB/s");
}

TEST(QuietScreens, TheDiagnosticsScreenKeepsItsRowsAndRedrawsOnlyTheChangedValue) {
  ConnectedShell shell;
  shell.engine = std::make_unique<QQmlApplicationEngine>();
  shell.root->build(*shell.engine);
  ASSERT_FALSE(shell.engine->rootObjects().isEmpty());
  QQuickItem* stack = shell.item("navStack");
  ASSERT_TRUE(stack);
  for (const char* page : {"settings", "diagnostics"}) {
    // Each page is opened by a button with a different name: settings from home, then diagnostics
    // from settings.
    QQuickItem* button = shell.item(QLatin1String(page) == QLatin1String("settings") ? "settingsButton" : "diagnosticsRow");
    ASSERT_TRUE(button && QMetaObject::invokeMethod(button, "clicked"));
    ASSERT_TRUE(ConnectedShell::waitUntil([&] { return stack->property("currentPage") == page && !stack->property("busy").toBool(); }));
  }
  ASSERT_TRUE(ConnectedShell::waitUntil([&] { return shell.items("sessionRow").size() == 7; }))
      << shell.items("sessionRow").size() << " rows, connected " << shell.state().isConnected();
  pump(600ms);

  // A QPointer turns null when its item is destroyed, which is how the test tells kept rows from
  // rows that were replaced by equal ones.
  QList<QPointer<QQuickItem>> rows;
  for (QQuickItem* row : shell.items("sessionRow")) rows << row;
  const QPointer<QQuickItem> upload = shell.item("sessionValue_Upload");
  const QPointer<QQuickItem> download = shell.item("sessionValue_Download");
  ASSERT_TRUE(upload && download);
  // The items are held as QQuickItem, which has no textChanged, so the spies connect by signal
  // name.
  QSignalSpy uploadText(upload, SIGNAL(textChanged(QString)));
  QSignalSpy downloadText(download, SIGNAL(textChanged(QString)));

  shell.reannounce();
  // Only the upload is new. The download has to show "0 B/s" already for its count of 0 to hold.
  shell.traffic("9.0 KiB/s", "0 B/s");
  ASSERT_TRUE(ConnectedShell::waitUntil([&] { return shell.item("sessionValue_Upload")->property("text") == "9.0 KiB/s"; }));
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // rows given up are gone now
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const auto& row) { return !row.isNull(); }), rows.size())
      << "session rows were made anew";
  ASSERT_TRUE(upload && download);
  EXPECT_EQ(uploadText.count(), 1);
  EXPECT_EQ(downloadText.count(), 0);
}

TEST(QuietScreens, AnimationsTurnOnlyWhileBusyAndOnScreen) {
  QQmlApplicationEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  // The engine takes ownership of the provider. It is registered before the QML is loaded, so that
  // images can be resolved from the start.
  engine.addImageProvider(QStringLiteral("kivface"), new FaceImageProvider);
  engine.loadData(R"QML(
import QtQuick
import Kiv
Window {
    width: 300; height: 400; visible: true
    ConnectButton { objectName: "button" }
    BusySpinner { objectName: "spinner"; y: 300 }
}
)QML");
  // value(0) gives null when the QML failed to load, and the assertion below catches that.
  auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().value(0));
  ASSERT_TRUE(window);
  QList<QQuickItem*> found;
  // The button is collected before the spinner, and the indices 0 and 1 further down rely on that
  // order.
  ConnectedShell::collect(window->contentItem(), "button", found);
  ConnectedShell::collect(window->contentItem(), "spinner", found);
  ASSERT_EQ(found.size(), 2);
  QObject* button = found[0];
  QObject* spinner = found[1];
  ASSERT_TRUE(button && spinner);

  enum class Shown { normal, minimised, hidden };
  struct Case {
    const char* state;  // the button's busy or disconnecting, or nothing
    Shown shown;
    bool turns;
  };
  // The cases run in order on one window, so each starts from what the last one left. The closing
  // "busy" case follows a hidden one and shows that the animation starts again.
  const std::vector<Case> cases{
      {"busy", Shown::normal, true},          {"disconnecting", Shown::normal, true}, {"", Shown::normal, false},
      {"connected", Shown::normal, false},    {"busy", Shown::minimised, false},      {"busy", Shown::hidden, false},
      {"disconnecting", Shown::hidden, false}, {"busy", Shown::normal, true},
  };
  for (const auto& c : cases) {
    const QString state = QString::fromLatin1(c.state);
    // Sets the property named by the state to true and the other two to false, so nothing carries
    // over from the previous case; an empty state clears all three.
    for (const char* p : {"busy", "disconnecting", "connected"}) button->setProperty(p, state == QLatin1String(p));
    // The spinner has a single switch, on for busy and disconnecting, so one expected value in the
    // table serves both items.
    spinner->setProperty("active", !state.isEmpty() && state != QLatin1String("connected"));
    if (c.shown == Shown::normal) window->showNormal();
    if (c.shown == Shown::minimised) window->showMinimized();
    if (c.shown == Shown::hidden) window->hide();
    pump(20ms);
    const std::string what = std::string(c.state) + " / " + std::to_string(static_cast<int>(c.shown));
    EXPECT_EQ(button->property("animating").toBool(), c.turns) << what;
    EXPECT_EQ(spinner->property("running").toBool(), c.turns) << what;
    // An animation that stops must also return to rest, not freeze halfway through a pulse.
    if (!c.turns) EXPECT_EQ(button->property("pulse").toDouble(), 0.0) << what;
  }
}

TEST(QuietScreens, ASettledHomeScreenDrawsNoFrames) {
  ConnectedShell shell;
  shell.engine = std::make_unique<QQmlApplicationEngine>();
  shell.root->build(*shell.engine);
  ASSERT_FALSE(shell.engine->rootObjects().isEmpty());
  ASSERT_TRUE(shell.item("connectButton"));
  QQuickWindow* window = shell.root->window();
  ASSERT_TRUE(window);
  QSignalSpy frames(window, &QQuickWindow::frameSwapped);
  ASSERT_TRUE(ConnectedShell::waitUntil([&] { return frames.count() > 0; }));  // it draws at all
  pump(800ms);  // the colour changes of the way here run out
  frames.clear();
  // Ten rounds of announcements over roughly a third of a second, enough time for a needless
  // redraw to reach the screen and be counted.
  for (int i = 0; i < 10; ++i) {
    shell.reannounce();
    pump(30ms);
  }
  EXPECT_EQ(frames.count(), 0);
}

// Live traffic drives the diagnostics screen twice a second; a window in the tray or minimised
// with that screen open shows none of it, so it asks for none.
TEST(QuietScreens, AHiddenDiagnosticsScreenAsksForNoLiveTraffic) {
  ConnectedShell shell;
  shell.engine = std::make_unique<QQmlApplicationEngine>();
  shell.root->build(*shell.engine);
  ASSERT_FALSE(shell.engine->rootObjects().isEmpty());
  QQuickItem* stack = shell.item("navStack");
  ASSERT_TRUE(stack);
  for (const char* page : {"settings", "diagnostics"}) {
    QQuickItem* button = shell.item(QLatin1String(page) == QLatin1String("settings") ? "settingsButton" : "diagnosticsRow");
    ASSERT_TRUE(button && QMetaObject::invokeMethod(button, "clicked"));
    ASSERT_TRUE(ConnectedShell::waitUntil([&] { return stack->property("currentPage") == page && !stack->property("busy").toBool(); }));
  }
  QQuickWindow* window = shell.root->window();
  // Hiding and minimising each follow a shown window, so both have to switch live traffic off
  // themselves, and both are followed by a return that switches it on again.
  const std::vector<std::pair<const char*, std::function<void()>>> steps{
      {"shown", [&] { window->showNormal(); }},   {"hidden", [&] { window->hide(); }},
      {"shown", [&] { window->showNormal(); }},   {"minimised", [&] { window->showMinimized(); }},
      {"restored", [&] { window->showNormal(); }},
  };
  for (const auto& [what, step] : steps) {
    step();
    // The step's name decides what is expected: on for "shown" and "restored", off for "hidden"
    // and "minimised". A new step with another name counts as off screen.
    const bool onScreen = std::string(what) == "shown" || std::string(what) == "restored";
    EXPECT_TRUE(ConnectedShell::waitUntil([&] { return shell.state().liveTrafficDisplay() == onScreen; }, 500)) << what;
  }
}
