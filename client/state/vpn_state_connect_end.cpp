// How a connect ends other than up: cancelled by a stop (the engine it started is stopped), or
// failed, with what the user reads and what the report keeps.
#include <QCoreApplication>
#include <QElapsedTimer>

#include "core/telemetry.h"
#include "state/connect_run.h"
#include "tunnel/user_text.h"

namespace kiv {

namespace {
QString boolText(bool v) { return v ? QStringLiteral("true") : QStringLiteral("false"); }
}  // namespace

// Returns true when the connect is over and the caller must return at once: either a stop changed
// machine_.stopSerial() since the run took its generation, or this object was destroyed during a
// wait. Callers pass the result of startVPN as stopNative, so an engine that refused to start is
// not asked to stop.
QCoro::Task<bool> VpnState::_cancelConnectIfUserDisconnected(quint64 generation, QString phase, bool stopNative) {
  if (machine_.stopSerial() == generation) co_return false;
  QPointer<VpnState> self(this);
  _log(QStringLiteral("connect canceled by explicit user disconnect at phase=") + phase);
  Json fields{{"connect_phase", phase}};
  // update() overwrites equal keys, so a connect_phase in _ctxFields() would replace the one set
  // here.
  fields.update(_ctxFields());
  QString stopRefused;
  if (stopNative) {
    auto backend = backend_;
    QElapsedTimer watch;
    watch.start();
    try {
      const bool stopped = co_await backend->stopVPN();
      if (!self) co_return true;
      _log(QStringLiteral("connect cancel native stop returned ") + boolText(stopped) + QStringLiteral(" in ") +
           QString::number(watch.elapsed()) + QStringLiteral("ms"));
      if (!stopped) {
        // A non-empty stopRefused is what later tells a refused stop from the other outcomes.
        stopRefused = co_await _backendReason(QString::fromUtf8(QT_TRANSLATE_NOOP("Kiv", "The VPN could not be stopped. Try again.")));
        if (!self) co_return true;
      }
    } catch (...) {
      // The exception is held first, then self is checked, because the object may have gone while
      // stopVPN was suspended and the log call below uses it.
      const auto error = std::current_exception();
      if (!self) co_return true;
      const QString text = describeError(error).text;
      _log(QStringLiteral("connect cancel native stop failed: ") + text);
      spawn(telemetry().captureException(error, QStringLiteral("connect_cancel_native_stop_failed"),
                                         {.fields = fields, .message = text}));
    }
  }
  // Event and session end are awaited in this order, before any screen state changes; self is
  // checked after each wait.
  co_await telemetry().logEvent(QStringLiteral("connect_canceled_by_user_disconnect"), {.fields = fields});
  if (!self) co_return true;
  co_await telemetry().endSession(QStringLiteral("canceled"), QStringLiteral("user_disconnect"), Json::object());
  if (!self) co_return true;
  if (!stopRefused.isEmpty()) {
    // The engine still runs: the screen shows it, with the backend's reason.
    errorMessage_ = _shownBackendReason(stopRefused);
    notifyListeners();
    // Still true, since the connect is cancelled either way. status_ and statusCode_ stay
    // untouched here; connect() then settles them through _reconcileFromBackend().
    co_return true;
  }
  // An abandoned operation's failure stays on screen; a user's disconnect clears the error.
  if (cancelReason_.isEmpty()) errorMessage_.reset();
  else errorMessage_ = cancelReason_;
  status_ = QStringLiteral("Disconnected");
  statusCode_ = 0;
  machine_.setReasserting(false);
  notifyListeners();
  co_return true;
}


// Runs while connect() still counts as work in progress. An exception leaving it is caught and
// logged there.
QCoro::Task<void> VpnState::_connectFailed(ConnectRun& run, std::exception_ptr error) {
  QPointer<VpnState> self(this);
  // The phase tells whether startVPN may have been reached: a failure in save_config gives
  // stopEngine false, one in start_vpn gives true.
  const QString phase = run.phase;
  // An explicit disconnect of the user wins over the failure.
  const bool stopEngine = phase == QLatin1String("start_vpn") || phase == QLatin1String("awaiting_handshake") ||
                          phase == QLatin1String("verify_egress");
  if (co_await _cancelConnectIfUserDisconnected(run.generation, phase, stopEngine)) co_return;
  if (!self) co_return;
  const ErrorInfo info = describeError(error);
  _log(QStringLiteral("connect failed at phase=") + phase + QStringLiteral(": ") + info.text);
  _log(QStringLiteral("connect failed stack: ") + info.typeName + QStringLiteral(" (no stack trace)"));
  const QString reason = classifyDisconnectReason(info.text);
  // Read once before the telemetry waits, so the event and the session end carry the same
  // duration.
  const qint64 elapsed = run.overall.elapsed();
  Json fields{{"disconnect_reason", reason}, {"connect_phase", phase}};
  fields.update(_ctxFields());
  co_await telemetry().logEvent(QStringLiteral("connect_failed"), {.level = QStringLiteral("error"),
                                                                   .message = info.text,
                                                                   .fields = fields,
                                                                   .metrics = Json{{"elapsed_ms", elapsed}}});
  if (!self) co_return;
  Json captureFields{{"connect_phase", phase}};
  captureFields.update(_ctxFields());
  // Spawned, not awaited: the capture does not hold up the session end or the screen.
  spawn(telemetry().captureException(info, QStringLiteral("connect_failed"), {.fields = captureFields}));
  co_await telemetry().endSession(QStringLiteral("failed"), reason, Json{{"elapsed_ms", elapsed}});
  if (!self) co_return;
  spawn(telemetry().flushQueue(QStringLiteral("connect_failed")));
  // The failure's text is what the home screen shows.
  const QString shown = tunnel::shownText(error);
  // The machine gets both texts: the one the user reads and the technical one from
  // describeError().
  machine_.failed({shown, protection_.phase == VpnProtectionPhase::blocked, info.text});
  errorMessage_ = shown;
  status_ = QStringLiteral("Disconnected");
  // connect() schedules another automatic attempt only if this is still 0 after it has reconciled
  // with the backend.
  statusCode_ = 0;
  notifyListeners();
}

}  // namespace kiv
