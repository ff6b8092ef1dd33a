// Status and protection refreshes, the serial path of user operations, and reconciling the
// screen and the runtime files with what the backend reports.
#include <QCoreApplication>
#include <QElapsedTimer>

#include "core/telemetry.h"
#include "state/vpn_state.h"
#include "tunnel/user_text.h"

namespace kiv {

namespace {
// Reads that may outlive their wait keep the backend alive until they end.
QCoro::Task<QString> statusKeepingBackend(std::shared_ptr<VpnBackend> backend) { co_return co_await backend->getVPNStatus(); }

QCoro::Task<QString> lastErrorKeepingBackend(std::shared_ptr<VpnBackend> backend) {
  co_return co_await backend->getLastError();
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// refreshes

QCoro::Task<void> VpnState::refreshStatus() {
  QPointer<VpnState> self(this);
  try {
    const QString engineStatus = co_await backend_->getVPNStatus();
    if (!self) co_return;
    // A running operation owns the screen until it ends (and then reconciles itself).
    if (_operationRunning() || operations_.busy()) {
      co_await refreshProtection();
      co_return;
    }
    machine_.setReasserting(engineStatus == QLatin1String("Reasserting"));
    status_ = _mapStatus(engineStatus);
    statusCode_ = _statusToCode(engineStatus);
    co_await refreshProtection();
    if (!self) co_return;
    notifyListeners();
  } catch (...) {
    if (self) setError(currentErrorText());
  }
}

QCoro::Task<void> VpnState::refreshProtection() {
  if (killSwitchBusy() || work_.runs(tunnel::Work::protectionRefresh) || disposed()) co_return;
  QPointer<VpnState> self(this);
  work_.begin(tunnel::Work::protectionRefresh);
  const int generation = protectionGeneration_;
  std::exception_ptr failure;
  const VpnProtectionPhase before = protection_.phase;
  try {
    // One guard query at a time: a query this refresh stops waiting for runs on, and later
    // refreshes wait for it instead of sending another.
    auto query = protectionQuery_;
    if (!query || query->done) {
      query = std::make_shared<detail::Race<VpnProtectionSnapshot>>();
      protectionQuery_ = query;
      detail::runInto<VpnProtectionSnapshot>(
          [](std::shared_ptr<VpnBackend> backend) -> QCoro::Task<VpnProtectionSnapshot> {
            co_return co_await backend->getProtectionState();
          }(backend_),
          query);
    }
    if (!query->done) co_await waitFor(query->signal, timing_.protectionLimit);
    if (!self) co_return;
    if (!query->done) throw KivError::timeout(timing_.protectionLimit, kFutureNotCompleted);
    if (query->error) std::rethrow_exception(query->error);
    const VpnProtectionSnapshot snapshot = *query->value;
    if (self && !disposed() && generation == protectionGeneration_) {
      const bool changed = snapshot.phase != protection_.phase || snapshot.message != protection_.message;
      protection_ = snapshot;
      if (snapshot.phase == VpnProtectionPhase::blocked || snapshot.phase == VpnProtectionPhase::forwarding ||
          snapshot.phase == VpnProtectionPhase::off) {
        const bool guardOn = snapshot.phase != VpnProtectionPhase::off;
        if (guardOn != killSwitch()) {
          settings_.setKillSwitch(guardOn);
          // The guard did answer: a preference that cannot be saved does not unsettle its snapshot.
          try {
            prefs()->setBool(QStringLiteral("kill_switch"), killSwitch());
          } catch (...) {
            const auto error = std::current_exception();
            _log(QStringLiteral("kill switch setting not saved: ") + describeError(error).text);
            spawn(telemetry().captureException(error, QStringLiteral("kill_switch_persist_failed")));
          }
        }
      }
      if (changed) notifyListeners();
      // An unconfirmed snapshot is no answer: the asking goes on until the guard says its state.
      if (snapshot.phase != VpnProtectionPhase::unconfirmed) guardAsksLeft_ = 0;
      else if (guardAsksLeft_ > 0) _askGuardSoon();
      _carryOutOwedStop();
      // The guard answers again after it was gone: a user who was connected is connected again
      // (a tunnel it left blocked is restarted through the protected start).
      if (before == VpnProtectionPhase::unconfirmed && snapshot.phase != VpnProtectionPhase::unconfirmed &&
          snapshot.phase != VpnProtectionPhase::requiresAction && machine_.wantsUp() && !isReasserting() &&
          !machine_.reconnectArmed() && !_operationRunning() && !operations_.busy() && isActivated()) {
        if (statusCode_ == 0) {
          _log(QStringLiteral("protection service answers again — reconnecting"));
          spawn(telemetry().logEvent(QStringLiteral("guard_returned_reconnect"), {.fields = _ctxFields()}));
          spawn(connect(true));
        } else if (statusCode_ == 2 && snapshot.phase == VpnProtectionPhase::blocked) {
          _log(QStringLiteral("protection service answers again — restarting the blocked tunnel"));
          spawn(telemetry().logEvent(QStringLiteral("guard_returned_restart"), {.fields = _ctxFields()}));
          spawn(_serial([self]() -> QCoro::Task<void> {
            return [](QPointer<VpnState> s) -> QCoro::Task<void> {
              if (!s || s->statusCode_ != 2) co_return;
              co_await s->disconnect(false, /*userInitiated=*/false);
              if (!s || s->disposed() || s->statusCode_ != 0) co_return;
              co_await s->connect(true);
            }(self);
          }));
        }
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && self) {
    if (!disposed() && generation == protectionGeneration_) {
      protection_ = VpnProtectionSnapshot{};
      notifyListeners();
    }
    if (guardAsksLeft_ > 0) _askGuardSoon();
    co_await telemetry().captureException(failure, QStringLiteral("kill_switch_status_failed"));
  }
  if (self) work_.end(tunnel::Work::protectionRefresh);
}

// ---------------------------------------------------------------------------------------------
// one serial path for user operations, and reconciling from the backend

QCoro::Task<void> VpnState::_reconcileFromBackend() {
  if (disposed() || isConnecting()) co_return;
  QPointer<VpnState> self(this);
  QString engineStatus;
  try {
    engineStatus = co_await withTimeLimit(statusKeepingBackend(backend_), timing_.nativeStatusQueryLimit);
  } catch (...) {
    if (self) _log(QStringLiteral("status reconcile failed: ") + currentErrorText());
    co_return;
  }
  if (!self || disposed() || isConnecting()) co_return;
  const int code = _statusToCode(engineStatus);
  const bool reasserting = engineStatus == QLatin1String("Reasserting");
  if (code == statusCode_ && reasserting == isReasserting()) co_return;
  // An accepted start is ended by the engine's own exit report, not by a status read that may
  // predate the start.
  if (statusCode_ == 1 && code == 0) co_return;
  _log(QStringLiteral("reconcile: screen ") + status_ + QStringLiteral(", engine ") + engineStatus);
  co_await _onStatusEvent(QVariantMap{{QStringLiteral("status"), engineStatus}, {QStringLiteral("statusCode"), code}});
}

QCoro::Task<QString> VpnState::_backendReason(QString fallback) {
  QPointer<VpnState> self(this);
  QString reason;
  try {
    reason = co_await withTimeLimit(lastErrorKeepingBackend(backend_), timing_.nativeStatusQueryLimit);
  } catch (...) {
    reason.clear();
  }
  if (!self) co_return QString();
  co_return reason.trimmed().isEmpty() ? fallback : reason;
}

QString VpnState::_shownBackendReason(const QString& reason) const {
  const QString text = tunnel::withoutErrorNumber(reason);
  return tunnel::shownText(backend_->lastFailure(), QCoreApplication::translate("Kiv", text.toUtf8().constData()));
}

QCoro::Task<void> VpnState::_waitForConnectToEnd() {
  QPointer<VpnState> self(this);
  while (self && isConnecting() && connectRunning_) {
    CompletionPtr running = connectRunning_;
    co_await waitFor(running);
  }
}

QCoro::Task<void> VpnState::_serial(std::function<QCoro::Task<void>()> operation) {
  QPointer<VpnState> self(this);
  co_await operations_.run<void>([self, operation]() -> QCoro::Task<void> {
    return [](QPointer<VpnState> s, std::function<QCoro::Task<void>()> op) -> QCoro::Task<void> {
      if (!s || s->disposed()) co_return;
      std::exception_ptr failure;
      try {
        co_await op();
      } catch (...) {
        failure = std::current_exception();
      }
      if (!s || s->disposed()) co_return;
      // Each operation ends showing what the backend reports.
      co_await s->_reconcileFromBackend();
      if (failure) std::rethrow_exception(failure);
    }(self, operation);
  });
}

// ---------------------------------------------------------------------------------------------
// reconciliation

bool VpnState::_nativeConfigLooksStale(const QString& configText) const {
  if (configText.isEmpty() || configText == QLatin1String("{}")) return false;
  const auto doc = parseJson(configText);
  if (!doc || !doc->is_object()) return true;
  const auto outbounds = doc->find("outbounds");
  if (outbounds == doc->end() || !outbounds->is_array()) return true;
  const std::string selected = toStd(selectedServerId());
  for (const auto& ob : *outbounds) {
    if (!ob.is_object()) continue;
    const QString type = jsonString(ob, "type");
    if (type != QLatin1String("selector") && type != QLatin1String("urltest")) continue;
    const auto members = ob.find("outbounds");
    if (members == ob.end() || !members->is_array()) continue;
    bool contains = false;
    for (const auto& m : *members)
      if (m.is_string() && m.get<std::string>() == selected) contains = true;
    if (!contains) continue;
    const auto def = ob.find("default");
    if (def != ob.end() && def->is_string()) return def->get<std::string>() != selected;
    return true;
  }
  return false;
}

QCoro::Task<QString> VpnState::_readSharedDefaultLimited(QString key) {
  co_return co_await withTimeLimit(backend_->getSharedDefault(key), timing_.sharedDefaultReadLimit);
}

QCoro::Task<void> VpnState::_reconcileNativeRuntimeState(bool force) {
  if (statusCode_ == 1 || statusCode_ == 2 || isReasserting() || machine_.reconnectArmed()) co_return;
  QPointer<VpnState> self(this);
  try {
    const QString storedMethod = co_await _readSharedDefaultLimited(QStringLiteral("bypass_method"));
    if (!self) co_return;
    const QString storedServer = co_await _readSharedDefaultLimited(QStringLiteral("selected_server"));
    if (!self) co_return;
    const QString storedConfig = co_await _readSharedDefaultLimited(QStringLiteral("singbox_config"));
    if (!self) co_return;
    bool stale = force || (!storedMethod.isEmpty() && storedMethod != bypassMethod()) ||
                 (!storedServer.isEmpty() && storedServer != selectedServerId()) || _nativeConfigLooksStale(storedConfig);
    if (!stale) {
      for (const char* key : {"vk_turn_link", "vk_turn_exit_addr", "vk_turn_wg_server_pubkey",
                              "vk_turn_wg_client_privkey", "vk_turn_wg_client_ip"}) {
        const QString v = co_await _readSharedDefaultLimited(QString::fromLatin1(key));
        if (!self) co_return;
        if (!v.isEmpty()) {
          stale = true;
          break;
        }
      }
    }
    if (!stale) co_return;
    _log(QStringLiteral("clearing stale native runtime payloads — server=") + selectedServerId() +
         QStringLiteral(" method=") + bypassMethod());
    const bool cleared = co_await backend_->clearRuntimeState();
    if (!self) co_return;
    if (!cleared) throw KivError::plain(QStringLiteral("clearing the runtime state failed"));  // technical cause
    co_await _syncSharedDefaults();
  } catch (...) {
    const auto error = std::current_exception();
    if (!self) co_return;
    _log(QStringLiteral("native runtime reconciliation failed: ") + describeError(error).text);
    spawn(telemetry().captureException(error, QStringLiteral("native_reconciliation_failed")));
  }
}

}  // namespace kiv
