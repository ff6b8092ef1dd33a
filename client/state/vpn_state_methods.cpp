// Switching the connection method, with the restart across the engine boundary and its rollback.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <utility>

#include "core/telemetry.h"
#include "state/vpn_state.h"
#include "tunnel/user_text.h"

namespace kiv {

namespace {
QString activeMethodFor(const QString& method) {
  return method == QLatin1String("xhttp") ? QStringLiteral("xhttp") : QStringLiteral("vless_reality");
}

QString methodSwitchFailed(const std::exception_ptr& failure) {
  //: %1 says what went wrong and what to do.
  return QCoreApplication::translate("Kiv", "Could not switch the connection method. %1").arg(tunnel::shownText(failure));
}
}  // namespace

QCoro::Task<void> VpnState::switchMethod(QString method) {
  QPointer<VpnState> self(this);
  if (isSwitching()) {
    // Kept for after the running switch: the last choice wins.
    keptMethod_ = method;
    _log(QStringLiteral("method switch under way — ") + method + QStringLiteral(" follows it"));
    co_return;
  }
  // A method the subscription offers but the organisation does not allow is refused as managed.
  if (method != bypassMethod() &&
      (settings_.policy().isLocked(QStringLiteral("method")) || (settings_.offeredMethods().contains(method) && !availableMethods().contains(method))) &&
      _refuseManaged(QStringLiteral("method")))
    co_return;
  if ((method != QLatin1String("direct") && method != QLatin1String("xhttp")) || !availableMethods().contains(method)) {
    errorMessage_ = QCoreApplication::translate("Kiv", "Unsupported method: %1").arg(method);
    notifyListeners();
    co_return;
  }
  spawn(telemetry().logEvent(QStringLiteral("method_selected"),
                             {.fields = Json{{"method", method}, {"old_method", bypassMethod()}}}));
  if (method == bypassMethod()) co_return;

  const QString old = bypassMethod();
  const bool wasActive = statusCode_ != 0 || isReasserting();
  _log(QStringLiteral("method: ") + old + QStringLiteral(" → ") + method);
  spawn(telemetry().logEvent(QStringLiteral("method_switch_started"),
                             {.fields = Json{{"old_method", old},
                                             {"new_method", method},
                                             {"was_connected", isConnected()},
                                             {"was_active", wasActive},
                                             {"status_code", statusCode_},
                                             {"server", selectedServerId()}}}));
  // While the restart runs nobody else may start one: set the flag before the first suspension.
  if (wasActive) work_.begin(tunnel::Work::switching);
  try {
    settings_.setBypassMethod(method);
    prefs()->setString(QStringLiteral("bypass_method"), method);
    co_await _syncSharedDefaults();
    if (!self) co_return;
    if (!wasActive) {
      co_await _reconcileNativeRuntimeState(true);
      if (!self) co_return;
    }
    co_await telemetry().updateContext(TelemetryContext{.method = activeMethodFor(method)});
    if (!self) co_return;
    co_await telemetry().logEvent(QStringLiteral("method_switched"), {.fields = Json{{"method", method}}});
    if (!self) co_return;
  } catch (...) {
    if (!self) co_return;
    _log(QStringLiteral("method choice not stored: ") + currentErrorText());
  }
  notifyListeners();
  if (!wasActive) co_return;

  QElapsedTimer stopwatch;
  stopwatch.start();
  std::exception_ptr failure;
  const int switchGeneration = ++methodSwitchGeneration_;
  try {
    // The restart runs on the operations' serial path; the limit covers the wait for its turn.
    co_await withTimeLimit(_serial([self, old, method]() -> QCoro::Task<void> {
                             if (!self) return []() -> QCoro::Task<void> { co_return; }();
                             return self->_runMethodRestart(old, method);
                           }),
                           timing_.methodSwitchLimit,
                           QStringLiteral("Switch to ") + method + QStringLiteral(" did not finish"));  // technical cause
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (failure && switchGeneration == methodSwitchGeneration_) {
    // Past its limit the abandoned restart stops where it is: its connect is cancelled like a
    // user's disconnect, and the switch's failure stays on screen.
    ++methodSwitchGeneration_;
    if (isConnecting()) {
      cancelReason_ = methodSwitchFailed(failure);
      machine_.cancelConnect();
    }
  }
  const Json fields{{"old_method", old}, {"new_method", method}, {"server", selectedServerId()}};
  if (!failure) {
    spawn(telemetry().logEvent(QStringLiteral("mode_switch_completed"),
                               {.fields = fields, .metrics = Json{{"elapsed_ms", stopwatch.elapsed()}}}));
  } else {
    const QString text = describeError(failure).text;
    _log(QStringLiteral("switchMethod failed: ") + text);
    try {
      settings_.setBypassMethod(old);
      prefs()->setString(QStringLiteral("bypass_method"), old);
      co_await _syncSharedDefaults();
      if (!self) co_return;
    } catch (...) {
      if (!self) co_return;
      _log(QStringLiteral("method choice not restored: ") + currentErrorText());
    }
    errorMessage_ = methodSwitchFailed(failure);
    co_await telemetry().captureException(failure, QStringLiteral("mode_switch_failed"),
                                          {.message = QStringLiteral("Switch ") + old + QStringLiteral(" → ") + method +  // technical cause
                                                      QStringLiteral(" failed")});
    if (!self) co_return;
    co_await telemetry().logEvent(QStringLiteral("mode_switch_failed"),
                                  {.level = QStringLiteral("error"),
                                   .message = text,
                                   .fields = fields,
                                   .metrics = Json{{"elapsed_ms", stopwatch.elapsed()}}});
    if (!self) co_return;
  }
  work_.end(tunnel::Work::switching);
  notifyListeners();
  if (auto kept = std::exchange(keptMethod_, std::nullopt); kept && *kept != bypassMethod()) co_await switchMethod(*kept);
}

QCoro::Task<void> VpnState::_runMethodRestart(QString oldMethod, QString newMethod) {
  // Every step checks that the state object still exists and that the switch was not abandoned
  // at its time limit.
  QPointer<VpnState> self(this);
  const int generation = methodSwitchGeneration_;
  const auto abandoned = [&] { return !self || disposed() || generation != methodSwitchGeneration_; };
  // An internal stop: the user's word stays, and a word said meanwhile wins over the restart.
  const quint64 word = machine_.wordSerial();
  co_await _internalStop(tunnel::After::switchMethod, /*requireNativeStop=*/true);
  if (abandoned()) co_return;
  // A connect that was running (the switch came during "Connecting...") ends first: it is
  // cancelled by the disconnect, and nothing of its runtime files is cleared under it.
  co_await _waitForConnectToEnd();
  if (abandoned()) co_return;
  if (_isXhttpEngineBoundarySwitch(oldMethod, newMethod)) {
    co_await _prepareXhttpEngineBoundaryRestart(newMethod, oldMethod);
    if (abandoned()) co_return;
  }
  if (!machine_.mayRestart(word)) {
    _log(QStringLiteral("method switch: the user disconnected meanwhile — staying down"));
    co_return;
  }
  cancelReason_.clear();
  co_await connect();
  if (!self || disposed()) co_return;
  if (const auto failure = _restartFailure()) std::rethrow_exception(failure);
}

QCoro::Task<void> VpnState::_prepareXhttpEngineBoundaryRestart(QString to, QString from) {
  QPointer<VpnState> self(this);
  QElapsedTimer stopwatch;
  stopwatch.start();
  co_await _waitForNativeStoppedBeforeModeRestart(to, from);
  if (!self) co_return;
  co_await _reconcileNativeRuntimeState(true);
  if (!self) co_return;
  const auto settle = timing_.engineBoundarySettle;
  co_await sleep(settle);
  if (!self) co_return;
  co_await telemetry().logEvent(
      QStringLiteral("mode_switch_engine_boundary_ready"),
      {.fields = Json{{"old_method", from}, {"new_method", to}, {"server", selectedServerId()}},
       .metrics = Json{{"elapsed_ms", stopwatch.elapsed()}, {"settle_ms", static_cast<qint64>(settle.count())}}});
}

QCoro::Task<void> VpnState::_waitForNativeStoppedBeforeModeRestart(QString to, QString from) {
  QPointer<VpnState> self(this);
  auto backend = backend_;
  const Json fields{{"old_method", from}, {"new_method", to}, {"server", selectedServerId()}};
  QElapsedTimer stopwatch;
  stopwatch.start();
  std::optional<QString> last;
  while (stopwatch.elapsed() < timing_.nativeStopWait.count()) {
    QString status;
    std::exception_ptr error;
    try {
      status = co_await withTimeLimit(backend->getVPNStatus(), timing_.nativeStatusQueryLimit);
    } catch (...) {
      error = std::current_exception();
    }
    if (!self) co_return;
    if (error) {
      const QString text = describeError(error).text;
      co_await telemetry().captureException(error, QStringLiteral("mode_switch_native_stop_check_failed"),
                                            {.fields = fields, .message = text});
      throw tunnel::ShownError(QStringLiteral("Native VPN status check failed during ") + from + QStringLiteral(" → ") +  // technical cause
                                   to + QStringLiteral(" switch: ") + text,
                               QCoreApplication::translate("Kiv", "The VPN did not report whether it stopped. Try again."));
    }
    last = status;
    const QString trimmed = status.trimmed();
    if (trimmed == QLatin1String("Stopped") || trimmed == QLatin1String("Disconnected") ||
        trimmed == QLatin1String("Invalid"))
      co_return;
    co_await sleep(timing_.nativeStopPoll);
    if (!self) co_return;
  }
  const QString message = QStringLiteral("Native VPN did not stop before ") + from + QStringLiteral(" → ") + to +  // technical cause
                          QStringLiteral(" restart");
  Json timeoutFields = fields;
  timeoutFields["last_native_status"] = last ? Json(*last) : Json(nullptr);
  co_await telemetry().logEvent(QStringLiteral("mode_switch_native_stop_timeout"),
                                {.level = QStringLiteral("error"),
                                 .message = message,
                                 .fields = timeoutFields,
                                 .metrics = Json{{"wait_ms", stopwatch.elapsed()}}});
  throw tunnel::ShownError(last ? message + QStringLiteral(" (last status: ") + *last + QStringLiteral(")") : message,  // technical cause
                           QCoreApplication::translate("Kiv", "The VPN did not stop in time. Try again."));
}

}  // namespace kiv
