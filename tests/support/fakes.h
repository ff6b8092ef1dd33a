/*
 * In-memory doubles for the telemetry, backend, panel and diagnostics interfaces, with helpers
 * that drive QCoro tasks from synchronous test code. A test sets plain public fields to choose the
 * answers, runs the code under test, then reads the recorded calls and counters. Where a method
 * has a gate, it records the call first and then waits, so a test can observe the call while it is
 * held, change the answer and complete the gate. The fields have no locking, so the test and the
 * code under test must share one thread.
 */
#pragma once
// Fakes for what lies outside the state object in these tests: the engine side, the panel, the
// diagnostics service and the telemetry sink.

#include <QMap>
#include <QStringList>
#include <chrono>
#include <deque>
#include <functional>
#include <ostream>

#include "core/async.h"
#include "core/telemetry.h"
#include "telemetry/diagnostics.h"
#include "panel/panel_client.h"
#include "engines/vpn_backend.h"

#ifdef KIV_CONFIG_FIXTURES
#include <QFile>
#include <gtest/gtest.h>

#include "core/json.h"
#endif

// Readable texts in failure messages.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }
// GoogleTest finds PrintTo by argument-dependent lookup, so both overloads must stay in the global
// namespace with the Qt string types. A list of a and b prints as a | b.
inline void PrintTo(const QStringList& list, std::ostream* os) { *os << list.join(QStringLiteral(" | ")).toStdString(); }

namespace kiv::test {

// The built-in subscription URL the tests give the state object: it means "not enrolled".
inline const QString kDefaultUrl = QStringLiteral("https://panel.kiv.test:9443/subs/config.json");

// Lets the event loop run for a while.
inline void pump(std::chrono::milliseconds d = std::chrono::milliseconds(5)) { kiv::waitBlocking(kiv::sleep(d)); }

// Runs a task in the background; the completion says when it ended.
inline CompletionPtr launch(QCoro::Task<void> task) {
  auto done = makeCompletion();
  // The lambda captures nothing on purpose: parameters are moved into the coroutine frame, while
  // captures would die with the temporary lambda at the end of this statement, before a suspended
  // task resumes.
  spawn([](QCoro::Task<void> t, CompletionPtr c) -> QCoro::Task<void> {
    // An exception from the task leaves this coroutine here, so the completion is reached only by
    // a task that ends normally.
    co_await std::move(t);
    c->complete();
  }(std::move(task), done));
  return done;
}

#ifdef KIV_CONFIG_FIXTURES
// A subscription document from the configuration library's fixtures.
inline Json fixture(const char* name) {
  QFile f(QStringLiteral(KIV_CONFIG_FIXTURES "/") + QLatin1String(name));
  // EXPECT rather than ASSERT, because ASSERT needs a function returning void. After a failed open
  // the read yields nothing and the test goes on.
  EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << name;
  return parseJson(f.readAll()).value_or(Json::object());
}
#endif

// QCoro 0.8 moves from a named non-const lvalue given to co_return; every member below is
// returned as an explicit copy so that a second read sees the same value.

struct RecordedEvent {
  QString event;
  QString level;
  // For session entries this is a joined text: method "vless" and server "nl1" are stored as
  // "vless nl1", and a finished session holds outcome and reason in the same way.
  QString message;
  Json fields;
  Json metrics;
};

// Puts log events, session starts and ends, exceptions and messages into one list in call order,
// so a test can check their sequence across kinds. Component logs go to a separate list.
class FakeTelemetry : public Telemetry {
 public:
  QCoro::Task<void> init(TelemetryContext) override { co_return; }
  QCoro::Task<void> updateContext(TelemetryContext) override { co_return; }
  void setRemoteDeliveryAllowed(bool allowed) override { remoteAllowed = allowed; }
  QCoro::Task<void> logEvent(QString event, EventArgs args) override {
    // QCoro tasks start eagerly, so the event is already stored when the call returns, even if the
    // caller has not awaited it yet.
    events.push_back({event, args.level, args.message, args.fields, args.metrics});
    co_return;
  }
  QCoro::Task<QString> startSession(QString method, QString, QString server, QString, QString) override {
    events.push_back({QStringLiteral("session_started"), {}, method + QLatin1Char(' ') + server, {}, {}});
    co_return QString();
  }
  QCoro::Task<void> endSession(QString outcome, QString reason, Json) override {
    events.push_back({QStringLiteral("session_finished"), {}, outcome + QLatin1Char(' ') + reason, {}, {}});
    co_return;
  }
  QCoro::Task<void> recordComponentLog(QString component, QString message) override {
    logs << component + QStringLiteral(": ") + message;
    co_return;
  }
  QCoro::Task<void> recordNativeLog(QVariantMap) override { co_return; }
  QCoro::Task<void> captureException(ErrorInfo error, QString event, CaptureArgs args) override {
    // The caller's message wins; the error's own text is used only when that message is empty.
    events.push_back({event, QStringLiteral("error"), args.message.isEmpty() ? error.text : args.message, args.fields, {}});
    co_return;
  }
  QCoro::Task<void> captureMessage(QString message, QString event, Json fields, QString level, Json metrics) override {
    events.push_back({event, level, message, fields, metrics});
    co_return;
  }
  QCoro::Task<void> flushQueue(QString) override { co_return; }
  using Telemetry::captureException;
  using Telemetry::logEvent;

  // Returns the first match, or null when there is none. The pointer goes into the events vector,
  // so the next recorded event may invalidate it.
  const RecordedEvent* find(const QString& event) const {
    for (const auto& e : events)
      if (e.event == event) return &e;
    return nullptr;
  }
  int count(const QString& event) const {
    int n = 0;
    for (const auto& e : events) n += e.event == event;
    return n;
  }

  std::vector<RecordedEvent> events;
  QStringList logs;
  // Holds the last value set and filters nothing: events are recorded whether it is true or false.
  bool remoteAllowed = false;
};

class FakeBackend : public VpnBackend {
 public:
  QCoro::Task<bool> startVPN(bool killSwitch, QString mode) override {
    // Mode "tun" with the kill switch on is recorded as "startVPN tun killSwitch", without it as
    // "startVPN tun".
    calls << QStringLiteral("startVPN ") + mode + (killSwitch ? QStringLiteral(" killSwitch") : QString());
    if (startGate) co_await waitFor(startGate);
    // Read after the gate, so a test can still change the result while the start is held. With the
    // default emitStartedOnStart of false, a successful start sends no status and the test has to
    // emit it.
    if (startResult && emitStartedOnStart) {
      // Set before both signals, so a listener that asks for the status during "Starting" already
      // gets "Started".
      engineStatus = QStringLiteral("Started");
      emit statusChanged({{QStringLiteral("status"), QStringLiteral("Starting")}, {QStringLiteral("statusCode"), 1}});
      emit statusChanged({{QStringLiteral("status"), QStringLiteral("Started")}, {QStringLiteral("statusCode"), 2}});
    }
    co_return startResult;
  }
  QCoro::Task<bool> stopVPN() override {
    calls << QStringLiteral("stopVPN");
    ++stopCount;
    if (stopDelay.count() > 0) co_await sleep(stopDelay);
    // Independent of stopResult: a stop that answers false still reports "Stopped" unless this
    // flag is cleared too.
    if (emitStoppedOnStop) {
      engineStatus = QStringLiteral("Stopped");
      emit statusChanged({{QStringLiteral("status"), QStringLiteral("Stopped")}, {QStringLiteral("statusCode"), 0}});
    }
    co_return stopResult;
  }
  QCoro::Task<QString> getVPNStatus() override { co_return QString(engineStatus); }
  QCoro::Task<QString> getLastError() override { co_return QString(lastError); }
  QCoro::Task<QString> getDebugLog() override { co_return QString(); }
  QCoro::Task<std::optional<QString>> pingNE() override { co_return std::optional<QString>(pingAnswer); }
  QCoro::Task<QString> getNetworkType() override { co_return QString(networkType); }
  QStringList unavailableEngineData() override { return unavailableData; }
  QCoro::Task<bool> saveConfig(QString text) override {
    calls << QStringLiteral("saveConfig");
    savedConfigs << text;
    co_return saveResult;
  }
  QCoro::Task<bool> setSharedDefault(QString key, QString value) override {
    // Keeps repeated writes, while the map holds only the last value: writing a=1 and then a=2
    // leaves two entries here and 2 in the map.
    sharedWrites << key + QLatin1Char('=') + value;
    shared[key] = value;
    co_return true;
  }
  QCoro::Task<QString> getSharedDefault(QString key) override { co_return shared.value(key); }
  QCoro::Task<bool> clearRuntimeState() override {
    calls << QStringLiteral("clearRuntimeState");
    co_return clearResult;
  }
  QCoro::Task<bool> selectOutbound(QString, QString) override { co_return true; }
  QCoro::Task<bool> urlTest(QString) override { co_return true; }
  QCoro::Task<bool> setKillSwitch(bool enabled) override {
    calls << QStringLiteral("setKillSwitch ") + (enabled ? QStringLiteral("true") : QStringLiteral("false"));
    // A refused request leaves the protection state as it was. An accepted one gives only blocked
    // or off; a test that needs another phase sets it directly.
    if (killSwitchAccepted)
      protection = {enabled ? VpnProtectionPhase::blocked : VpnProtectionPhase::off, {}};
    co_return killSwitchAccepted;
  }
  QCoro::Task<VpnProtectionSnapshot> getProtectionState() override {
    ++protectionQueries;
    ++protectionInFlight;
    // The high-water mark shows whether queries overlapped: a second query entering while the
    // first sleeps raises it to 2, and it stays there. With a zero delay each query finishes
    // before the next begins, so a test for overlap must set protectionDelay.
    maxProtectionInFlight = std::max(maxProtectionInFlight, protectionInFlight);
    if (protectionDelay.count() > 0) co_await sleep(protectionDelay);
    --protectionInFlight;
    // Read after the delay, so the reply carries the state at the end of the query, not at its
    // start.
    co_return VpnProtectionSnapshot(protection);
  }
  QCoro::Task<bool> openProtectionSettings() override { co_return false; }
  void dispose() override { disposed = true; }
  // The typed cause the next lastFailure() reads.
  void fail(BackendFailure f) { setFailure(std::move(f)); }

  QString engineStatus = QStringLiteral("Stopped");
  QString lastError;
  std::optional<QString> pingAnswer;
  QString networkType = QStringLiteral("wifi");
  QMap<QString, QString> shared;
  QStringList sharedWrites;
  QStringList calls;
  bool emitStoppedOnStop = true;
  bool startResult = true;
  bool emitStartedOnStart = false;
  CompletionPtr startGate;  // holds startVPN until completed
  bool saveResult = true;
  QStringList unavailableData;  // what unavailableEngineData() answers
  QStringList savedConfigs;
  bool killSwitchAccepted = true;
  bool stopResult = true;
  int stopCount = 0;
  std::chrono::milliseconds stopDelay{0};
  bool clearResult = true;
  VpnProtectionSnapshot protection{VpnProtectionPhase::off, {}};
  std::chrono::milliseconds protectionDelay{0};
  int protectionQueries = 0;
  int protectionInFlight = 0;
  int maxProtectionInFlight = 0;
  bool disposed = false;
};

class FakePanel : public PanelClient {
 public:
  QCoro::Task<Json> fetchConfig(QString url) override {
    fetched << url;
    if (fetchGate) co_await waitFor(fetchGate);
    // An unset config is the failure case and also the default, so a test that wants a successful
    // fetch must fill it. The check comes after the gate, and there is no fallback to the cached
    // document.
    if (!config) throw KivError::plain(QStringLiteral("Failed to fetch subscription: 404"));
    co_return Json(*config);
  }
  QCoro::Task<std::optional<Json>> cachedConfigFor(QString url) override {
    cacheAsked << url;
    // The same answer for whatever URL is asked; cacheAsked tells which one it was.
    co_return std::optional<Json>(cached);
  }
  QCoro::Task<Json> fetchActivation(QString url) override {
    activations << url;
    co_return activation.value_or(Json::object());
  }
  QCoro::Task<std::optional<SyncedSettings>> fetchSettings(QString) override {
    ++settingsFetches;
    if (settingsGate) co_await waitFor(settingsGate);
    co_return std::optional<SyncedSettings>(settings);
  }
  QCoro::Task<std::optional<QString>> pushSettings(QString, Json body) override {
    pushes.push_back(body);
    ++pushesInFlight;
    if (pushGate) co_await waitFor(pushGate);
    // Lowered before the possible throw, so a failed push does not stay counted as in flight.
    --pushesInFlight;
    if (pushError) throw KivError::plain(*pushError);
    co_return std::optional<QString>(pushAnswer);
  }
  QCoro::Task<void> submitDiagnostics(QString, Json) override { co_return; }

  std::optional<Json> config;
  std::optional<Json> cached;
  std::optional<Json> activation;  // the enrollment reply
  QStringList activations;
  CompletionPtr fetchGate;  // holds fetchConfig until completed
  std::optional<SyncedSettings> settings;
  QStringList fetched;
  QStringList cacheAsked;
  // Settings pushes: the bodies sent, the answer ("updated_at"), an optional failure, a gate.
  std::vector<Json> pushes;
  // Above 1 while pushGate holds means that pushes overlap; unlike the backend's protection
  // counter, no maximum is kept.
  int pushesInFlight = 0;
  std::optional<QString> pushAnswer;
  std::optional<QString> pushError;
  CompletionPtr pushGate;
  int settingsFetches = 0;
  CompletionPtr settingsGate;  // holds fetchSettings until completed
};

class FakeDiagnostics : public Diagnostics {
 public:
  void onConnectStart(QString m, QString, QString) override { connectStarts << m; }
  void onConnected() override {}
  QCoro::Task<std::optional<SessionDiagnostics>> onDisconnected(QString) override { co_return std::nullopt; }
  qint64 connectTimeMs() const override { return 42; }
  qint64 sessionDurationS() const override { return 0; }
  void setNetworkType(QString t) override { networkType = t; }
  void setMethod(QString m) override { method = m; }
  std::vector<SessionDiagnostics> getHistory() const override {
    // Not a coroutine, so the exception reaches the caller at the call itself, with no await in
    // between.
    if (historyUnreadable) throw KivError::format(QStringLiteral("unreadable session history entry"));
    return history;
  }
  QCoro::Task<MethodTestResult> testVless(QString host) override {
    testedHosts << host;
    co_return MethodTestResult(vless);
  }
  QCoro::Task<MethodTestResult> testVkTurn() override {
    ++vkTests;
    if (testGate) co_await waitFor(testGate);
    co_return MethodTestResult(vkturn);
  }
  QCoro::Task<MethodTestReport> testAllMethods(QString host) override {
    MethodTestReport report;
    // Goes through the single tests one after the other, so testedHosts and vkTests count these
    // runs as well, and testGate holds the whole report after the first result is in.
    report.vless = co_await testVless(host);
    report.vkturn = co_await testVkTurn();
    co_return report;
  }
  std::vector<SessionDiagnostics> history;
  bool historyUnreadable = false;
  // The two default results carry different numbers, 31 and 57, so an assertion can tell them
  // apart.
  MethodTestResult vless{QStringLiteral("vless"), true, 31, std::nullopt};
  MethodTestResult vkturn{QStringLiteral("vkturn"), true, 57, std::nullopt};
  QStringList testedHosts;
  int vkTests = 0;
  CompletionPtr testGate;  // holds testVkTurn until completed
  QString networkType;
  QString method;
  QStringList connectStarts;
};

}  // namespace kiv::test
