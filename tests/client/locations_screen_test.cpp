// The locations screen in the real QML, offscreen: one tile per server with its latency, the
// latency action decided when the screen opens, and a tap that chooses and closes.
// With KIV_SCREENSHOT_DIR set, the screen with latencies of every quality is saved there.
#include <QColor>
#include <QDir>
#include <QImage>
#include <QMetaObject>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <tuple>

#include "app.h"
#include "support/shell_world.h"

using namespace kiv;
using namespace kiv::test;

namespace {

const QString kAccount = QStringLiteral("https://panel.kiv.test:9443/subs/abcdefgh12345678/config.json");

class GroupTestBackend : public FakeBackend {
 public:
  QCoro::Task<std::optional<QVariantMap>> urlTestGroup(QString tag) override {
    calls << QStringLiteral("urlTestGroup ") + tag;
    co_return std::optional<QVariantMap>(group);
  }
  QCoro::Task<bool> selectOutbound(QString selector, QString id) override {
    calls << QStringLiteral("selectOutbound ") + selector + QLatin1Char(' ') + id;
    co_return true;
  }
  std::optional<QVariantMap> group;
};

// An enrolled account with four servers in its stored catalog, Frankfurt chosen, and the real QML.
struct LocationsShell : ShellWorld {
  LocationsShell() : ShellWorld(std::make_shared<GroupTestBackend>()) {
    enroll(kAccount);
    prefs->setString("selected_server", "de-frankfurt");
    // The account's stored catalog: four servers.
    Json servers = Json::array();
    for (const auto& [id, name, flag, country] :
         {std::tuple{"nl-amsterdam", "Amsterdam", "🇳🇱", "Netherlands"}, std::tuple{"de-frankfurt", "Frankfurt", "🇩🇪", "Germany"},
          std::tuple{"us-newyork", "New York", "🇺🇸", "United States"}, std::tuple{"sg-1", "Singapore", "🇸🇬", "Singapore"}})
      servers.push_back(Json{{"id", id}, {"name", name}, {"flag", flag}, {"country", country}});
    prefs->setString(VpnState::serverCatalogKey(kAccount), dumpJsonText(Json{{"selector_tag", "select"}, {"servers", servers}}));
    startShell();
    root->build(engine);
  }
  VpnState& state() { return *root->state(); }
  bool waitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 400 && !done(); ++i) waitBlocking(sleep(5ms));
    return done();
  }
  QObject* stack() {
    if (!stack_) stack_ = find("navStack");
    return stack_;
  }
  QPointer<QObject> stack_;
  bool atPage(const char* page, int depth) {
    return waitFor([&] {
      QObject* s = stack();
      return s && s->property("currentPage").toString() == QLatin1String(page) && s->property("depth").toInt() == depth &&
             !s->property("busy").toBool();
    });
  }
  void openLocations() {
    ASSERT_TRUE(stack()) << "route " << find("routeLoader")->property("route").toString().toStdString();
    ASSERT_TRUE(atPage("home", 1));
    ASSERT_TRUE(QMetaObject::invokeMethod(find("locationBar"), "clicked"));
    ASSERT_TRUE(atPage("locations", 2));
  }
  // Looks inside the current page only: a popped page may linger while it is destroyed.
  QObject* onPage(const QString& name) {
    auto* page = stack()->property("currentItem").value<QObject*>();
    return page ? search(page, name) : nullptr;
  }
  // List delegates have a visual parent but no object parent: walk both trees.
  static QObject* search(QObject* from, const QString& name) {
    if (from->objectName() == name) return from;
    for (QObject* child : from->children())
      if (QObject* o = search(child, name)) return o;
    if (auto* item = qobject_cast<QQuickItem*>(from))
      for (QQuickItem* child : item->childItems())
        if (child->parent() != from)
          if (QObject* o = search(child, name)) return o;
    return nullptr;
  }
  void setConnected(bool on) {
    backend->engineStatus = on ? "Started" : "Stopped";  // what status refreshes read
    emit backend->statusChanged(on ? QVariantMap{{"status", "Started"}, {"statusCode", 2}}
                                   : QVariantMap{{"status", "Stopped"}, {"statusCode", 0}});
    waitBlocking(sleep(20ms));
  }

  // The world's engine side, as the group-testing kind it was made with.
  std::shared_ptr<GroupTestBackend> backend = std::static_pointer_cast<GroupTestBackend>(ShellWorld::backend);
  QQmlApplicationEngine engine;
};

}  // namespace

TEST(LocationsScreen, TilesLatenciesActionAndChoice) {
  LocationsShell shell;
  shell.setConnected(true);
  shell.openLocations();

  // One tile per server; the check on the selected one; no latency text yet.
  for (const char* id : {"nl-amsterdam", "de-frankfurt", "us-newyork", "sg-1"}) {
    QObject* tile = shell.onPage(QStringLiteral("serverTile_") + id);
    ASSERT_TRUE(tile) << id;
    EXPECT_EQ(tile->property("selected").toBool(), QString(id) == "de-frankfurt") << id;
    EXPECT_EQ(tile->property("latencyText").toString(), "") << id;
  }
  EXPECT_EQ(shell.onPage("serverTile_us-newyork")->property("country").toString(), "United States");

  // Opened over a settled Reality connection: the action is there; one group test for all.
  QObject* action = shell.onPage("testLatencyAction");
  ASSERT_TRUE(action);
  ASSERT_TRUE(action->property("visible").toBool());
  shell.backend->group = QVariantMap{{"nl-amsterdam", qint64(42)}, {"de-frankfurt", qint64(180)}, {"us-newyork", qint64(420)}};
  ASSERT_TRUE(QMetaObject::invokeMethod(action, "clicked"));
  ASSERT_TRUE(shell.waitFor([&] { return shell.state().latencies().size() == 4; }));
  EXPECT_EQ(shell.backend->calls.filter("urlTestGroup"), QStringList{"urlTestGroup select"});
  const std::map<QString, QString> shown{
      {"nl-amsterdam", "42ms"}, {"de-frankfurt", "180ms"}, {"us-newyork", "420ms"}, {"sg-1", "timeout"}};
  for (const auto& row : shown) {
    QObject* tile = shell.onPage(QStringLiteral("serverTile_") + row.first);
    const QString text = row.second;
    ASSERT_TRUE(shell.waitFor([&] { return tile->property("latencyText").toString() == text; })) << row.first.toStdString();
  }
  EXPECT_EQ(shell.onPage("serverTile_nl-amsterdam")->property("latencyColor").value<QColor>(), QColor("#3FB950"));
  EXPECT_EQ(shell.onPage("serverTile_de-frankfurt")->property("latencyColor").value<QColor>(), QColor("#F0883E"));
  EXPECT_EQ(shell.onPage("serverTile_sg-1")->property("latencyColor").value<QColor>(), QColor("#F85149"));

  if (const QByteArray out = qgetenv("KIV_SCREENSHOT_DIR"); !out.isEmpty()) {
    waitBlocking(sleep(300ms));
    QDir().mkpath(QString::fromLocal8Bit(out));
    const QImage shot = shell.root->window()->grabWindow();
    ASSERT_FALSE(shot.isNull());
    ASSERT_TRUE(shot.save(QString::fromLocal8Bit(out) + "/locations_screen.png"));
  }

  // The action stays while the screen is open, whatever the status does.
  shell.setConnected(false);
  EXPECT_TRUE(shell.onPage("testLatencyAction")->property("visible").toBool());

  // A tap chooses the server (disconnected: no engine call) and closes the screen.
  ASSERT_TRUE(QMetaObject::invokeMethod(shell.onPage("serverTile_us-newyork"), "clicked"));
  ASSERT_TRUE(shell.atPage("home", 1));
  ASSERT_TRUE(shell.waitFor([&] { return shell.state().selectedServerId() == "us-newyork"; }));
  EXPECT_TRUE(shell.backend->calls.filter("selectOutbound").isEmpty());

  // Opened while disconnected: no action.
  shell.openLocations();
  EXPECT_FALSE(shell.onPage("testLatencyAction")->property("visible").toBool());
  EXPECT_TRUE(shell.onPage("serverTile_us-newyork")->property("selected").toBool());
}
