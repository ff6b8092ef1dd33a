// The state object over fakes (engine side, panel, diagnostics, telemetry) and a profile folder of
// its own: what a test of the state object, a screen or the shell starts from.
//
//   StateWorld w;                 // fakes made, telemetry installed, profile empty
//   w.enroll();                   // an account and the privacy notice accepted
//   VpnState& s = w.start();      // made (with w.timing) and initialised
//   KivVpnAppState root(w.factory());  // or: the shell makes it (support/shell_world.h)
//
// A test fixture derives from ::testing::Test and the world; one whose engine side is a fake of
// its own takes BasicStateWorld<ThatFake> (and a policy fake, BasicStateWorld<ThatFake, ItsPolicy>),
// whose `backend` (and `policy`) then have that type.
#pragma once

#include <QDateTime>
#include <QList>
#include <QSslCertificate>
#include <QTemporaryDir>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>

#include "core/preferences.h"
#include "core/telemetry.h"
#include "state/vpn_state.h"
#include "support/fakes.h"

namespace kiv::test {

// An enrolled account's subscription URL (the built-in one, kDefaultUrl, means "not enrolled").
inline const QString kAccountUrl = QStringLiteral("https://panel.kiv.test:9443/subs/k7f3a9d2e41b8c60/config.json");

template <class Engine = FakeBackend, class Policy = PolicySource>
class BasicStateWorld {
 public:
  explicit BasicStateWorld(std::shared_ptr<Engine> engineSide = std::make_shared<Engine>())
      : backend(std::move(engineSide)) {
    installTelemetry(telemetry);
  }
  BasicStateWorld(const BasicStateWorld&) = delete;
  BasicStateWorld& operator=(const BasicStateWorld&) = delete;
  ~BasicStateWorld() {
    // The state object may still log while it goes.
    state.reset();
    installTelemetry(nullptr);
  }

  // An account (`url`) and the privacy notice accepted: init leads to the home route.
  BasicStateWorld& enroll(const QString& url = kAccountUrl) {
    prefs->setString("subscription_url", url);
    prefs->setBool("privacy_disclosure_v1", true);
    return *this;
  }

  // A fresh start within one test (a fixture's SetUp, which a table of cases may call again): the
  // state object gone, new fakes and telemetry, preferences in a new file of the profile folder.
  // The policy, the clock and the timing stay.
  void renew() {
    state.reset();
    telemetry = std::make_shared<FakeTelemetry>();
    installTelemetry(telemetry);
    prefs = std::make_shared<Preferences>(dir.filePath(QStringLiteral("prefs%1.ini").arg(++renewals_)));
    backend = std::make_shared<Engine>();
    panel = std::make_shared<FakePanel>();
    diagnostics = std::make_shared<FakeDiagnostics>();
  }

  // The collaborators over this world's fakes and preferences.
  VpnStateDeps deps() const {
    VpnStateDeps d;
    d.backend = backend;
    d.panel = panelClient ? panelClient : std::shared_ptr<PanelClient>(panel);
    d.diagnostics = diagnostics;
    d.preferences = [p = prefs] { return p; };
    d.defaultSubscriptionUrl = kDefaultUrl;
    d.serviceBaseUrl = serviceBaseUrl;
    d.policy = policy;
    if (now) d.now = now;
    d.egressProbeUrl = egressProbeUrl;
    d.egressProbeTrust = egressProbeTrust;
    return d;
  }
  // A state object over them, with `timing`.
  std::unique_ptr<VpnState> make() const {
    auto s = std::make_unique<VpnState>(deps());
    s->setTiming(timing);
    return s;
  }
  // For the shell, which makes its state object itself.
  std::function<std::unique_ptr<VpnState>()> factory() const {
    return [this] { return make(); };
  }

  // Timings that keep what a test does not look at out of its way.
  static VpnStateTiming quietTiming() {
    VpnStateTiming t;
    t.autoLatencyDelay = std::chrono::hours(1);
    return t;
  }
  // `state` made, not yet initialised.
  VpnState& build() {
    state = make();
    return *state;
  }
  // `state` made and initialised.
  VpnState& start() {
    build();
    waitBlocking(state->init());
    return *state;
  }

  QTemporaryDir dir;  // the profile folder
  QString profile() const { return dir.path(); }
  std::shared_ptr<FakeTelemetry> telemetry = std::make_shared<FakeTelemetry>();
  std::shared_ptr<Preferences> prefs = std::make_shared<Preferences>(dir.filePath(QStringLiteral("prefs.ini")));
  std::shared_ptr<Engine> backend;
  std::shared_ptr<FakePanel> panel = std::make_shared<FakePanel>();
  std::shared_ptr<PanelClient> panelClient;  // when set, the state object talks to it, not to `panel`
  QString serviceBaseUrl;
  std::shared_ptr<FakeDiagnostics> diagnostics = std::make_shared<FakeDiagnostics>();
  std::shared_ptr<Policy> policy;  // the organisation's policy; none when unset
  std::function<QDateTime()> now;  // the state object's clock; the real one when unset
  QUrl egressProbeUrl;             // the stall check's probe and the certificates it trusts
  QList<QSslCertificate> egressProbeTrust;
  VpnStateTiming timing = quietTiming();
  std::unique_ptr<VpnState> state;

 private:
  int renewals_ = 0;
};

using StateWorld = BasicStateWorld<>;

}  // namespace kiv::test
