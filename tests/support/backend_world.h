// A private world per test: profile, runtime directory, guard state root with a running guard
// stand-in, a recording telemetry sink, and a backend wired to the build's engine stand-ins.
#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QCoro/QCoroTask>
#include <gtest/gtest.h>
#include <csignal>
#include <memory>

#include "core/async.h"
#include "core/paths.h"
#include "core/preferences.h"
#include "core/telemetry.h"
#include "engines/windows_singbox_backend.h"
#include "support/build_tree.h"

namespace kiv::test {

template <typename T>
QCoro::Task<void> awaitInto(QCoro::Task<T> task, std::optional<T>* out, std::exception_ptr* error) {
  try {
    out->emplace(co_await std::move(task));
  } catch (...) {
    *error = std::current_exception();
  }
}

// Blocks on a task; a failure is rethrown here (a bare QCoro::waitFor would wait forever on it).
template <typename T>
T await(QCoro::Task<T>&& task) {
  std::optional<T> out;
  std::exception_ptr error;
  QCoro::waitFor(awaitInto<T>(std::move(task), &out, &error));
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

class RecordingTelemetry : public NullTelemetry {
 public:
  QCoro::Task<void> logEvent(QString event, EventArgs args) override {
    events.push_back({event, args.level, args.message});
    co_return;
  }
  QCoro::Task<void> captureException(ErrorInfo error, QString event, CaptureArgs args) override {
    events.push_back({event, QStringLiteral("error"), args.message.isEmpty() ? error.text : args.message});
    co_return;
  }
  using NullTelemetry::captureException;
  using NullTelemetry::logEvent;

  struct Event {
    QString name, level, message;
  };
  const Event* find(const QString& name) const {
    for (const auto& e : events)
      if (e.name == name) return &e;
    return nullptr;
  }
  std::vector<Event> events;
};

inline void writeFile(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(bytes);
}

// A sing-box configuration the stand-in runs: a TUN inbound, a VLESS server with a literal
// address behind a selector, and a direct outbound.
inline QByteArray singboxConfig(bool logDisabled = false) {
  return QByteArray(R"({"log":{"level":"info")") + (logDisabled ? R"(,"disabled":true)" : "") +
         R"(},"inbounds":[{"type":"tun","tag":"tun-in","interface_name":"tun0","address":["172.19.0.1/30"]}],)"
         R"("outbounds":[{"type":"vless","tag":"proxy","server":"203.0.113.7","server_port":443,)"
         R"("uuid":"11111111-2222-3333-4444-555555555555"},{"type":"direct","tag":"direct"},)"
         R"({"type":"selector","tag":"select","outbounds":["proxy","direct"],"default":"proxy"}],)"
         R"("route":{"final":"select"}})";
}

class BackendWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    root = dir.path();
    for (const char* sub : {"profile", "runtime", "guard"}) QDir(root).mkpath(QLatin1String(sub));
    paths::setProfileRoot(root + QStringLiteral("/profile"));
    Preferences::resetInstance();
    guardRoot = root + QStringLiteral("/guard");
    qputenv("KIV_GUARD_ROOT", guardRoot.toUtf8());
    telemetrySink = std::make_shared<RecordingTelemetry>();
    installTelemetry(telemetrySink);
    settings.runtimeDirectory = root + QStringLiteral("/runtime");
    settings.applicationDirectory = kBin;
    settings.clashPort = static_cast<quint16>(freePort());
    settings.startConfirmDelay = std::chrono::milliseconds(300);
    settings.clashPollInterval = std::chrono::milliseconds(200);
    settings.stopTimeLimit = std::chrono::milliseconds(3000);
  }

  void TearDown() override {
    if (backend) {
      if (backend->singboxProcessId() || backend->xrayProcessId()) await(backend->stopVPN());
      backend->dispose();
      backend.reset();
    }
    QCoreApplication::processEvents();
    stopGuard();
    installTelemetry(std::make_shared<NullTelemetry>());
  }

  // The guard stand-in from the application folder, running as a detached service.
  void installGuard() {
    QProcess p;
    p.start(settings.applicationDirectory + QStringLiteral("/kiv-guard"), {QStringLiteral("--install")});
    ASSERT_TRUE(p.waitForFinished(15000));
    ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    guardInstalled = true;
    // The service says it runs just before its pipe listens; on a busy machine the first request
    // could come in between.
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(guardRoot + QStringLiteral("/pipe")); }, 15000))
        << "the guard's pipe never appeared";
  }
  qint64 guardServicePid() const {
    const auto doc = QJsonDocument::fromJson(readFile(guardRoot + QStringLiteral("/service-status.json")).toUtf8());
    return doc.isObject() ? doc.object().value(QStringLiteral("pid")).toInteger() : 0;
  }
  void stopGuard() {
    if (!guardInstalled) return;
    if (qint64 pid = guardServicePid(); pidAlive(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
    guardInstalled = false;
  }

  WindowsSingboxBackend& make() {
    if (!guardInstalled) installGuard();
    backend = std::make_unique<WindowsSingboxBackend>(settings);
    return *backend;
  }

  // Engine hooks, read by the stand-in from the configuration's folder.
  void hooks(const QJsonObject& values) {
    writeFile(settings.runtimeDirectory + QStringLiteral("/standin-hooks.json"), QJsonDocument(values).toJson());
  }

  QStringList statuses(const QSignalSpy& spy) const {
    QStringList out;
    for (const auto& args : spy) out << args.at(0).toMap().value(QStringLiteral("status")).toString();
    return out;
  }

  QTemporaryDir dir;
  QString root, guardRoot;
  bool guardInstalled = false;
  WindowsSingboxBackendSettings settings;
  std::shared_ptr<RecordingTelemetry> telemetrySink;
  std::unique_ptr<WindowsSingboxBackend> backend;
};

}  // namespace kiv::test
