// The real QML of the client, offscreen: the navigation stack of the home route, and the server
// list model's change signals.
#include <QAbstractItemModel>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QMetaObject>
#include <QQmlExpression>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>
#include <gtest/gtest.h>
#include <functional>
#include <stdexcept>
#include <QKeyEvent>

#include "app.h"
#include "automation_build.h"
#include "automation/in_app_automation_controller.h"
#include "support/shell_world.h"
#include "i18n/language.h"
#include "vpn_state_test_access.h"

// The QML module is linked in statically, so its plugin has to be named here; without the
// reference the linker could leave it out and the engine would not find the module's types.
Q_IMPORT_QML_PLUGIN(KivQmlPlugin)

using namespace kiv;
using namespace kiv::test;

namespace {

// An enrolled client that accepted the privacy notice, so the router shows the home route.
struct HomeShell : ShellWorld {
  // Timing and enrolment are put in place before startShell(), so the client starts with both
  // already there and lands on home.
  HomeShell() {
    timing = VpnStateTiming{};
    enroll();
    startShell();
  }
  // Waits until the stack shows `page` (push and pop are animated).
  bool waitForPage(QObject* stack, const char* page, int depth) {
    // Polls up to 400 times with 5 ms between, about two seconds. Name, depth and idle state must
    // hold in the same poll: the name can match while the slide still runs, and two pages can
    // share a name, as the layout test shows with "home" at depth 2.
    for (int i = 0; i < 400; ++i) {
      if (stack->property("currentPage").toString() == QLatin1String(page) && stack->property("depth").toInt() == depth &&
          !stack->property("busy").toBool())
        return true;
      kiv::waitBlocking(kiv::sleep(5ms));
    }
    // ADD_FAILURE records the mismatch without stopping the test, so callers wrap the false result
    // in ASSERT_TRUE to stop there.
    ADD_FAILURE() << "stack at " << stack->property("currentPage").toString().toStdString() << " depth "
                  << stack->property("depth").toInt() << ", expected " << page << " depth " << depth;
    return false;
  }
  // Emits the button's clicked signal directly, so neither position nor enabled state plays a
  // part. A null item fails the assertion before invokeMethod is reached. The assertion returns
  // from click() alone: the calling test carries on, and usually stops at its next waitForPage().
  static void click(QObject* item) { ASSERT_TRUE(item && QMetaObject::invokeMethod(item, "clicked")); }
};

}  // namespace

// Follows the stack depth through 1, 2, 1, 2, 3, 2, 1, and waits for each animation to end before
// the next click.
TEST(Navigation, PushedScreensPopWithTheBackAction) {
  HomeShell shell;
  QQmlApplicationEngine engine;
  shell.root->build(engine);
  ASSERT_FALSE(engine.rootObjects().isEmpty());
  QObject* routeLoader = shell.find("routeLoader");
  ASSERT_TRUE(routeLoader);
  EXPECT_EQ(routeLoader->property("route").toString(), "home");
  QObject* stack = shell.find("navStack");
  ASSERT_TRUE(stack);
  ASSERT_TRUE(shell.waitForPage(stack, "home", 1));

  // home → locations → back
  HomeShell::click(shell.find("locationBar"));
  ASSERT_TRUE(shell.waitForPage(stack, "locations", 2));
  HomeShell::click(shell.find("backButton"));
  ASSERT_TRUE(shell.waitForPage(stack, "home", 1));

  // home → settings → diagnostics → back → back
  HomeShell::click(shell.find("settingsButton"));
  ASSERT_TRUE(shell.waitForPage(stack, "settings", 2));
  HomeShell::click(shell.find("diagnosticsRow"));
  ASSERT_TRUE(shell.waitForPage(stack, "diagnostics", 3));
  // Settings and diagnostics both hold a "backButton" and both are on the stack now. Searching
  // below the current item picks the one of diagnostics; a search of the whole window could return
  // the covered one.
  auto* top = qobject_cast<QQuickItem*>(stack->property("currentItem").value<QObject*>());
  ASSERT_TRUE(top);
  HomeShell::click(top->findChild<QObject*>("backButton"));
  ASSERT_TRUE(shell.waitForPage(stack, "settings", 2));
  HomeShell::click(shell.find("backButton"));
  ASSERT_TRUE(shell.waitForPage(stack, "home", 1));
}

namespace {
// The buttons a keyboard user can reach on a page: shown, enabled, in the Tab chain.
QList<QQuickItem*> reachableButtons(QQuickItem* root) {
  QList<QQuickItem*> out;
  // A lambda cannot name itself, so the recursion goes through a std::function that it captures by
  // reference. Parents come before their children, which gives a stable order to index into.
  std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
    // isVisible() includes the visibility of the parents, so nothing below a hidden item can be
    // shown and the whole branch is skipped.
    if (!item->isVisible()) return;
    // The type is checked by class name, so no private Qt Quick header is needed. An item that
    // fails this test still has its children walked, so a button inside a plain container is
    // found.
    if (item->inherits("QQuickAbstractButton") && item->isEnabled() && item->activeFocusOnTab() && item->width() > 0)
      out << item;
    for (QQuickItem* child : item->childItems()) walk(child);
  };
  walk(root);
  return out;
}

// Gives the class name, then the object name in quotes, then the text in brackets, so a failed
// press can be traced to one button even if it has no object name.
QString describe(QQuickItem* item) {
  return QString::fromLatin1(item->metaObject()->className()) + " \"" + item->objectName() + "\" (" +
         item->property("text").toString() + ")";
}
}  // namespace

// Return, Enter and Space press every reachable button of home, locations, settings and
// diagnostics once, as a click does; the page is opened again after a button that leaves it.
TEST(Keyboard, ReturnEnterAndSpacePressEveryButton) {
  HomeShell shell;
  QQmlApplicationEngine engine;
  shell.root->build(engine);
  QQuickWindow* window = shell.root->window();
  ASSERT_TRUE(window);
  window->show();
  QObject* stack = shell.find("navStack");
  ASSERT_TRUE(stack);
  ASSERT_TRUE(shell.waitForPage(stack, "home", 1));
  struct Page {
    const char* name;
    int depth;
    std::vector<const char*> path;  // clicked from home to reach it
  };
  // Depth is one more than the number of clicks in the path: home has none and sits at 1,
  // diagnostics has two and sits at 3.
  const std::vector<Page> pages{{"home", 1, {}},
                                {"locations", 2, {"locationBar"}},
                                {"settings", 2, {"settingsButton"}},
                                {"diagnostics", 3, {"settingsButton", "diagnosticsRow"}}};
  // Brings the stack to the page from wherever the last press left it: first back down to home,
  // then up along the page's path. For home the path is empty, so popping is the whole job.
  const auto open = [&](const Page& page) {
    while (stack->property("depth").toInt() > 1) {
      // pop() is evaluated as QML in the stack's own context, which works from any page and does
      // not depend on that page having a back button.
      QQmlExpression pop(qmlContext(stack), stack, QStringLiteral("pop()"));
      pop.evaluate();
      // Lets the pop animation end before the depth is read again. If the depth is still above 1
      // the outer loop pops once more.
      for (int i = 0; i < 400 && stack->property("busy").toBool(); ++i) pump(5ms);
    }
    int depth = 1;
    for (const char* step : page.path) {
      // The step is looked up on the current page, as pages below it stay on the stack with
      // buttons of their own.
      auto* top = qobject_cast<QQuickItem*>(stack->property("currentItem").value<QObject*>());
      HomeShell::click(top ? top->findChild<QObject*>(step) : nullptr);
      ++depth;
      // On the way to diagnostics the first click gives depth 2, which is not 3, so "settings" is
      // expected; the second gives 3 and expects "diagnostics". A page reached through another
      // intermediate screen would need more than this one fixed name.
      if (!shell.waitForPage(stack, depth == page.depth ? page.name : "settings", depth)) return false;
    }
    return true;
  };
  // Counts presses over all pages and keys, so that the test cannot pass by finding next to
  // nothing to press.
  int pressed = 0;
  for (const Page& page : pages) {
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) {
      SCOPED_TRACE(std::string(page.name) + " key " + std::to_string(key));
      ASSERT_TRUE(open(page));
      auto* top = qobject_cast<QQuickItem*>(stack->property("currentItem").value<QObject*>());
      // The count is taken once per page and key and bounds the loop below, even if presses add
      // buttons to the page.
      const int count = static_cast<int>(reachableButtons(top).size());
      ASSERT_GT(count, 0);
      // Goes by index and not by pointer, because a press can leave the page, and opening it again
      // may create new items.
      for (int i = 0; i < count; ++i) {
        top = qobject_cast<QQuickItem*>(stack->property("currentItem").value<QObject*>());
        // The previous press may have navigated away. Both name and depth are compared before the
        // page is opened again, so a button that stays on its page costs no extra navigation.
        if (stack->property("currentPage").toString() != QLatin1String(page.name) ||
            stack->property("depth").toInt() != page.depth) {
          ASSERT_TRUE(open(page));
          top = qobject_cast<QQuickItem*>(stack->property("currentItem").value<QObject*>());
        }
        // Gathered anew for each press, since the one before may have hidden, disabled or removed
        // items.
        const QList<QQuickItem*> buttons = reachableButtons(top);
        if (i >= buttons.size()) break;  // a press removed one (a domain chip)
        QQuickItem* button = buttons[i];
        // Focus arrives with the Tab reason, as it would for someone moving through the page by
        // keyboard.
        button->forceActiveFocus(Qt::TabFocusReason);
        ASSERT_TRUE(button->hasActiveFocus()) << describe(button).toStdString();
        // The static type is QQuickItem, which has no clicked signal, so the spy connects by
        // signal name.
        QSignalSpy clicks(button, SIGNAL(clicked()));
        // Described before the press, because the press may destroy the button and the failure
        // message is built afterwards.
        const QString what = describe(button);
        // Key_Enter is the key on the number pad and carries the keypad modifier; Key_Return is
        // the main one. Return and Enter bring "\r" as text, Space brings a blank.
        QKeyEvent press(QEvent::KeyPress, key, key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier,
                        key == Qt::Key_Space ? QStringLiteral(" ") : QStringLiteral("\r"));
        QCoreApplication::sendEvent(window, &press);
        // A button may act on the press or on the release, so both are sent. Whichever half acts,
        // the spy must count exactly one click; two would mean that both did.
        QKeyEvent release(QEvent::KeyRelease, key, press.modifiers(), press.text());
        QCoreApplication::sendEvent(window, &release);
        EXPECT_EQ(clicks.count(), 1) << what.toStdString();
        ++pressed;
        // Gives the click time to take effect, such as starting a push, before the next round
        // looks at page and depth.
        pump(30ms);
      }
    }
  }
  EXPECT_GT(pressed, 20);
  // The language object is reached through instance() and not through the shell, so the choice is
  // put back by hand for tests that run later in this process.
  Language::instance()->choose("system");  // the language rows were pressed too
}

// Escape pressed while a pushed page still slides in goes back once it has arrived.
TEST(Navigation, EscapeDuringAPushGoesBack) {
  HomeShell shell;
  QQmlApplicationEngine engine;
  shell.root->build(engine);
  QQuickWindow* window = shell.root->window();
  ASSERT_TRUE(window);
  window->show();
  window->requestActivate();
  // The shortcut belongs to the window with the focus.
  for (int i = 0; i < 200 && QGuiApplication::focusWindow() != window; ++i) pump(5ms);
  ASSERT_EQ(QGuiApplication::focusWindow(), window);
  QObject* stack = shell.find("navStack");
  ASSERT_TRUE(stack);
  ASSERT_TRUE(shell.waitForPage(stack, "home", 1));
  HomeShell::click(shell.find("settingsButton"));
  // Proves that the slide is still running when Escape is sent. No events are processed between
  // this check and the key press, so the test cannot turn into an ordinary back from a settled
  // page.
  ASSERT_TRUE(stack->property("busy").toBool());
  QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QCoreApplication::sendEvent(window, &press);
  QKeyEvent release(QEvent::KeyRelease, Qt::Key_Escape, Qt::NoModifier);
  QCoreApplication::sendEvent(window, &release);
  // Waits for depth 1 and an idle stack together. Running out of polls does not fail by itself;
  // the expectations below then report where the stack stands.
  for (int i = 0; i < 400 && (stack->property("depth").toInt() != 1 || stack->property("busy").toBool()); ++i) pump(5ms);
  EXPECT_EQ(stack->property("depth").toInt(), 1);
  EXPECT_EQ(stack->property("currentPage").toString(), "home");
}

// Checks which signal the model sends for which change: a new catalog resets it, while a latency
// report touches one row and leaves the others alone. No QML is loaded; the signals are read
// straight from the model.
TEST(ServerListModel, LatencyReportAndSelectionChangeRowsInPlace) {
  HomeShell shell;
  VpnState* state = shell.root->state();
  QAbstractItemModel* model = state->serverModel();
  ASSERT_TRUE(model);
  EXPECT_EQ(state->property("serverModel").value<QObject*>(), model);
  ASSERT_GE(model->rowCount(), 1);
  const QHash<int, QByteArray> roles = model->roleNames();
  // QHash::key() returns 0 for a name that is not there, so the loop below checks the names
  // separately and reports the missing one.
  const int idRole = roles.key("id"), latencyRole = roles.key("latency"), selectedRole = roles.key("selected");
  for (const char* name : {"id", "name", "flag", "country", "latency", "selected"}) EXPECT_TRUE(roles.values().contains(name)) << name;
  // Pins the id role to 257, the first number after Qt::UserRole (256).
  EXPECT_EQ(idRole, Qt::UserRole + 1);

  // A catalog of three, as a refreshed subscription brings it: one reset.
  QSignalSpy resets(model, &QAbstractItemModel::modelReset);
  QSignalSpy changes(model, &QAbstractItemModel::dataChanged);
  // The first server of the new catalog takes over the id selected now, so the selection survives
  // the reset and row 0 is expected to report itself as selected.
  const QString selected = state->selectedServerId();
  VpnStateTestAccess::setServers(*state, {Server{selected, "Amsterdam", "🇳🇱", "Netherlands"}, Server{"de-frankfurt", "Frankfurt", "🇩🇪", "Germany"},
                             Server{"fi-helsinki", "Helsinki", "🇫🇮", "Finland"}});
  EXPECT_EQ(resets.count(), 1);
  EXPECT_EQ(changes.count(), 0);
  ASSERT_EQ(model->rowCount(), 3);
  EXPECT_EQ(model->index(0, 0).data(selectedRole).toBool(), true);
  EXPECT_FALSE(model->index(1, 0).data(latencyRole).isValid());  // unknown

  // A latency report for one server: one dataChanged for that row, no reset.
  resets.clear();
  // The report comes from the backend and passes through the state to the model, keyed by server
  // id. "de-frankfurt" is the second server, hence row 1 below.
  emit shell.backend->latencyUpdate(QVariantMap{{"de-frankfurt", 42}});
  EXPECT_EQ(resets.count(), 0);
  ASSERT_EQ(changes.count(), 1);
  // takeFirst() also empties the spy, which is why the repeated report further down can be checked
  // against a count of 0. The arguments are top-left index, bottom-right index and changed roles.
  auto args = changes.takeFirst();
  EXPECT_EQ(args[0].toModelIndex().row(), 1);
  EXPECT_EQ(args[1].toModelIndex().row(), 1);
  // The signal has to name the latency role and leave out the selected role, so views refresh no
  // more than what changed.
  EXPECT_TRUE(args[2].value<QList<int>>().contains(latencyRole));
  EXPECT_FALSE(args[2].value<QList<int>>().contains(selectedRole));
  EXPECT_EQ(model->index(1, 0).data(latencyRole).toInt(), 42);
  EXPECT_EQ(state->latencies().at("de-frankfurt"), 42);  // the public map follows too

  // The same report again changes nothing.
  emit shell.backend->latencyUpdate(QVariantMap{{"de-frankfurt", 42}});
  EXPECT_EQ(changes.count(), 0);
  EXPECT_EQ(resets.count(), 0);
}

TEST(SpinnerRoute, AFailedStartShowsItsErrorAndRetries) {
  // A read-only profile: every preference write fails. (The file is a folder; root ignores modes.)
  StateWorld w;
  w.timing = VpnStateTiming{};
  const QString file = w.dir.filePath("prefs-in-the-way.ini");
  // Creates the inner folder and, with it, a folder at the path of the preferences file. Because
  // that folder is not empty, a rename cannot replace it with a file either.
  ASSERT_TRUE(QDir().mkpath(file + "/in-the-way"));
  // The store is swapped before w.factory() is called on the next line, so the app state is built
  // with the failing one.
  w.prefs = std::make_shared<Preferences>(file);
  KivVpnAppState root(w.factory());
  auto waitUntil = [](const std::function<bool()>& done) {
    // Allows five seconds, then asks done() once more, so a condition that comes true during the
    // last sleep still counts.
    QDeadlineTimer deadline(5000);
    while (!done() && !deadline.hasExpired()) kiv::waitBlocking(kiv::sleep(5ms));
    return done();
  };
  // The item with this objectName anywhere in the window's visual tree (the routed screen is a
  // visual child of the loader).
  std::function<QQuickItem*(QQuickItem*, const QString&)> search = [&search](QQuickItem* item, const QString& name) {
    if (item->objectName() == name) return item;
    for (QQuickItem* child : item->childItems())
      if (QQuickItem* found = search(child, name)) return found;
    // The cast gives this return the same type as the others; a bare nullptr would have a type of
    // its own and the lambda's return type could not be deduced.
    return static_cast<QQuickItem*>(nullptr);
  };
  // Looks the window up on each call and returns null as long as there is none, so it can be
  // polled from waitUntil.
  auto find = [&](const char* name) -> QObject* {
    QQuickWindow* w = root.window();
    return w ? search(w->contentItem(), QString::fromLatin1(name)) : nullptr;
  };
  root.initState();
  QQmlApplicationEngine engine;
  root.build(engine);
  ASSERT_FALSE(engine.rootObjects().isEmpty());
  VpnState* s = root.state();

  QObject* label = nullptr;
  // The label may exist before it is shown, so both are awaited. The message after the wait tells
  // a missing label from a hidden one.
  ASSERT_TRUE(waitUntil([&] {
    label = find("spinnerErrorLabel");
    return label && label->property("visible").toBool();
  })) << "label " << (label ? "found" : "missing") << ", error: " << s->errorMessageText().toStdString();
  EXPECT_FALSE(s->initialized());
  // As the start did not complete, the router has to stay on the spinner, which is where the error
  // and the retry button are.
  EXPECT_EQ(find("routeLoader")->property("route").toString(), "spinner");
  EXPECT_TRUE(label->property("text").toString().contains("Cannot write preferences")) << label->property("text").toString().toStdString();
  QObject* retry = find("spinnerRetryButton");
  ASSERT_TRUE(retry && retry->property("visible").toBool());

  // The profile becomes writable again; the retry starts over and the router moves on.
  ASSERT_TRUE(QDir(file).removeRecursively());
  ASSERT_TRUE(QMetaObject::invokeMethod(retry, "clicked"));
  ASSERT_TRUE(waitUntil([s] { return s->initialized(); })) << s->errorMessageText().toStdString();
  EXPECT_FALSE(s->hasError());
  // This world was never enrolled, so a successful start leads to activation and not to home. The
  // loader is looked up anew in each poll.
  EXPECT_TRUE(waitUntil([&] { return find("routeLoader")->property("route").toString() == "activation"; }));
  root.dispose();
}

#if KIV_AUTOMATION
// The layout check passes on the home screen with a 40-character server name and fails, naming the
// label, on a copy of the screen whose texts lost their elide.
TEST(LayoutCheck, PassesOnHomeWithALongNameAndFailsOnABrokenCopy) {
  HomeShell shell;
  QQmlApplicationEngine engine;
  shell.root->build(engine);
  QObject* stack = shell.find("navStack");
  ASSERT_TRUE(stack);
  ASSERT_TRUE(shell.waitForPage(stack, "home", 1));
  VpnState* state = shell.root->state();
  const QString longName = QStringLiteral("Amsterdam Schiphol Business Gateway N007");  // 40 characters
  VpnStateTestAccess::setServers(*state, {Server{state->selectedServerId(), longName, "🇳🇱", "Netherlands"}});
  InAppAutomationController driver(state, [&] { return shell.root->window(); });
  // Turns the outcome into text: empty when the layout passes, otherwise the error message. A
  // failed step arrives as an exception out of waitBlocking().
  const auto check = [&]() -> std::string {
    try {
      waitBlocking(driver.runStep(Json{{"op", "check_layout"}}));
      return {};
    } catch (...) {
      // The error text is taken from the exception being handled, so this call belongs inside the
      // catch block.
      return currentErrorText().toStdString();
    }
  };
  for (int width : {420, 1000}) {
    shell.root->window()->setWidth(width);
    EXPECT_EQ(check(), "") << "at " << width << " px";
  }
  // The loop ended at 1000 pixels. Back at 420 the 40-character name has too little room, which
  // the broken copy needs in order to fail.
  shell.root->window()->setWidth(420);

  QFile original(QStringLiteral(KIV_CLIENT_DIR "/screens/home_screen.qml"));
  ASSERT_TRUE(original.open(QIODevice::ReadOnly));
  QString copy = QString::fromUtf8(original.readAll());
  // replace() does nothing when the text is not found. Without this check, a reworded QML file
  // would give an unbroken copy and a misleading failure further down.
  ASSERT_TRUE(copy.contains("elide: Text.ElideRight"));
  copy.replace("elide: Text.ElideRight", "");
  QFile broken(shell.dir.filePath("broken_home.qml"));
  ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
  broken.write(copy.toUtf8());
  // Closing writes the buffered text to disk before the engine reads the file.
  broken.close();
  QQmlExpression push(qmlContext(stack), stack,
                      QStringLiteral("push(\"%1\")").arg(QUrl::fromLocalFile(broken.fileName()).toString()));
  push.evaluate();
  ASSERT_FALSE(push.hasError()) << push.error().toString().toStdString();
  // The copy reports itself as "home" too, so depth 2 is what tells it from the original below it.
  ASSERT_TRUE(shell.waitForPage(stack, "home", 2));
  const std::string failure = check();
  // The label is looked up for the failure message alone, which prints -1 for the sizes if it is
  // missing.
  auto* topPage = qobject_cast<QQuickItem*>(stack->property("currentItem").value<QObject*>());
  QObject* label = topPage ? topPage->findChild<QObject*>("locationName") : nullptr;
  EXPECT_NE(failure.find("locationName in locationBar"), std::string::npos)
      << failure << " width " << (label ? label->property("width").toDouble() : -1) << " content "
      << (label ? label->property("contentWidth").toDouble() : -1) << " text "
      << (label ? label->property("text").toString().toStdString() : "");
}
#endif  // KIV_AUTOMATION
