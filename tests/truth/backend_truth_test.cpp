// The real engine backend with the engine and guard stand-ins: what it reports is what runs.
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>

#include "support/backend_world.h"

namespace kiv::test {
namespace {

// Two servers behind the selector, the first the default.
QByteArray twoServerConfig() {
  return QByteArray(R"({"log":{"level":"info"},)"
                    R"("inbounds":[{"type":"tun","tag":"tun-in","interface_name":"tun0","address":["172.19.0.1/30"]}],)"
                    R"("outbounds":[{"type":"vless","tag":"nl-amsterdam","server":"203.0.113.7","server_port":443,)"
                    R"("uuid":"11111111-2222-3333-4444-555555555555"},)"
                    R"({"type":"vless","tag":"de-frankfurt","server":"203.0.113.8","server_port":443,)"
                    R"("uuid":"11111111-2222-3333-4444-555555555555"},{"type":"direct","tag":"direct"},)"
                    R"({"type":"selector","tag":"select","outbounds":["nl-amsterdam","de-frankfurt"],"default":"nl-amsterdam"}],)"
                    R"("experimental":{"cache_file":{"enabled":true,"path":"cache.db"}},)"
                    R"("route":{"final":"select"}})");
}

class BackendTruth : public BackendWorld {
 protected:
  // The selector's current member, as the engine's Clash API reports it.
  QString selected(const QString& group) {
    QNetworkAccessManager nam;
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/proxies/%2").arg(settings.clashPort).arg(group)));
    request.setRawHeader("Authorization", "Bearer " + backend->clashSecret().toUtf8());
    QNetworkReply* reply = nam.get(request);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    loop.exec();
    const auto doc = QJsonDocument::fromJson(reply->readAll());
    reply->deleteLater();
    return doc.object().value(QStringLiteral("now")).toString();
  }
  void startAndWait(WindowsSingboxBackend& b) {
    ASSERT_TRUE(await(b.startVPN(false, QStringLiteral("singbox")))) << await(b.getLastError()).toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return await(b.getVPNStatus()) == QLatin1String("Started"); }, 8000));
  }
};

// A start that finds its engine already running says so: the listener hears "Started" again
// instead of nothing.
TEST_F(BackendTruth, StartThatFindsTheEngineRunningReportsIt) {
  auto& b = make();
  ASSERT_TRUE(await(b.saveConfig(QString::fromUtf8(singboxConfig()))));
  startAndWait(b);
  QTest::qWait(200);  // the start's own reports are delivered first
  QSignalSpy status(&b, &VpnBackend::statusChanged);
  ASSERT_TRUE(await(b.startVPN(false, QStringLiteral("singbox"))));
  EXPECT_TRUE(QTest::qWaitFor([&] { return statuses(status).contains(QStringLiteral("Started")); }, 2000))
      << statuses(status).join(QLatin1Char(' ')).toStdString();
}

// A live choice through the Clash API is stored by the engine; the next start runs the server
// the saved configuration names, not the stored one.
TEST_F(BackendTruth, NextStartRunsTheConfiguredServerAfterALiveSwitch) {
  auto& b = make();
  ASSERT_TRUE(await(b.saveConfig(QString::fromUtf8(twoServerConfig()))));
  startAndWait(b);
  ASSERT_TRUE(QTest::qWaitFor([&] { return selected(QStringLiteral("select")) == QLatin1String("nl-amsterdam"); }, 5000));
  ASSERT_TRUE(await(b.selectOutbound(QStringLiteral("select"), QStringLiteral("de-frankfurt"))));
  ASSERT_EQ(selected(QStringLiteral("select")), "de-frankfurt");
  ASSERT_TRUE(await(b.stopVPN()));

  // The user picks Amsterdam again while disconnected: the configuration names it.
  ASSERT_TRUE(await(b.saveConfig(QString::fromUtf8(twoServerConfig()))));
  startAndWait(b);
  QString now;
  ASSERT_TRUE(QTest::qWaitFor([&] { return !(now = selected(QStringLiteral("select"))).isEmpty(); }, 5000));
  EXPECT_EQ(now, "nl-amsterdam");
}

// A restart from the staged configuration (the kill switch turned on, a protected restart) keeps
// the server chosen live: the engine's stored choice is gone, so the file must name it (found by the
// randomised test, seed 30020).
TEST_F(BackendTruth, RestartFromTheStagedConfigurationKeepsALiveChoice) {
  auto& b = make();
  ASSERT_TRUE(await(b.saveConfig(QString::fromUtf8(twoServerConfig()))));
  startAndWait(b);
  ASSERT_TRUE(QTest::qWaitFor([&] { return selected(QStringLiteral("select")) == QLatin1String("nl-amsterdam"); }, 5000));
  ASSERT_TRUE(await(b.selectOutbound(QStringLiteral("select"), QStringLiteral("de-frankfurt"))));
  ASSERT_TRUE(await(b.stopVPN()));

  startAndWait(b);
  QString now;
  ASSERT_TRUE(QTest::qWaitFor([&] { return !(now = selected(QStringLiteral("select"))).isEmpty(); }, 5000));
  EXPECT_EQ(now, "de-frankfurt");
}

}  // namespace
}  // namespace kiv::test
