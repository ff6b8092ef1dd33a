// The state object with a scriptable engine side (its Clash API), for the catalog and method
// tests.
#pragma once

#include <QCoro/QCoroTask>
#include <gtest/gtest.h>

#include "support/state_world.h"
#include "models/server_list_model.h"
#include "state/vpn_state.h"

namespace kiv {
// Gives the catalog and method tests a VpnState over a scripted engine. CatalogTestAccess reaches
// into the state's inner members to set up situations directly. ClashBackend notes selector and
// latency calls in `calls` and answers from fields that a test fills in beforehand. The Catalog
// fixture enrolls account A, shortens the delays, starts the state and then empties the records,
// so a test sees only what it caused; connected() does the same after reporting a running tunnel.
class CatalogTestAccess {
 public:
  static void setServers(VpnState& s, QList<Server> servers) {
    s.catalog_.setServers(std::move(servers));
    s.notifyListeners();
  }
  static void setActiveMethod(VpnState& s, const QString& m) { s.activeMethod_ = m; }
  static void setKillSwitch(VpnState& s, bool on) { s.settings_.setKillSwitch(on); }
  static void setSubscriptionUrl(VpnState& s, const QString& url) { s.enrollment_.setSubscriptionUrl(url); }
  static void setAvailableMethods(VpnState& s, const QStringList& l) { s.settings_.setOfferedMethods(l); }
  static void setBypassMethod(VpnState& s, const QString& m) { s.settings_.setBypassMethod(m); }
  // The document is taken by value so that the coroutine owns it while it is suspended.
  static QCoro::Task<void> update(VpnState& s, Json doc) { co_await s._updateServersFromConfig(doc, QStringLiteral("subscription")); }
  static bool restoreFromPrefs(VpnState& s) { return s._restoreServerCatalogFromPrefs(); }
  static QCoro::Task<void> applyMethods(VpnState& s, Json doc) { co_await s._applyAvailableMethodsFromConfig(std::move(doc)); }
};
}  // namespace kiv

namespace kiv::test {

inline const QString kAccountA = QStringLiteral("https://panel.kiv.test/sub/aaaaaaaaaaaaaaaa");
inline const QString kAccountB = QStringLiteral("https://panel.kiv.test/sub/bbbbbbbbbbbbbbbb");

// The engine side with a scriptable Clash API.
class ClashBackend : public FakeBackend {
 public:
  QCoro::Task<bool> selectOutbound(QString selector, QString id) override {
    // Noted before the failure is thrown, so count() includes attempts that failed.
    calls << QStringLiteral("selectOutbound ") + selector + QLatin1Char(' ') + id;
    if (!selectFailure.isEmpty()) throw KivError::plain(selectFailure);
    co_return selectResult;
  }
  QCoro::Task<bool> urlTest(QString tag) override {
    calls << QStringLiteral("urlTest ") + tag;
    // A tag without a scripted delay answers false and emits no latencyUpdate, like a server that
    // didn't respond.
    if (!single.contains(tag)) co_return false;
    emit latencyUpdate({{QStringLiteral("tag"), tag}, {QStringLiteral("delayMs"), single[tag]}, {tag, single[tag]}});
    co_return true;
  }
  QCoro::Task<std::optional<QVariantMap>> urlTestGroup(QString tag) override {
    calls << QStringLiteral("urlTestGroup ") + tag;
    // Keeps the group test in flight so that a test can start a second one meanwhile. A scripted
    // failure is thrown only after this wait.
    if (groupDelay.count() > 0) co_await sleep(groupDelay);
    if (!groupFailure.isEmpty()) throw KivError::plain(groupFailure);
    co_return std::optional<QVariantMap>(group);
  }
  QCoro::Task<QString> getVPNStatus() override {
    if (statusDelay.count() > 0) co_await sleep(statusDelay);
    // stuckStatus, when set, hides engineStatus: the engine then keeps giving one answer whatever
    // was started or stopped.
    co_return stuckStatus.isEmpty() ? QString(engineStatus) : QString(stuckStatus);
  }
  // Matches by prefix: "selectOutbound" counts every choice, "selectOutbound select jp-tokyo-1"
  // just that one. "urlTest" would count the "urlTestGroup" calls as well.
  int count(const QString& prefix) const {
    int n = 0;
    for (const auto& c : calls) n += c.startsWith(prefix);
    return n;
  }

  bool selectResult = true;
  QString selectFailure;
  QMap<QString, qint64> single;
  // Without a value the group test as a whole failed; a map that lacks a server means that only
  // this server gave no answer.
  std::optional<QVariantMap> group;
  QString stuckStatus;
  std::chrono::milliseconds statusDelay{0};
  std::chrono::milliseconds groupDelay{0};
  QString groupFailure;
};

class Catalog : public ::testing::Test, public BasicStateWorld<ClashBackend> {
 protected:
  void SetUp() override {
    enroll(kAccountA);
    timing.lastErrorDelay = 1ms;
    timing.debugTailDelay = 1ms;
    timing.autoLatencyDelay = 1h;  // only the tests start latency tests
    timing.disconnectConfirmLimit = 50ms;
    timing.nativeStopWait = 300ms;
    timing.nativeStopPoll = 20ms;
    timing.nativeStatusQueryLimit = 200ms;
    timing.engineBoundarySettle = 10ms;
    start();
    // Starting the state may leave calls, writes and events behind; they are dropped so that exact
    // comparisons in the tests hold.
    backend->calls.clear();
    backend->sharedWrites.clear();
    telemetry->events.clear();
  }
  void settle() { waitBlocking(sleep(20ms)); }
  // The engine reports a settled tunnel over `method`.
  void connected(const QString& method = QStringLiteral("vless_reality")) {
    // Set before the signal, so a status query made in reaction to it agrees with what the signal
    // says.
    backend->engineStatus = QStringLiteral("Started");
    emit backend->statusChanged({{"status", "Started"}, {"statusCode", 2}});
    settle();
    CatalogTestAccess::setActiveMethod(*state, method);
    ASSERT_TRUE(state->isConnected());
    backend->calls.clear();
    telemetry->events.clear();
  }
  QStringList ids() const {
    QStringList out;
    for (const auto& s : state->servers()) out << s.id;
    return out;
  }
  static QList<Server> three() {
    return {Server{"nl-amsterdam", "Amsterdam", "🇳🇱", "Netherlands"}, Server{"de-fra", "Frankfurt", "🇩🇪", "Germany"},
            Server{"jp-tokyo-1", "Tokyo 1", "🇯🇵", "Japan"}};
  }
};

}  // namespace kiv::test
