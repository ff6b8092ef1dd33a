// The automation driver presses and types as a user does, in a small real window (offscreen):
// what a user cannot reach fails the step with the reason.
#include <QDir>
#include <QFile>
#include <QQmlApplicationEngine>
#include <QTemporaryDir>
#include <QQuickItem>
#include <QQuickWindow>
#include <gtest/gtest.h>

#include "automation/in_app_automation_controller.h"
#include "automation_build.h"
#include "core/errors.h"
#include "state/vpn_state.h"  // completes the harness's QPointer<VpnState>

#if KIV_AUTOMATION
using namespace kiv;

namespace {

const char* kWindow = R"(
import QtQuick
import QtQuick.Controls
ApplicationWindow {
    width: 300; height: 400; visible: true
    property int shownClicks: 0
    property int pageClicks: 0
    property bool entered: false
    Column {
        Button { objectName: "shown"; text: "Shown"; onClicked: shownClicks++ }
        Button { objectName: "hiddenButton"; text: "H"; visible: false }
        Button { objectName: "disabledButton"; text: "D"; enabled: false }
        Button {
            objectName: "coveredButton"; text: "C"
            // A press on it lands on the item drawn over it.
            Rectangle { anchors.fill: parent; z: 1; MouseArea { anchors.fill: parent } }
        }
        Item {
            width: 100; height: 40; clip: true
            Button { objectName: "clippedButton"; x: 150; text: "X" }
        }
        TextField { objectName: "field"; width: 200; Keys.onReturnPressed: entered = true }
        Button { objectName: "second"; text: "Second" }
        StackView {
            objectName: "stack"; width: 300; height: 120
            initialItem: Item {
                Button { objectName: "pageButton"; text: "Bottom" }
                Button { objectName: "bottomOnly"; y: 50; text: "Only below" }
            }
            Component.onCompleted: push(top, StackView.Immediate)
            Component { id: top; Item { Button { objectName: "pageButton"; text: "Top"; onClicked: pageClicks++ } } }
        }
    }
    Button { objectName: "offscreenButton"; x: 500; text: "Far" }
    property int scrolledClicks: 0
    Flickable {
        y: 330; width: 300; height: 60; clip: true
        contentHeight: 1000
        Button { objectName: "belowTheFold"; y: 900; text: "Below"; onClicked: scrolledClicks++ }
    }
}
)";

struct DriverWindow {
  DriverWindow() {
    engine.loadData(kWindow);
    window = qobject_cast<QQuickWindow*>(engine.rootObjects().value(0));
    driver = std::make_unique<InAppAutomationController>(nullptr, [this] { return window; });
  }
  // The step's failure text, or "" when it passed.
  std::string run(const Json& step) {
    try {
      waitBlocking(driver->runStep(step));
      return {};
    } catch (...) {
      return currentErrorText().toStdString();
    }
  }
  QQmlApplicationEngine engine;
  QQuickWindow* window = nullptr;
  std::unique_ptr<InAppAutomationController> driver;
};

Json click(const char* name) { return Json{{"op", "click"}, {"object", name}, {"timeout_ms", 300}}; }

}  // namespace

TEST(AutomationDriver, ClickPressesOnlyWhatAUserCanReach) {
  DriverWindow w;
  ASSERT_NE(w.window, nullptr);
  EXPECT_EQ(w.run(click("shown")), "");
  EXPECT_EQ(w.window->property("shownClicks").toInt(), 1);
  // Names resolve within the top page first: the covered page's button of the same name stays untouched.
  EXPECT_EQ(w.run(click("pageButton")), "");
  EXPECT_EQ(w.window->property("pageClicks").toInt(), 1);
  // A control further down a scrolling view is scrolled to, as a user would.
  EXPECT_EQ(w.run(click("belowTheFold")), "");
  EXPECT_EQ(w.window->property("scrolledClicks").toInt(), 1);

  const std::pair<const char*, const char*> refused[] = {
      {"hiddenButton", "is hidden"},
      {"disabledButton", "is disabled"},
      {"offscreenButton", "lies outside the window"},
      {"clippedButton", "is clipped off"},
      {"coveredButton", "another item covers it"},
      {"bottomOnly", "is hidden"},  // the stack hides what it covers
      {"noSuchButton", "does not exist"},
  };
  for (const auto& [name, reason] : refused) {
    const std::string failure = w.run(click(name));
    EXPECT_NE(failure.find(name), std::string::npos) << failure;
    EXPECT_NE(failure.find(reason), std::string::npos) << name << ": " << failure;
  }
}

TEST(AutomationDriver, TypeAndKeysGoThroughTheFocusedItem) {
  DriverWindow w;
  ASSERT_NE(w.window, nullptr);
  EXPECT_EQ(w.run({{"op", "type"}, {"object", "field"}, {"text", "first"}}), "");
  // Typing again replaces the text, as select-all and typing would.
  EXPECT_EQ(w.run({{"op", "type"}, {"object", "field"}, {"text", "ab-12 X"}}), "");
  EXPECT_EQ(w.window->findChild<QObject*>("field")->property("text").toString(), "ab-12 X");
  EXPECT_EQ(w.run({{"op", "key"}, {"key", "Return"}}), "");
  EXPECT_TRUE(w.window->property("entered").toBool());
  // Tab moves the focus on to the next control.
  EXPECT_EQ(w.run({{"op", "key"}, {"key", "Tab"}}), "");
  ASSERT_NE(w.window->activeFocusItem(), nullptr);
  EXPECT_EQ(w.window->activeFocusItem()->objectName(), "second");
  EXPECT_NE(w.run({{"op", "key"}, {"key", "NoSuchKey"}}).find("unknown key"), std::string::npos);
}

TEST(AutomationDriver, WaitsForAbsenceAndEmptyText) {
  DriverWindow w;
  ASSERT_NE(w.window, nullptr);
  EXPECT_EQ(w.run({{"op", "wait"}, {"object", "hiddenButton"}, {"exists", false}, {"timeout_ms", 300}}), "");
  EXPECT_EQ(w.run({{"op", "wait"}, {"object", "gone"}, {"exists", false}, {"timeout_ms", 300}}), "");
  EXPECT_NE(w.run({{"op", "wait"}, {"object", "shown"}, {"exists", false}, {"timeout_ms", 200}}).find("never went away"),
            std::string::npos);
  EXPECT_EQ(w.run({{"op", "wait"}, {"object", "field"}, {"property", "text"}, {"equals", ""}, {"timeout_ms", 300}}),
            "");
  // The old form still works: exists: true waits for the control.
  EXPECT_EQ(w.run({{"op", "wait"}, {"object", "shown"}, {"exists", true}, {"timeout_ms", 300}}), "");
}

// Screenshots and clipboard files go only under the scenario's output folder, also through links.
TEST(AutomationDriver, FilesStayInTheOutputFolder) {
  DriverWindow w;
  ASSERT_NE(w.window, nullptr);
  QTemporaryDir dir;
  const QString out = dir.filePath("out");
  QDir().mkpath(out);
  QDir().mkpath(dir.filePath("elsewhere"));
  ASSERT_TRUE(QFile::link(dir.filePath("elsewhere"), out + "/link"));
  w.driver->setOutputDir(out);
  const auto shot = [](const QString& path) {
    return Json{{"op", "screenshot"}, {"path", path.toStdString()}, {"settle_ms", 0}};
  };
  EXPECT_EQ(w.run(shot("shots/a.png")), "");
  EXPECT_TRUE(QFile::exists(out + "/shots/a.png"));
  EXPECT_EQ(w.run(shot(out + "/b.png")), "");
  EXPECT_EQ(w.run({{"op", "clipboard"}, {"path", "report.txt"}}), "");
  EXPECT_TRUE(QFile::exists(out + "/report.txt"));
  for (const QString& bad : {dir.filePath("c.png"), QString("../c.png"), QString("link/c.png"), out + "x/c.png",
                             QString("/etc/kiv.png")}) {
    EXPECT_NE(w.run(shot(bad)).find("outside the output folder"), std::string::npos) << bad.toStdString();
    EXPECT_NE(w.run({{"op", "clipboard"}, {"path", bad.toStdString()}}).find("outside the output folder"),
              std::string::npos);
  }
  EXPECT_TRUE(QDir(dir.filePath("elsewhere")).isEmpty());
}

// Texts from outside (server names, domains) draw as plain text: markup stays visible as
// characters and a link in it is not a link.
TEST(PlainText, ServerNamesAndDomainsAreNotMarkup) {
  QQmlApplicationEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  engine.loadData(R"(
import QtQuick
import Kiv
Window {
    width: 420; height: 300; visible: true
    Column {
        width: parent.width
        ServerTile { name: "<a href='https://evil.test/'>Amsterdam</a>"; country: "<a href='x'>NL</a>" }
        Flow { width: parent.width; DomainChip { domain: "<a href='https://evil.test/'>ru</a>" } }
    }
    Item {
        y: 200; width: parent.width; height: 100
        MessageBar { text: "<a href='https://evil.test/'>Using cached config</a>"; visible: true }
    }
}
)");
  auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().value(0));
  ASSERT_NE(window, nullptr);
  int checked = 0;
  for (QQuickItem* text : window->findChildren<QQuickItem*>()) {
    if (!text->inherits("QQuickText") || !text->property("text").toString().contains("<a")) continue;
    ++checked;
    QString link;
    QMetaObject::invokeMethod(text, "linkAt", Q_RETURN_ARG(QString, link), Q_ARG(qreal, 20.0),
                              Q_ARG(qreal, text->height() / 2));
    EXPECT_EQ(link, "") << text->property("text").toString().toStdString();
    EXPECT_GT(text->property("implicitWidth").toReal(), 0);
  }
  EXPECT_GE(checked, 4);
}
#endif  // KIV_AUTOMATION
