// Runs tools/panel/kiv_panel.py as a child process for one test, with synchronous admin helpers.
//
// Needs a QCoreApplication (the admin helpers run a local event loop). Typical use:
//
//   kiv::test::LocalPanel panel;
//   ASSERT_TRUE(panel.start()) << panel.lastError();
//   panel.setFault("/subs/", "status", 503, /*count=*/1);
//   fetch(panel.subscriptionUrl(kiv::test::LocalPanel::kAliceToken));
//   EXPECT_EQ(panel.requests("/subs/").size(), 1);
#pragma once

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QProcess>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace kiv::test {

class LocalPanel {
public:
    // Demo accounts of tools/panel/fixtures/accounts.json.
    static constexpr const char* kAliceToken = "k7f3a9d2e41b8c60";   // codes DEMO-1234, A1B2C3D4; v1 + v2
    static constexpr const char* kBorisToken = "b52e0c9f7a1d4e38";   // DEMO-5678; v1 without methods, settings stored
    static constexpr const char* kChloeToken = "d0c7e2a4f9b13856";   // DEMO-DIRECT; direct only, no v2
    static constexpr const char* kDanielToken = "e9a1f04c7b2d6583";  // DEMO-NOTICE; v1 with "_warning"
    static constexpr const char* kEveToken = "f1e2d3c4b5a69788";     // DEMO-DISABLED; account disabled
    static constexpr const char* kPanelHost = "panel.kiv.test";

    struct Options {
        QList<quint16> ports{0};  // HTTPS ports; 0 = a free one
        QString bind = QStringLiteral("127.0.0.1");
        QStringList extraArgs;    // e.g. {"--public-base", "https://panel.kiv.test:9443"}
        int startTimeoutMs = 15000;
        int adminTimeoutMs = 10000;
    };

    struct AdminReply {
        int status = 0;        // HTTP status, 0 when no reply arrived
        QJsonDocument body;
        QString error;         // empty on a 2xx reply
        bool ok() const { return status >= 200 && status < 300; }
    };

    LocalPanel();
    explicit LocalPanel(Options options);
    ~LocalPanel();
    LocalPanel(const LocalPanel&) = delete;
    LocalPanel& operator=(const LocalPanel&) = delete;

    // Starts the panel and waits until it listens. False with lastError() on failure.
    bool start();
    // Terminates the panel by pid and waits for it; also run by the destructor.
    void stop();
    bool isRunning() const;
    qint64 pid() const;
    int lastExitCode() const { return lastExitCode_; }

    const QList<quint16>& ports() const { return ports_; }
    quint16 port(int index = 0) const { return ports_.value(index); }
    quint16 adminPort() const { return adminPort_; }

    // https://<host>:<port(index)><path>; the certificate covers panel.kiv.test, localhost and 127.0.0.1.
    QString url(const QString& path, int portIndex = 0, const QString& host = QStringLiteral("127.0.0.1")) const;
    QString subscriptionUrl(const QString& token, int portIndex = 0,
                            const QString& host = QStringLiteral("127.0.0.1")) const;

    static QString devCaDir();
    static QString caPath();
    static QString scriptPath();
    // TLS configuration that trusts the development CA and nothing else.
    static QSslConfiguration devCaOnlySslConfiguration();

    // Admin API. Failures leave lastError() set.
    bool setFault(const QString& pathPrefix, const QString& kind, const QJsonValue& value = QJsonValue(),
                  int count = 0, quint16 onlyPort = 0);
    bool clearFaults(const QString& pathPrefix = QString());
    bool reset();
    QJsonArray requests(const QString& pathPrefix = QString());
    QJsonObject telemetry();
    QJsonArray diagnostics();
    QJsonObject settings(const QString& token);  // empty when nothing is stored
    bool putSettings(const QString& token, const QJsonObject& settings, const QString& updatedAt = QString());
    bool upsertAccount(const QJsonObject& account);
    AdminReply admin(const QByteArray& verb, const QString& path, const QJsonDocument& body = QJsonDocument());

    QString lastError() const { return lastError_; }

private:
    bool fail(const QString& message);

    Options options_;
    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<QProcess> process_;
    QList<quint16> ports_;
    quint16 adminPort_ = 0;
    int lastExitCode_ = -1;
    QString lastError_;
};

}  // namespace kiv::test
