#include "local_panel.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QTimer>
#include <QUrl>

namespace kiv::test {

LocalPanel::LocalPanel() : LocalPanel(Options{}) {}

LocalPanel::LocalPanel(Options options) : options_(std::move(options)) {}

LocalPanel::~LocalPanel() { stop(); }

QString LocalPanel::devCaDir() { return QStringLiteral(KIV_DEV_CA_DIR); }

QString LocalPanel::caPath() { return devCaDir() + QStringLiteral("/ca.crt"); }

QString LocalPanel::scriptPath() { return QStringLiteral(KIV_PANEL_SCRIPT); }

QSslConfiguration LocalPanel::devCaOnlySslConfiguration() {
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setCaCertificates(QSslCertificate::fromPath(caPath()));
    return config;
}

bool LocalPanel::fail(const QString& message) {
    lastError_ = message;
    return false;
}

bool LocalPanel::isRunning() const { return process_ && process_->state() != QProcess::NotRunning; }

qint64 LocalPanel::pid() const { return process_ ? process_->processId() : 0; }

bool LocalPanel::start() {
    if (isRunning()) return fail(QStringLiteral("panel already running"));
    if (!QCoreApplication::instance()) return fail(QStringLiteral("LocalPanel needs a QCoreApplication"));
    if (!QFile::exists(caPath())) return fail(QStringLiteral("no development CA at ") + caPath());

    dir_ = std::make_unique<QTemporaryDir>();
    if (!dir_->isValid()) return fail(QStringLiteral("cannot create a temporary directory"));
    const QString readyPath = dir_->filePath(QStringLiteral("ready.json"));

    QStringList args{QStringLiteral("-B"), scriptPath(), QStringLiteral("--host-cert"), devCaDir(),
                     QStringLiteral("--bind"), options_.bind, QStringLiteral("--admin-port"), QStringLiteral("0"),
                     QStringLiteral("--ready-file"), readyPath, QStringLiteral("--quiet")};
    for (quint16 p : options_.ports) args << QStringLiteral("--port") << QString::number(p);
    args << options_.extraArgs;

    process_ = std::make_unique<QProcess>();
    process_->setProgram(QStringLiteral(KIV_PYTHON_EXECUTABLE));
    process_->setArguments(args);
    process_->setWorkingDirectory(dir_->path());
    process_->setStandardOutputFile(QProcess::nullDevice());
    process_->setProcessChannelMode(QProcess::ForwardedErrorChannel);  // panel errors show in the test log
    process_->start();
    if (!process_->waitForStarted(options_.startTimeoutMs)) {
        QString why = process_->errorString();
        process_.reset();
        return fail(QStringLiteral("cannot start the panel: ") + why);
    }

    QDeadlineTimer deadline(options_.startTimeoutMs);
    for (;;) {
        QFile ready(readyPath);
        if (ready.open(QIODevice::ReadOnly)) {
            const QJsonObject info = QJsonDocument::fromJson(ready.readAll()).object();
            ports_.clear();
            for (const QJsonValue& v : info.value(QStringLiteral("ports")).toArray())
                ports_.append(static_cast<quint16>(v.toInt()));
            adminPort_ = static_cast<quint16>(info.value(QStringLiteral("admin_port")).toInt());
            if (!ports_.isEmpty() && adminPort_ != 0) break;
        }
        if (process_->waitForFinished(20)) {
            lastExitCode_ = process_->exitCode();
            process_.reset();
            return fail(QStringLiteral("panel exited with code %1 before it was ready").arg(lastExitCode_));
        }
        if (deadline.hasExpired()) {
            stop();
            return fail(QStringLiteral("panel not ready within %1 ms").arg(options_.startTimeoutMs));
        }
    }
    lastError_.clear();
    return true;
}

void LocalPanel::stop() {
    if (!process_) return;
    if (process_->state() != QProcess::NotRunning) {
        process_->terminate();  // SIGTERM to the panel's pid
        if (!process_->waitForFinished(5000)) {
            process_->kill();
            process_->waitForFinished(5000);
        }
    }
    lastExitCode_ = process_->exitStatus() == QProcess::NormalExit ? process_->exitCode() : -1;
    process_.reset();
    ports_.clear();
    adminPort_ = 0;
    dir_.reset();
}

QString LocalPanel::url(const QString& path, int portIndex, const QString& host) const {
    return QStringLiteral("https://%1:%2%3").arg(host).arg(port(portIndex)).arg(path);
}

QString LocalPanel::subscriptionUrl(const QString& token, int portIndex, const QString& host) const {
    return url(QStringLiteral("/subs/%1/config.json").arg(token), portIndex, host);
}

LocalPanel::AdminReply LocalPanel::admin(const QByteArray& verb, const QString& path, const QJsonDocument& body) {
    AdminReply result;
    if (!QCoreApplication::instance()) {
        result.error = QStringLiteral("LocalPanel needs a QCoreApplication");
    } else if (adminPort_ == 0) {
        result.error = QStringLiteral("panel not running");
    } else {
        QNetworkAccessManager nam;
        nam.setProxy(QNetworkProxy::NoProxy);
        QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(adminPort_).arg(path)));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        const QByteArray payload = body.isNull() ? QByteArray() : body.toJson(QJsonDocument::Compact);
        std::unique_ptr<QNetworkReply> reply(nam.sendCustomRequest(request, verb, payload));

        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        bool timedOut = false;
        QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
            timedOut = true;
            reply->abort();
        });
        QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
        timer.start(options_.adminTimeoutMs);
        if (!reply->isFinished()) loop.exec();
        timer.stop();

        result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QByteArray data = reply->readAll();
        result.body = QJsonDocument::fromJson(data);
        if (timedOut) {
            result.error = QStringLiteral("admin %1 %2 timed out").arg(QString::fromLatin1(verb), path);
        } else if (!result.ok()) {
            result.error = QStringLiteral("admin %1 %2 failed: %3 %4")
                               .arg(QString::fromLatin1(verb), path)
                               .arg(result.status)
                               .arg(result.status ? QString::fromUtf8(data) : reply->errorString());
        }
    }
    if (!result.error.isEmpty()) lastError_ = result.error;
    return result;
}

bool LocalPanel::setFault(const QString& pathPrefix, const QString& kind, const QJsonValue& value, int count,
                          quint16 onlyPort) {
    QJsonObject fault{{QStringLiteral("path_prefix"), pathPrefix},
                      {QStringLiteral("kind"), kind},
                      {QStringLiteral("value"), value},
                      {QStringLiteral("count"), count}};
    if (onlyPort != 0) fault.insert(QStringLiteral("port"), onlyPort);
    return admin("POST", QStringLiteral("/admin/fault"), QJsonDocument(fault)).ok();
}

bool LocalPanel::clearFaults(const QString& pathPrefix) {
    QJsonObject body;
    if (!pathPrefix.isNull()) body.insert(QStringLiteral("path_prefix"), pathPrefix);
    return admin("POST", QStringLiteral("/admin/fault/clear"), QJsonDocument(body)).ok();
}

bool LocalPanel::reset() { return admin("POST", QStringLiteral("/admin/reset"), QJsonDocument(QJsonObject())).ok(); }

QJsonArray LocalPanel::requests(const QString& pathPrefix) {
    QString path = QStringLiteral("/admin/requests");
    if (!pathPrefix.isEmpty())
        path += QStringLiteral("?path_prefix=") + QString::fromLatin1(QUrl::toPercentEncoding(pathPrefix));
    return admin("GET", path).body.array();
}

QJsonObject LocalPanel::telemetry() { return admin("GET", QStringLiteral("/admin/telemetry")).body.object(); }

QJsonArray LocalPanel::diagnostics() { return admin("GET", QStringLiteral("/admin/diagnostics")).body.array(); }

QJsonObject LocalPanel::settings(const QString& token) {
    AdminReply reply = admin("GET", QStringLiteral("/admin/settings/") + QString::fromLatin1(QUrl::toPercentEncoding(token)));
    return reply.ok() ? reply.body.object() : QJsonObject();
}

bool LocalPanel::putSettings(const QString& token, const QJsonObject& settings, const QString& updatedAt) {
    QJsonObject body{{QStringLiteral("settings"), settings}};
    if (!updatedAt.isEmpty()) body.insert(QStringLiteral("updated_at"), updatedAt);
    return admin("PUT", QStringLiteral("/admin/settings/") + QString::fromLatin1(QUrl::toPercentEncoding(token)),
                 QJsonDocument(body))
        .ok();
}

bool LocalPanel::upsertAccount(const QJsonObject& account) {
    return admin("POST", QStringLiteral("/admin/account"), QJsonDocument(account)).ok();
}

}  // namespace kiv::test
