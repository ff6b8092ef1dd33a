// Server catalog restore and persistence, the server choice and latency tests.
#include <QCoreApplication>
#include <QScopeGuard>
#include <QSet>
#include <optional>

#include "core/telemetry.h"
#include "engine_config/engine_config.h"
#include "state/vpn_state.h"
#include "tunnel/user_text.h"

namespace kiv {

void VpnState::_persistServerCatalog(const QString& source) {
  const QList<Server>& servers = catalog_.servers();
  if (subscriptionUrl().isEmpty()) return;
  try {
    prefs()->setString(serverCatalogKey(subscriptionUrl()), catalog_.storedForm());
    _log(QStringLiteral("persisted ") + QString::number(servers.size()) + QStringLiteral(" servers from ") + source);
    spawn(telemetry().logEvent(QStringLiteral("server_catalog_persisted"),
                               {.fields = Json{{"source", source}}, .metrics = Json{{"server_count", servers.size()}}}));
  } catch (...) {
    const auto error = std::current_exception();
    const QString text = describeError(error).text;
    _log(QStringLiteral("server catalog persist failed: ") + text);
    spawn(telemetry().logEvent(QStringLiteral("server_catalog_persist_failed"),
                               {.level = QStringLiteral("warning"), .message = text, .fields = Json{{"source", source}}}));
    spawn(telemetry().captureException(error, QStringLiteral("server_catalog_persist_failed")));
  }
}

bool VpnState::_restoreServerCatalogFromPrefs() {
  if (subscriptionUrl().isEmpty()) return false;
  const auto stored = prefs()->getString(serverCatalogKey(subscriptionUrl()));
  if (!stored || stored->isEmpty()) return false;
  try {
    const ServerCatalog::Stored read = ServerCatalog::readStored(*stored);
    const QList<Server>& out = read.servers;
    if (out.isEmpty()) return false;
    catalog_.setServers(out);
    if (!read.selectorTag.isEmpty()) catalog_.setSelectorTag(read.selectorTag);
    _log(QStringLiteral("restored ") + QString::number(out.size()) + QStringLiteral(" servers from persisted catalog"));
    spawn(telemetry().logEvent(QStringLiteral("server_catalog_restored"),
                               {.fields = Json{{"source", "prefs"}}, .metrics = Json{{"server_count", out.size()}}}));
    return true;
  } catch (...) {
    const auto error = std::current_exception();
    const QString text = describeError(error).text;
    _log(QStringLiteral("persisted server catalog restore failed: ") + text);
    spawn(telemetry().logEvent(QStringLiteral("server_catalog_restore_failed"),
                               {.level = QStringLiteral("warning"), .message = text, .fields = Json{{"source", "prefs"}}}));
    spawn(telemetry().captureException(error, QStringLiteral("server_catalog_restore_failed")));
    return false;
  }
}

QCoro::Task<bool> VpnState::_restoreServerCatalogFromNativeConfig() {
  QPointer<VpnState> self(this);
  try {
    const QString text = co_await backend_->getSharedDefault(QStringLiteral("singbox_config"));
    if (!self) co_return false;
    if (text.isEmpty() || text == QLatin1String("{}")) co_return false;
    const auto doc = parseJson(text);
    if (!doc || !doc->is_object()) throw KivError::format(QStringLiteral("Native config payload is not a JSON object"));  // technical cause
    QString tag = selectorTag();
    const auto catalog = parseServersFromConfig(*doc, &tag);
    catalog_.setSelectorTag(tag);
    if (!catalog || catalog->isEmpty()) co_return false;
    catalog_.setServers(*catalog);
    _log(QStringLiteral("restored ") + QString::number(catalog->size()) + QStringLiteral(" servers from native config"));
    spawn(telemetry().logEvent(QStringLiteral("server_catalog_restored"),
                               {.fields = Json{{"source", "native_config"}},
                                .metrics = Json{{"server_count", catalog->size()}}}));
    _persistServerCatalog(QStringLiteral("native_config"));
    co_return true;
  } catch (...) {
    const auto error = std::current_exception();
    if (!self) co_return false;
    const QString text = describeError(error).text;
    _log(QStringLiteral("native server catalog restore failed: ") + text);
    spawn(telemetry().logEvent(QStringLiteral("server_catalog_restore_failed"),
                               {.level = QStringLiteral("warning"), .message = text, .fields = Json{{"source", "native_config"}}}));
    spawn(telemetry().captureException(error, QStringLiteral("server_catalog_restore_failed")));
    co_return false;
  }
}

// ---------------------------------------------------------------------------------------------
// applying a downloaded catalog

QCoro::Task<void> VpnState::_updateServersFromConfig(const Json& document, QString source) {
  // Everything read from the document happens before the first suspension: callers may pass a
  // temporary.
  QString tag = selectorTag();
  const auto catalog = parseServersFromConfig(document, &tag);
  catalog_.setSelectorTag(tag);
  if (!catalog || catalog->isEmpty()) co_return;
  const QString old = selectedServerId();
  const std::optional<Server> chosen = catalog_.adopt(*catalog);
  _persistServerCatalog(source);
  if (chosen) {
    _persistSelectedServerId();
    errorMessage_ = QCoreApplication::translate("Kiv", "Selected server no longer available, using %1").arg(chosen->name);
    _log(QStringLiteral("server catalog changed: ") + old + QStringLiteral(" unavailable, using ") + chosen->id);
  }
  notifyListeners();
}

void VpnState::_persistSelectedServerId() { prefs()->setString(QStringLiteral("selected_server"), selectedServerId()); }

// ---------------------------------------------------------------------------------------------
// choosing a server

bool VpnStateRules::_isTransientLiveSwitchError(const QString& text) {
  const QString lower = text.toLower();
  for (const char* marker : {"commandclient not connected", "not_connected", "closed network connection", "broken pipe",
                             "socket is not connected"})
    if (lower.contains(QLatin1String(marker))) return true;
  return false;
}

QCoro::Task<void> VpnState::_adoptSelectedServer(std::shared_ptr<Preferences> store, QString id) {
  QPointer<VpnState> self(this);
  catalog_.setSelectedId(id);
  store->setString(QStringLiteral("selected_server"), id);
  co_await _syncSharedDefaults();
  if (!self) co_return;
  co_await _updateTelemetryContext();
}

std::exception_ptr VpnState::_restartFailure() const {
  // connect reports its failures as the error message and leaves the tunnel down; it clears the
  // message when it starts, so a message with no tunnel is this connect's failure, and no tunnel
  // without a message is a restart that did not happen.
  if (statusCode_ == 0 && hasError()) return std::make_exception_ptr(_shownFailure());
  if (statusCode_ == 0) return std::make_exception_ptr(KivError::plain(QString::fromUtf8(QT_TRANSLATE_NOOP("Kiv", "The tunnel did not start again"))));
  return nullptr;
}

QCoro::Task<void> VpnState::selectServer(QString id) {
  QPointer<VpnState> self(this);
  // Only a server of the catalog can be chosen: anything else would reach the engine's selector.
  if (!catalog_.contains(id)) {
    _log(QStringLiteral("server refused, not in the catalog: ") + id);
    errorMessage_ = QCoreApplication::translate("Kiv", "Unknown server: %1").arg(id);
    notifyListeners();
    co_return;
  }
  auto store = prefs();
  auto backend = backend_;
  const QString oldId = selectedServerId();
  const bool connected = isConnected();
  _log(QStringLiteral("server: ") + oldId + QStringLiteral(" → ") + id);
  spawn(telemetry().logEvent(QStringLiteral("server_switch_started"),
                             {.fields = Json{{"old_server", oldId},
                                             {"new_server", id},
                                             {"was_connected", connected},
                                             {"method", activeMethod_}}}));
  if (!connected) {
    try {
      co_await _adoptSelectedServer(store, id);
      if (!self) co_return;
      co_await _reconcileNativeRuntimeState(true);
      if (!self) co_return;
      spawn(telemetry().logEvent(QStringLiteral("server_selected"), {.fields = Json{{"selected_server", id}}}));
      if (isConnecting() || (machine_.wantsUp() && statusCode_ != 0)) {
        // The running connect built its configuration with the old choice: once it ends, the
        // tunnel restarts with this one (the user asked to be connected).
        co_await _serial([self, id]() -> QCoro::Task<void> {
          return [](QPointer<VpnState> s, QString chosen) -> QCoro::Task<void> {
            if (!s) co_return;
            co_await s->_waitForConnectToEnd();
            if (!s || s->disposed() || !s->machine_.wantsUp() || s->statusCode_ == 0 || s->selectedServerId() != chosen)
              co_return;
            s->_log(QStringLiteral("server chosen during connect — restarting with ") + chosen);
            const quint64 word = s->machine_.wordSerial();
            co_await s->disconnect(false, /*userInitiated=*/false);
            if (!s || s->disposed() || !s->machine_.mayRestart(word)) co_return;
            co_await s->connect();
          }(self, id);
        });
        if (!self) co_return;
      }
    } catch (...) {
      const auto error = std::current_exception();
      if (!self) co_return;
      _log(QStringLiteral("server selection failed: ") + describeError(error).text);
      spawn(telemetry().captureException(error, QStringLiteral("server_selection_failed")));
    }
    notifyListeners();
    co_return;
  }
  if (activeMethod_ == QLatin1String("xhttp")) {
    const QString trigger = activeMethod_ + QStringLiteral("_mode");
    co_await _serial([self, store, oldId, id, trigger]() -> QCoro::Task<void> {
      if (!self) return []() -> QCoro::Task<void> { co_return; }();
      return self->_switchServerWithReconnect(store, oldId, id, trigger);
    });
    co_return;
  }

  // The sing-box engine: switch its selector live.
  bool switched = false;
  std::exception_ptr failure;
  try {
    switched = co_await backend->selectOutbound(selectorTag(), id);
    if (!switched)
      throw tunnel::ShownError(QStringLiteral("Failed to switch to ") + _formatServerName(id),  // technical cause
                               //: %1 is a server's name.
                               QCoreApplication::translate("Kiv", "Could not switch to %1. Try again.")
                                   .arg(_formatServerName(id)));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (!failure) {
    try {
      co_await _adoptSelectedServer(store, id);
    } catch (...) {
      if (!self) co_return;
      _log(QStringLiteral("server choice not stored: ") + currentErrorText());
    }
    if (!self) co_return;
    spawn(telemetry().logEvent(QStringLiteral("server_switched_live"), {.fields = Json{{"selected_server", id}}}));
    errorMessage_.reset();
    notifyListeners();
    co_return;
  }
  const QString text = describeError(failure).text;
  const Json fields{{"old_server", oldId}, {"new_server", id}, {"method", activeMethod_}, {"network_type", networkType_}};
  // With Internet protection on the backend refuses a live switch and blocks traffic until the
  // engine restarts, so a refusal then must restart, like a transient failure.
  const bool refusedUnderProtection = !switched && killSwitch() && text.contains(QStringLiteral("Failed to switch to "));  // technical cause
  if (_isTransientLiveSwitchError(text) || refusedUnderProtection) {
    spawn(telemetry().logEvent(QStringLiteral("server_switch_live_fallback"),
                               {.level = QStringLiteral("warning"), .message = text, .fields = fields}));
    co_await _serial([self, store, oldId, id, text]() -> QCoro::Task<void> {
      if (!self) return []() -> QCoro::Task<void> { co_return; }();
      return self->_switchServerWithReconnect(store, oldId, id, QStringLiteral("live_switch_fallback"), text);
    });
    co_return;
  }
  spawn(telemetry().logEvent(QStringLiteral("server_switch_live_failed"),
                             {.level = QStringLiteral("error"), .message = text, .fields = fields}));
  spawn(telemetry().captureException(failure, QStringLiteral("server_switch_live_failed"), {.message = text}));
  errorMessage_ = tunnel::shownText(backend->lastFailure(), tunnel::shownText(failure));
  notifyListeners();
}

QCoro::Task<void> VpnState::_switchServerWithReconnect(std::shared_ptr<Preferences> store, QString oldId, QString newId,
                                                       QString trigger, QString triggerMessage) {
  QPointer<VpnState> self(this);
  std::exception_ptr failure;
  try {
    co_await _adoptSelectedServer(store, newId);
    if (!self) co_return;
    _log(trigger + QStringLiteral(" server switch: disconnect+reconnect to ") + newId);
    const quint64 word = machine_.wordSerial();
    co_await _internalStop(tunnel::After::switchServer, /*requireNativeStop=*/true);
    if (!self) co_return;
    co_await _waitForConnectToEnd();
    if (!self) co_return;
    if (!machine_.mayRestart(word)) co_return;
    co_await connect();
    if (!self) co_return;
    failure = _restartFailure();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (!failure) {
    Json fields{{"old_server", oldId}, {"new_server", newId}, {"method", activeMethod_}, {"trigger", trigger}};
    if (!triggerMessage.isEmpty()) fields["trigger_message"] = triggerMessage;
    spawn(telemetry().logEvent(QStringLiteral("server_switched_reconnect"), {.fields = fields}));
    errorMessage_.reset();
    notifyListeners();
    co_return;
  }
  const QString text = describeError(failure).text;
  _log(trigger + QStringLiteral(" server switch failed: ") + text);
  try {
    co_await _adoptSelectedServer(store, oldId);
  } catch (...) {
    if (!self) co_return;
    _log(QStringLiteral("server choice not restored: ") + currentErrorText());
  }
  if (!self) co_return;
  spawn(telemetry().logEvent(QStringLiteral("server_switch_reconnect_failed"),
                             {.level = QStringLiteral("error"),
                              .message = text,
                              .fields = Json{{"old_server", oldId},
                                             {"new_server", newId},
                                             {"method", activeMethod_},
                                             {"network_type", networkType_},
                                             {"trigger", trigger}}}));
  spawn(telemetry().captureException(failure, QStringLiteral("server_switch_reconnect_failed"), {.message = text}));
  errorMessage_ = tunnel::shownText(failure);
  notifyListeners();
}

// ---------------------------------------------------------------------------------------------
// latency

// The state objects whose group latency test is running (GUI thread only): a second start, from a
// second press or the automatic test after a connect, returns at once instead of testing twice.
static QSet<const VpnState*>& runningLatencyTests() {
  static QSet<const VpnState*> running;
  return running;
}

QCoro::Task<void> VpnState::testAllLatencies() {
  if (runningLatencyTests().contains(this)) co_return;
  runningLatencyTests().insert(this);
  // Cleared however the test ends, also when the object went away meanwhile (the key is only compared).
  const auto running = qScopeGuard([key = static_cast<const VpnState*>(this)] { runningLatencyTests().remove(key); });
  QPointer<VpnState> self(this);
  auto backend = backend_;
  const QString tag = selectorTag();
  std::optional<QVariantMap> report;
  QString reason = QStringLiteral("no answer");  // technical cause
  try {
    report = co_await backend->urlTestGroup(tag);
  } catch (...) {
    reason = currentErrorText();
  }
  if (!self || disposed()) co_return;
  bool changed = false;
  if (report) changed = _storeLatencies(*report);
  else _log(QStringLiteral("latency test failed for ") + tag + QStringLiteral(": ") + reason);
  // A server the group test did not answer for timed out (all of them when the test failed).
  changed |= catalog_.markUnanswered(report);
  if (changed) notifyListeners();
}

QCoro::Task<void> VpnState::testLatency(QString id) {
  QPointer<VpnState> self(this);
  auto backend = backend_;
  bool ok = false;
  QString reason = QStringLiteral("no delay in the answer");  // technical cause
  try {
    ok = co_await backend->urlTest(id);
  } catch (...) {
    reason = currentErrorText();
  }
  if (!self || disposed() || ok) co_return;
  _log(QStringLiteral("latency test failed for ") + id + QStringLiteral(": ") + reason);
  catalog_.markTimedOut(id);
  notifyListeners();
}

// ---------------------------------------------------------------------------------------------
// methods

QString VpnState::_resolveMode() const {
  return bypassMethod() == QLatin1String("xhttp") ? QStringLiteral("xhttp") : QStringLiteral("singbox");
}

}  // namespace kiv
