// Catalog benchmark with 1,000 servers (not a test; run on demand):
//
//   <build>/bin/kiv_catalog_bench [servers]
//
// 1. The list model under a real list view of server tiles: applying a full latency report in
//    place against rebuilding the whole list (a model reset) with the same report.
// 2. The engine side of the latency test, against the sing-box stand-in with a selector of all
//    servers: one testAllLatencies (one group test) against the per-server form, in which every
//    server's test runs the group test of the whole selector. Delay requests and probed
//    outbounds are counted at the stand-in.
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>
#include <algorithm>
#include <cstdio>

#include "support/fakes.h"
#include "core/paths.h"
#include "models/server_list_model.h"
#include "engines/windows_singbox_backend.h"
#include "state/vpn_state.h"

Q_IMPORT_QML_PLUGIN(KivQmlPlugin)

namespace kiv {
class CatalogTestAccess {
 public:
  static QCoro::Task<void> update(VpnState& s, Json doc) { co_await s._updateServersFromConfig(doc, QStringLiteral("subscription")); }
};
}  // namespace kiv

using namespace kiv;

namespace {

int freePort() {
  QTcpServer s;
  s.listen(QHostAddress::LocalHost, 0);
  return s.serverPort();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

QList<Server> catalog(int n) {
  static const char* prefixes[] = {"nl", "de", "us", "jp", "sg", "fr", "gb", "il"};
  QList<Server> out;
  for (int i = 0; i < n; ++i) {
    const QString id = QStringLiteral("%1-city-%2").arg(QLatin1String(prefixes[i % 8])).arg(i);
    out << Server{id, QStringLiteral("City %1").arg(i), QStringLiteral("🏳"), QStringLiteral("Country")};
  }
  return out;
}

std::map<QString, int> report(const QList<Server>& servers, int round) {
  std::map<QString, int> out;
  for (int i = 0; i < servers.size(); ++i) out[servers[i].id] = (i * 37 + round * 11) % 400 - (i % 50 == 0 ? 500 : 0);
  return out;
}

void modelBench(int n) {
  QQmlEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));  // where the static plugin puts the module
  ServerListModel model(nullptr);
  const QList<Server> servers = catalog(n);
  model.sync(servers, servers.first().id, {});
  QQmlComponent component(&engine);
  component.setData(R"(
import QtQuick
import Kiv
Window {
    width: 420; height: 760; visible: true
    property alias model: list.model
    ListView {
        id: list
        objectName: "list"
        anchors.fill: parent
        delegate: ServerTile {
            required property var model
            serverId: model.id; name: model.name; flag: model.flag; country: model.country
            selected: model.selected; latencyText: model.latencyText; latencyColor: model.latencyColor
        }
    }
}
)",
                    QUrl(QStringLiteral("qrc:/bench.qml")));
  QObject* window = component.create();
  if (!window) {
    std::fprintf(stderr, "list view failed: %s\n", qPrintable(component.errorString()));
    return;
  }
  window->setProperty("model", QVariant::fromValue(static_cast<QObject*>(&model)));
  QCoreApplication::processEvents();

  auto* list = window->findChild<QQuickItem*>(QStringLiteral("list"));
  if (!list) {
    std::fprintf(stderr, "list view not found\n");
    delete window;
    return;
  }
  // The model and view work: the change signalled, delegates updated or created and the list laid
  // out (polish). The frame that follows draws the same visible tiles in both forms.
  const int rounds = 40;
  std::vector<double> inPlace, rebuilt;
  QList<Server> shown = servers;
  const auto apply = [&](const std::map<QString, int>& latencies, std::vector<double>& work) {
    QElapsedTimer t;
    t.start();
    model.sync(shown, servers.first().id, latencies);
    list->ensurePolished();
    work.push_back(t.nsecsElapsed() / 1e6);
    QCoreApplication::processEvents();
  };
  for (int r = 0; r < rounds; ++r) {
    // A new report for the catalog the list shows: rows change in place.
    apply(report(servers, 2 * r), inPlace);
    // The next report with a list built anew: a catalog that differs (one name) resets the model.
    shown[0].name = QStringLiteral("City 0 (%1)").arg(r);
    apply(report(servers, 2 * r + 1), rebuilt);
  }
  const double a = median(inPlace), b = median(rebuilt);
  std::printf("list model, %d servers, list view of server tiles, median of %d:\n", n, rounds);
  std::printf("  apply a full latency report in place: %8.3f ms\n", a);
  std::printf("  rebuild the whole list (model reset): %8.3f ms\n", b);
  std::printf("  ratio in place / rebuild:             %8.3f (goal at most 0.2)\n", b > 0 ? a / b : 0.0);
  delete window;
}

QByteArray singboxConfig(const QList<Server>& servers, int port, const QString& secret) {
  Json outbounds = Json::array();
  Json members = Json::array();
  for (int i = 0; i < servers.size(); ++i) {
    members.push_back(servers[i].id);
    outbounds.push_back(Json{{"type", "vless"},
                             {"tag", servers[i].id},
                             {"server", "203.0.113.7"},
                             {"server_port", 443},
                             {"uuid", "11111111-2222-3333-4444-555555555555"}});
  }
  outbounds.push_back(Json{{"type", "direct"}, {"tag", "direct"}});
  outbounds.push_back(Json{{"type", "selector"}, {"tag", "select"}, {"outbounds", members}});
  const Json config{{"log", {{"level", "warn"}}},
                    {"outbounds", outbounds},
                    {"route", {{"final", "select"}}},
                    {"experimental",
                     {{"clash_api", {{"external_controller", "127.0.0.1:" + std::to_string(port)}, {"secret", toStd(secret)}}}}}};
  return QByteArray::fromStdString(config.dump());
}

Json stats(int port, const QString& secret) {
  QNetworkAccessManager nam;
  nam.setProxy(QNetworkProxy::NoProxy);
  QNetworkRequest req(QUrl(QStringLiteral("http://127.0.0.1:%1/kiv-standin/stats").arg(port)));
  req.setRawHeader("Authorization", "Bearer " + secret.toLatin1());
  QNetworkReply* reply = nam.get(req);
  while (!reply->isFinished()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  const auto doc = parseJson(QString::fromUtf8(reply->readAll()));
  delete reply;
  return doc ? *doc : Json::object();
}

int engineBench(int n) {
  QTemporaryDir dir;
  paths::setProfileRoot(dir.filePath(QStringLiteral("profile")));
  installTelemetry(std::make_shared<NullTelemetry>());
  const int port = freePort();
  WindowsSingboxBackendSettings settings;
  settings.runtimeDirectory = dir.filePath(QStringLiteral("runtime"));
  settings.applicationDirectory = QStringLiteral(KIV_BUILD_BIN);
  settings.clashPort = static_cast<quint16>(port);
  auto backend = std::make_shared<WindowsSingboxBackend>(settings);
  const QList<Server> servers = catalog(n);

  const QString configPath = dir.filePath(QStringLiteral("sing-box.json"));
  QFile f(configPath);
  f.open(QIODevice::WriteOnly);
  f.write(singboxConfig(servers, port, backend->clashSecret()));
  f.close();
  QProcess engine;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("KIV_STANDIN_DELAY"), QStringLiteral("1"));  // 1 ms per probe: count, not wait
  env.insert(QStringLiteral("KIV_GUARD_ROOT"), dir.filePath(QStringLiteral("no-guard")));
  engine.setProcessEnvironment(env);
  engine.start(QStringLiteral(KIV_BUILD_BIN) + QStringLiteral("/sing-box"), {QStringLiteral("run"), QStringLiteral("-c"), configPath});
  QElapsedTimer wait;
  wait.start();
  while (!stats(port, backend->clashSecret()).contains("delay_requests")) {
    if (wait.elapsed() > 15000 || engine.state() == QProcess::NotRunning) {
      std::fprintf(stderr, "the sing-box stand-in did not start: %s\n", engine.readAllStandardError().constData());
      return 1;
    }
    waitBlocking(sleep(100ms));
  }

  VpnStateDeps deps;
  deps.backend = backend;
  deps.panel = std::make_shared<test::FakePanel>();
  deps.diagnostics = std::make_shared<test::FakeDiagnostics>();
  auto prefs = std::make_shared<Preferences>(dir.filePath(QStringLiteral("prefs.ini")));
  deps.preferences = [prefs] { return prefs; };
  VpnState state(std::move(deps));
  Json available = Json::array();
  for (const auto& s : servers) available.push_back(Json{{"id", s.id}, {"name", s.name}, {"flag", s.flag}});
  waitBlocking(CatalogTestAccess::update(state, Json{{"available_servers", available}}));

  // One group test for the whole catalog.
  const Json before = stats(port, backend->clashSecret());
  QElapsedTimer t;
  t.start();
  waitBlocking(state.testAllLatencies());
  const double oneMs = t.nsecsElapsed() / 1e6;
  const Json mid = stats(port, backend->clashSecret());
  int measured = 0;
  for (const auto& [id, ms] : state.latencies()) measured += ms >= 0;

  // The per-server form: every server's test runs the group test of the whole selector.
  t.restart();
  for (int i = 0; i < servers.size(); ++i) waitBlocking(backend->urlTestGroup(state.selectorTag()));
  const double perServerMs = t.nsecsElapsed() / 1e6;
  const Json after = stats(port, backend->clashSecret());

  const auto diff = [](const Json& a, const Json& b, const char* key) { return b.value(key, 0) - a.value(key, 0); };
  std::printf("latency test, %d servers, sing-box stand-in (1 ms per probe):\n", n);
  std::printf("  testAllLatencies (one group test): %6d delay requests, %9d outbounds probed, %9.1f ms, %d latencies\n",
              diff(before, mid, "delay_requests"), diff(before, mid, "delay_probes"), oneMs, measured);
  std::printf("  per-server form (group test each): %6d delay requests, %9d outbounds probed, %9.1f ms\n",
              diff(mid, after, "delay_requests"), diff(mid, after, "delay_probes"), perServerMs);
  state.dispose();
  engine.terminate();
  if (!engine.waitForFinished(10000)) engine.kill();
  engine.waitForFinished(5000);
  installTelemetry(nullptr);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  modelBench(n);
  return engineBench(n);
}
