// Disconnect: the user's and the client's own stops, and a stop owed until the guard answers.
#include <QCoreApplication>
#include <QElapsedTimer>

#include "core/telemetry.h"
#include "state/vpn_state.h"
#include "tunnel/user_text.h"

namespace kiv {

namespace {
// Both failures of a stop that a restart depends on use this text: the backend's refusal and a
// status code that never reaches 0.
QString stopBeforeRestartText() {
  return QCoreApplication::translate("Kiv", "The VPN did not stop, so it could not restart. Disconnect and connect again.");
}

// The engine still ran when a restart needed it stopped: the code stays in the log.
tunnel::ShownError notStoppedBeforeRestart(int statusCode) {
  // The second argument is the technical cause with the status code. The third is the sentence
  // that tunnel::shownText puts on screen.
  return tunnel::ShownError(ErrorKind::State,
                            QStringLiteral("Native VPN did not report stopped before reconnect (statusCode=") +  // technical cause
                                QString::number(statusCode) + QStringLiteral(")"),
                            stopBeforeRestartText());
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// disconnect

void VpnState::_markUserDisconnectRequested() {
  // Runs for a fresh user stop and also for one that joins a running stop, so the user's wish is
  // recorded even when an internal stop came first.
  machine_.userDisconnect();
  ++userDisconnectGeneration_;
  _cancelAutoReconnect(true);
}


// One stop runs at a time. A call that finds one pending waits for it and starts no second;
// otherwise _runDisconnect does the work.
QCoro::Task<void> VpnState::disconnect(bool requireNativeStop, bool userInitiated) {
  if (pendingDisconnect_) {
    if (userInitiated) _markUserDisconnectRequested();
    QPointer<VpnState> self(this);
    co_await waitFor(pendingDisconnect_);
    if (!self) co_return;
    // The completion carries no error, and the stop that was joined may have been started without
    // requireNativeStop. A caller that needs the engine down therefore checks the status code
    // itself.
    if (requireNativeStop && statusCode_ != 0)
      throw notStoppedBeforeRestart(statusCode_);
    co_return;
  }
  co_await _runDisconnect(requireNativeStop, userInitiated);
}

// The value of then counts only when this call starts the stop. When it joins a running one, that
// stop keeps the follow-up it was started with.
QCoro::Task<void> VpnState::_internalStop(tunnel::After then, bool requireNativeStop) {
  if (!pendingDisconnect_) co_return co_await _runDisconnect(requireNativeStop, false, then);
  co_await disconnect(requireNativeStop, /*userInitiated=*/false);
}

// Asks the backend to stop, waits for status code 0, and settles the state machine. Every way out
// completes the pending signal, because joined callers wait on it without a limit.
QCoro::Task<void> VpnState::_runDisconnect(bool requireNativeStop, bool userInitiated, tunnel::After then) {
  QPointer<VpnState> self(this);
  const bool wasConnected = isConnected();
  _log(QStringLiteral("disconnect() — was connected=") + (wasConnected ? QStringLiteral("true") : QStringLiteral("false")));
  if (userInitiated) _markUserDisconnectRequested();
  else _cancelAutoReconnect(true);
  // A user stop overrides the follow-up: nothing may start after it, whatever the caller passed.
  machine_.disconnecting(userInitiated ? tunnel::After::nothing : then);
  CompletionPtr pending = makeCompletion();
  // Published before the first co_await, so a call that arrives during the suspension joins this
  // stop. The local copy lets the signal be completed even after this object is gone.
  pendingDisconnect_ = pending;
  errorMessage_.reset();
  cancelReason_.clear();
  if (bypassLiveApplyTimer_) bypassLiveApplyTimer_->stop();  // it belonged to the session that ends
  std::exception_ptr failure;
  co_await telemetry().logEvent(QStringLiteral("disconnect_requested"),
                                {.fields = Json{{"was_connected", wasConnected},
                                                {"server", selectedServerId()},
                                                {"method", activeMethod_},
                                                {"network_type", networkType_}}});
  if (!self) {
    pending->complete();
    co_return;
  }
  // Inside the block a vanished object is reported by throwing, not by co_return, so control still
  // reaches the completion at the end.
  try {
    QElapsedTimer watch;
    watch.start();
    auto backend = backend_;
    const bool stopped = co_await backend->stopVPN();
    if (!self) throw KivError::state(QStringLiteral("disposed"));
    _log(QStringLiteral("disconnect: stopVPN returned ") + (stopped ? QStringLiteral("true") : QStringLiteral("false")) +
         QStringLiteral(" in ") + QString::number(watch.elapsed()) + QStringLiteral("ms"));
    // A refusal here is not a failure: no exception is kept, so the machine is not marked as
    // failed and the caller returns normally.
    if (!stopped && !requireNativeStop) {
      // The engine still runs: the screen keeps what the backend reports, with its reason.
      const QString reason = co_await _backendReason(QString::fromUtf8(QT_TRANSLATE_NOOP("Kiv", "The VPN could not be stopped. Try again.")));
      if (!self) throw KivError::state(QStringLiteral("disposed"));
      _log(QStringLiteral("disconnect: stop refused: ") + reason);
      spawn(telemetry().logEvent(QStringLiteral("disconnect_refused"),
                                 {.level = QStringLiteral("error"), .message = reason, .fields = _ctxFields()}));
      if (!isConnecting()) {
        co_await _reconcileFromBackend();
        if (!self) throw KivError::state(QStringLiteral("disposed"));
      }
      // Set after the reconciliation, so the backend's reason is the last message written before
      // listeners are told.
      errorMessage_ = _shownBackendReason(reason);
      if (userInitiated) {
        // Only a user's stop is handed on as refused and followed by asking the guard. An internal
        // stop leaves just the message.
        machine_.stopRefused({*errorMessage_, protection_.phase == VpnProtectionPhase::blocked});
        _askGuardSoon();
      }
      notifyListeners();
    } else if (!stopped && requireNativeStop) {
      co_await telemetry().logEvent(QStringLiteral("disconnect_native_stop_failed"),
                                    {.level = QStringLiteral("error"),
                                     .message = QStringLiteral("Native stopVPN returned false before reconnect"),  // technical cause
                                     .fields = Json{{"server", selectedServerId()},
                                                    {"method", activeMethod_},
                                                    {"status_code", statusCode_},
                                                    {"network_type", networkType_}},
                                     .metrics = Json{{"wait_ms", watch.elapsed()}}});
      // Caught below like any other failure, so state and telemetry are settled first; the last
      // line then rethrows it to the caller that required the stop.
      throw tunnel::ShownError(ErrorKind::State, QStringLiteral("Native VPN stop failed before reconnect"),  // technical cause
                               stopBeforeRestartText());
    }
    // A true result from stopVPN does not end the matter while the status code is still not 0. The
    // wait is limited by disconnectConfirmLimit.
    if (self && stopped && statusCode_ != 0) {
      // Wait for a code-0 event; the status listener keeps statusCode current meanwhile.
      auto stoppedSignal = makeCompletion();
      auto conn = connect(backend.get(), &VpnBackend::statusChanged, stoppedSignal.get(),
                          [stoppedSignal](const QVariantMap& event) {
                            const auto p = _parseStatusEvent(event);
                            if (p && p->code == 0) stoppedSignal->complete();
                          });
      co_await waitFor(stoppedSignal, timing_.disconnectConfirmLimit);
      // The handler holds a reference to the signal, so dropping the connection is also what lets
      // the signal be freed. Without it, handlers would pile up on the backend with each stop.
      QObject::disconnect(conn);
      // Let the status listener run for the event that ended the wait.
      co_await sleep(0ms);
    }
    if (!self) throw KivError::state(QStringLiteral("disposed"));
    if (stopped && statusCode_ != 0 && !isConnecting()) {
      // No event arrived in time: the backend's own answer decides.
      co_await _reconcileFromBackend();
      if (!self) throw KivError::state(QStringLiteral("disposed"));
    }
    if (stopped && statusCode_ != 0 && !isConnecting()) {
      _log(QStringLiteral("disconnect: VPN still statusCode=") + QString::number(statusCode_) + QStringLiteral(" after ") +
           QString::number(watch.elapsed()) + QStringLiteral("ms — forcing state"));  // technical cause
      spawn(telemetry().logEvent(QStringLiteral("disconnect_timeout"),
                                 {.level = QStringLiteral("warning"),
                                  .fields = Json{{"final_status_code", statusCode_},
                                                 {"server", selectedServerId()},
                                                 {"method", activeMethod_}},
                                  .metrics = Json{{"wait_ms", watch.elapsed()}}}));
      // An unconfirmed stop is an error only for a restart. Otherwise a message with the current
      // status text is shown and the method goes on.
      if (requireNativeStop)
        throw notStoppedBeforeRestart(statusCode_);
      errorMessage_ = QCoreApplication::translate("Kiv", "The VPN did not confirm that it stopped (%1).").arg(status_);
      notifyListeners();
    }
    // A refused stop keeps the connect time, since the session still runs.
    if (stopped) connectedAt_.reset();
    spawn(telemetry().flushQueue(QStringLiteral("disconnect")));
  } catch (...) {
    // C++ does not allow co_await in a catch handler, so the exception is kept and dealt with
    // after the block.
    failure = std::current_exception();
  }
  // The phase is checked too: if something else moved the machine on during the awaits, this stop
  // must not overwrite it.
  if (self && !failure && statusCode_ == 0 && machine_.phase() == tunnel::Phase::disconnecting)
    machine_.disconnected();
  if (failure && self) {
    const QString text = describeError(failure).text;
    machine_.failed({tunnel::shownText(failure), protection_.phase == VpnProtectionPhase::blocked});
    co_await telemetry().logEvent(QStringLiteral("disconnect_failed"),
                                  {.level = QStringLiteral("error"), .message = text, .fields = _ctxFields()});
    co_await telemetry().captureException(failure, QStringLiteral("disconnect_failed"), {.message = text});
    // Checked again because the two telemetry calls above suspend, and the object may go away
    // meanwhile.
    if (self) setError(tunnel::shownText(failure));
  }
  // State first: waiters resume inside complete(), and a disconnect one of them starts must find
  // none running.
  if (self) {
    // Cleared only if it is still this stop's own signal, so a later stop's signal is not lost.
    if (pendingDisconnect_ == pending) pendingDisconnect_.reset();
    machine_.engineStopping(false);
  }
  pending->complete();
  // Callers that did not require the stop learn of the failure from the state and the message, not
  // from an exception.
  if (failure && requireNativeStop) std::rethrow_exception(failure);
}

// Schedules one protection refresh after guardAskInterval. A call while a timer is active does
// nothing.
void VpnState::_askGuardSoon() {
  if (disposed() || (guardAskTimer_ && guardAskTimer_->isActive())) return;
  // The allowance is refilled only when used up: a call with 37 asks left goes on from 37, while
  // one at 0 starts again from 60.
  if (guardAsksLeft_ <= 0) guardAsksLeft_ = 60;
  auto* timer = new QTimer(this);
  timer->setSingleShot(true);
  timer->setInterval(timing_.guardAskInterval);
  guardAskTimer_ = timer;
  // A single-shot timer is already inactive when it fires, so a call made from the refresh can arm
  // the next ask.
  QObject::connect(timer, &QTimer::timeout, this, [this, timer] {
    timer->deleteLater();
    --guardAsksLeft_;
    spawn(refreshProtection());
  });
  timer->start();
}

// Settles a user stop that was refused earlier. If the engine is already at code 0 and not
// reasserting, only the state machine is updated.
void VpnState::_carryOutOwedStop() {
  if (!machine_.stopOwed() || disposed()) return;
  if (statusCode_ == 0 && !isReasserting()) {
    machine_.disconnected();
    return;
  }
  // The stop stays owed while another operation runs, so a later call can carry it out.
  if (_operationRunning() || operations_.busy()) return;
  _log(QStringLiteral("protection service answers — carrying out the user's disconnect"));
  machine_.disconnecting(tunnel::After::nothing);
  QPointer<VpnState> self(this);
  // The pointer is passed as a parameter so that it is copied into the coroutine's frame. A
  // captured one would live in the lambda object, which may be gone before the coroutine resumes.
  spawn(_serial([self]() -> QCoro::Task<void> {
    return [](QPointer<VpnState> s) -> QCoro::Task<void> {
      // Checked when the queued task gets its turn: if the user's stop no longer stands by then,
      // nothing is stopped.
      if (!s || s->disposed() || !s->machine_.userStopped()) co_return;
      co_await s->disconnect();
    }(self);
  }));
}

}  // namespace kiv
