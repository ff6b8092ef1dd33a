#include "local_panel.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTcpSocket>
#include <QTimer>

#include <csignal>

using kiv::test::LocalPanel;

namespace {

struct Fetched {
    int status = 0;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QByteArray body;
};

Fetched fetch(const QString& url, const QSslConfiguration& tls) {
    QNetworkAccessManager nam;
    nam.setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest request{QUrl(url)};
    request.setSslConfiguration(tls);
    std::unique_ptr<QNetworkReply> reply(nam.get(request));
    QEventLoop loop;
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(10000, &loop, [&] { reply->abort(); });
    if (!reply->isFinished()) loop.exec();
    return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->error(), reply->readAll()};
}

}  // namespace

TEST(LocalPanel, ServesSubscriptionOverTlsTrustingOnlyTheDevCaAndStops) {
    LocalPanel panel(LocalPanel::Options{.ports = {0, 0}});
    ASSERT_TRUE(panel.start()) << panel.lastError().toStdString();
    ASSERT_EQ(panel.ports().size(), 2);
    const qint64 pid = panel.pid();

    for (int i = 0; i < 2; ++i) {
        Fetched got = fetch(panel.subscriptionUrl(LocalPanel::kAliceToken, i), LocalPanel::devCaOnlySslConfiguration());
        ASSERT_EQ(got.error, QNetworkReply::NoError) << "port index " << i;
        EXPECT_EQ(got.status, 200);
        const QJsonObject doc = QJsonDocument::fromJson(got.body).object();
        EXPECT_FALSE(doc.value(QStringLiteral("outbounds")).toArray().isEmpty());
    }
    // The system roots alone do not know the development CA.
    Fetched untrusted = fetch(panel.subscriptionUrl(LocalPanel::kAliceToken), QSslConfiguration::defaultConfiguration());
    EXPECT_EQ(untrusted.error, QNetworkReply::SslHandshakeFailedError);

    EXPECT_EQ(panel.requests(QStringLiteral("/subs/")).size(), 2);

    const quint16 port = panel.port();
    panel.stop();
    EXPECT_FALSE(panel.isRunning());
    EXPECT_EQ(panel.lastExitCode(), 0);
    EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0);  // gone, and reaped
    QTcpSocket probe;
    probe.connectToHost(QStringLiteral("127.0.0.1"), port);
    EXPECT_FALSE(probe.waitForConnected(2000));
}

TEST(LocalPanel, AdminHelpersScriptFaultsAndReadBack) {
    LocalPanel panel;
    ASSERT_TRUE(panel.start()) << panel.lastError().toStdString();
    const QString url = panel.subscriptionUrl(LocalPanel::kBorisToken);

    ASSERT_TRUE(panel.setFault(QStringLiteral("/subs/"), QStringLiteral("status"), 503, 1));
    EXPECT_EQ(fetch(url, LocalPanel::devCaOnlySslConfiguration()).status, 503);
    EXPECT_EQ(fetch(url, LocalPanel::devCaOnlySslConfiguration()).status, 200);

    const QJsonArray log = panel.requests();
    ASSERT_EQ(log.size(), 2);
    EXPECT_EQ(log[0].toObject().value(QStringLiteral("fault")).toString(), QStringLiteral("status"));
    EXPECT_FALSE(log[1].toObject().contains(QStringLiteral("fault")));

    EXPECT_EQ(panel.settings(LocalPanel::kBorisToken).value(QStringLiteral("updated_at")).toString(),
              QStringLiteral("2025-01-15T09:30:00.000000Z"));
    EXPECT_TRUE(panel.telemetry().value(QStringLiteral("events")).toArray().isEmpty());
    EXPECT_FALSE(panel.setFault(QStringLiteral("/"), QStringLiteral("no-such-kind")));
    EXPECT_FALSE(panel.lastError().isEmpty());
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
