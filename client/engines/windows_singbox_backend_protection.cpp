// The engine backend's side of the guard conversation: requests, the protection state, the kill
// switch (with the protected restart), and the preparation and attachment of a guarded start.
#include <QCoreApplication>
#include <QTcpServer>

#include "core/async.h"
#include "core/telemetry.h"
#include "protection/guard_watch.h"
#include "protection/windows_protection.h"
#include "engines/windows_singbox_backend.h"

namespace kiv {

namespace {

const QString kStopped = backendStatus::stopped();

QCoro::Task<bool> falseTask() { co_return false; }

// Port 0 lets the system pick a free port. The number is read while the server still listens,
// because serverPort() gives 0 once it is closed; closing then releases the port for the engine's
// health inbound.
int freeLoopbackPort() {
  QTcpServer server;
  if (!server.listen(QHostAddress::LocalHost, 0))
    throw KivError(ErrorKind::Socket, QStringLiteral("No free loopback port: ") + server.errorString());
  const int port = server.serverPort();
  server.close();
  return port;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// protection

QCoro::Task<Json> WindowsSingboxBackend::_requestGuard(QStringList words) {
  // Counted in the log: a client at rest makes none (the guard tells it of every change).
  _log(QStringLiteral("guard request: ") + words.value(0));
  // Not a coroutine itself: the task goes straight to the caller. The log line above takes the
  // first word alone, so the token that _prepareGuard sends stays out of it.
  if (settings_.guardRequester) return settings_.guardRequester(std::move(words));
  return requestWindowsGuard(std::move(words),
                             GuardRelaySettings{settings_.applicationDirectory, settings_.guardTimeLimit});
}

// Only the pipe's own guard pushes: a replaced requester (a fake guard) has none to listen to.
void WindowsSingboxBackend::protectionWatchChanged(bool on) {
  if (!on || disposed_ || settings_.guardRequester) {
    guardWatch_.reset();
    return;
  }
  guardWatch_ = std::make_unique<GuardWatch>();
  connect(guardWatch_.get(), &GuardWatch::pushed, this, [this] { emit protectionPushed(); });
}

// Turns a failed request into an unconfirmed snapshot instead of throwing, so callers test the
// phase. It also brings killSwitch_ in line with the guard's answer, which _startVPN reads later
// when it decides whether to prepare and attach.
QCoro::Task<VpnProtectionSnapshot> WindowsSingboxBackend::getProtectionState() {
  QPointer<WindowsSingboxBackend> self(this);
  // A reply to a request sent before a kill-switch change describes the guard before it.
  const quint64 changesBefore = killSwitchChanges_;
  std::exception_ptr error;
  VpnProtectionSnapshot snapshot;
  bool blocked = false;
  try {
    const Json reply = co_await _requestGuard({QStringLiteral("status")});
    snapshot = VpnProtectionSnapshot::fromMap(toVariant(reply).toMap());
  } catch (const KivError& e) {
    // The message tells this case from an ordinary outage. It travels in the snapshot, where
    // _startVPN compares it again to choose its text.
    blocked = e.message() == kGuardBlockedMessage;
    error = std::current_exception();
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    if (self) _capture(error, QStringLiteral("windows_protection_status_failed"));
    co_return VpnProtectionSnapshot{
        VpnProtectionPhase::unconfirmed,
        blocked ? kGuardBlockedMessage : QStringLiteral("Protection service is unavailable.")};
  }
  // With the counter at 4, a change makes it 5 when sent and 6 when answered. A status request
  // begun at 4 or 5 and answered at 6 still returns its snapshot but leaves killSwitch_ alone. An
  // unconfirmed phase changes nothing either.
  if (self && killSwitchChanges_ == changesBefore) {
    if (snapshot.phase == VpnProtectionPhase::blocked || snapshot.phase == VpnProtectionPhase::forwarding)
      killSwitch_ = true;
    else if (snapshot.phase == VpnProtectionPhase::off)
      killSwitch_ = false;
  }
  co_return snapshot;
}

QCoro::Task<bool> WindowsSingboxBackend::setKillSwitch(bool enabled) {
  QPointer<WindowsSingboxBackend> self(this);
  // The backend may be gone by the time the queue reaches this job, so the pointer is tested
  // inside it, and falseTask supplies an answer of the right type.
  return serial_.run<bool>([self, enabled]() {
    if (!self) return falseTask();
    self->failure_ = {};
    return self->_tracked(self->_setKillSwitch(enabled));
  });
}

QCoro::Task<bool> WindowsSingboxBackend::_setKillSwitch(bool enabled) {
  QPointer<WindowsSingboxBackend> self(this);
  std::exception_ptr error;
  try {
    // Counted when sent and when answered (whatever the answer): status replies that overlap the
    // change in either direction are then older than it.
    ++killSwitchChanges_;
    Json reply;
    try {
      reply = co_await _requestGuard({enabled ? QStringLiteral("enable") : QStringLiteral("disable")});
    } catch (...) {
      if (self) ++killSwitchChanges_;
      throw;
    }
    if (!self) co_return false;
    ++killSwitchChanges_;
    const auto phase = VpnProtectionSnapshot::fromMap(toVariant(reply).toMap()).phase;
    // Blocked and forwarding both mean that protection is on. Unconfirmed satisfies neither
    // direction, so killSwitch_ then keeps its old value.
    const bool confirmed = enabled ? (phase == VpnProtectionPhase::blocked || phase == VpnProtectionPhase::forwarding)
                                   : phase == VpnProtectionPhase::off;
    if (!confirmed) {
      _fail(BackendFailure::Kind::unconfirmed,
            QCoreApplication::translate(
                "Kiv", "The protection service did not confirm the change. Wait a moment and try again."),
            QStringLiteral("kill switch %1 answered with phase %2").arg(enabled ? "on" : "off").arg(phaseName(phase)));
      co_return false;
    }
    // Set before the restart: _startVPN tests killSwitch_ and would call back into this method if
    // it were still false.
    killSwitch_ = enabled;
    if (enabled && engines_->any()) {
      // The protected restart. Protection is on whatever it gives; a restart that failed leaves
      // its reason as the last error and the engine reported stopped.
      const bool xrayRan = engines_->has(EngineKind::xray);
      const bool stopped = co_await _stopVPN();
      if (!self) co_return false;
      if (stopped) {
        // xrayRan was read before the stop, while the engine could still be asked. An engine
        // started as "direct" comes back as "singbox", which _startVPN sends down the same path.
        const bool restarted = co_await _startVPN(true, xrayRan ? QStringLiteral("xhttp") : QStringLiteral("singbox"));
        if (!self) co_return false;
        if (!restarted) {
          _log(QStringLiteral("protected restart failed: ") + lastError_);
          _emitStatus(kStopped);
        }
      }
    }
    _logEvent(QStringLiteral("windows_protection_changed"), QStringLiteral("info"), QString(),
              Json{{"enabled", enabled}});
    co_return true;
  } catch (...) {
    error = std::current_exception();
  }
  if (!self) co_return false;
  _capture(error, QStringLiteral("windows_protection_change_failed"));
  _failFrom(error, BackendFailure::Kind::refused,
            QCoreApplication::translate("Kiv", "Could not update internet protection. Try again."));
  lastError_ = QStringLiteral("Could not update internet protection.");
  co_return false;
}

// Returns the rewritten configuration, which the caller must write out before it starts the
// engine. The same port and token go into the plan and into the request, so both describe one
// health inbound. A reply other than blocked throws, and the start is abandoned.
QCoro::Task<QString> WindowsSingboxBackend::_prepareGuard(QString enginePath, QString configText, bool xray) {
  QPointer<WindowsSingboxBackend> self(this);
  const int healthPort = freeLoopbackPort();
  const QString token = newUrlSafeToken();
  // Stays without a value when the key is absent, which is distinct from a stored empty tag.
  std::optional<QString> startTag;
  if (xray) {
    co_await sharedDefaults_.load();
    if (!self) throw KivError::state(QStringLiteral("backend disposed"));
    if (sharedDefaults_.contains(QStringLiteral("xray_selected_outbound_tag")))
      startTag = sharedDefaults_.value(QStringLiteral("xray_selected_outbound_tag"));
  }
  const WindowsProtectionPlan plan =
      WindowsProtectionPlan::create(configText, token, healthPort, startTag, xray, settings_.probeHost);
  const Json reply = co_await _requestGuard({QStringLiteral("prepare"), guardEnginePath(enginePath), plan.serverAddress,
                                             QString::number(plan.serverPort), QString::number(healthPort), token});
  if (VpnProtectionSnapshot::fromMap(toVariant(reply).toMap()).phase != VpnProtectionPhase::blocked)
    throw KivError::plain(QStringLiteral("Protection did not confirm preparation"));
  co_return plan.configText;
}

// Needs the pid, so it runs once the engine process exists. Unlike _prepareGuard it also accepts
// forwarding; a throw lands in the start's handler, which stops the engine again.
QCoro::Task<void> WindowsSingboxBackend::_attachGuard(qint64 pid, QString alias) {
  const Json reply = co_await _requestGuard({QStringLiteral("attach"), QString::number(pid), alias});
  const auto phase = VpnProtectionSnapshot::fromMap(toVariant(reply).toMap()).phase;
  if (phase != VpnProtectionPhase::blocked && phase != VpnProtectionPhase::forwarding)
    throw KivError::plain(QStringLiteral("Protection did not attach to VPN"));
}

}  // namespace kiv
