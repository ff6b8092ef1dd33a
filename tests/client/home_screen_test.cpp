// The home screen's button and location bar in the real QML, offscreen.
#include "screen_shell.h"

using namespace kiv;
using namespace kiv::test;

TEST(HomeScreenQml, ButtonAndLocationBarFollowTheState) {
  ScreenShell shell;
  shell.show();
  QObject* button = shell.find("connectButton");
  QObject* bar = shell.find("locationBar");
  ASSERT_TRUE(button && bar);
  EXPECT_EQ(button->property("label").toString(), "Connect");
  EXPECT_FALSE(button->property("connected").toBool());
  // Set before the report, so that a later status read agrees with it and does not undo the
  // connected state.
  shell.backend->engineStatus = "Started";  // what a reconciliation reads back
  shell.engineReports("Started", 2);
  EXPECT_EQ(button->property("label").toString(), "Connected");
  EXPECT_TRUE(button->property("connected").toBool());
  shell.engineReports("Disconnecting", 3);
  EXPECT_TRUE(shell.waitUntil([&] { return button->property("disconnecting").toBool(); }));
  EXPECT_EQ(button->property("label").toString(), "Disconnecting...");
  // While disconnecting the button is disabled, so a press cannot start another action halfway
  // through.
  EXPECT_FALSE(button->property("enabled").toBool());

  const auto texts = [&] {
    QStringList out;
    // A std::function, because the lambda has to call itself by name. It follows childItems(), the
    // visual tree, which also reaches items whose QObject parent lies elsewhere.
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
  // The code comes from the emoji, whose two regional indicator symbols stand for N and L.
  EXPECT_EQ(flag->property("code").toString(), "nl");
  QObject* picture = flag->findChild<QObject*>("flagPicture");
  ASSERT_TRUE(picture);
  // Finding the picture item is not enough: it must also become visible, which may take some
  // events.
  EXPECT_TRUE(shell.waitUntil([&] { return picture->property("visible").toBool(); }));
}
