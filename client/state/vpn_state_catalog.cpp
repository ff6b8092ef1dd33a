// Server catalog restore and the offered connection methods.
#include <QCoreApplication>
#include <QLocale>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <algorithm>
#include <array>
#include <limits>
#include <optional>

#include "core/telemetry.h"
#include "engine_config/engine_config.h"
#include "state/vpn_state.h"
#include "tunnel/user_text.h"

namespace kiv {

namespace {
struct CountryInfo {
  const char* country;
  const char* flag;
};
const std::map<QString, CountryInfo>& countryTable() {
  static const std::map<QString, CountryInfo> table{
      {"nl", {"Netherlands", "🇳🇱"}},  {"il", {"Israel", "🇮🇱"}},         {"us", {"United States", "🇺🇸"}},
      {"de", {"Germany", "🇩🇪"}},      {"gb", {"United Kingdom", "🇬🇧"}}, {"fr", {"France", "🇫🇷"}},
      {"jp", {"Japan", "🇯🇵"}},        {"sg", {"Singapore", "🇸🇬"}}};
  return table;
}

QString prefixOf(const QString& id) {
  return id.contains(QLatin1Char('-')) ? id.section(QLatin1Char('-'), 0, 0).toLower() : QString();
}

// A two-letter prefix that is a country code outside the table: its English name (the client
// speaks en-US), or nothing for one that names no country.
std::optional<QLocale::Territory> territoryOf(const QString& prefix) {
  if (prefix.size() != 2 || !prefix.at(0).isLetter() || !prefix.at(1).isLetter()) return std::nullopt;
  const QLocale::Territory t = QLocale::codeToTerritory(prefix.toUpper());
  if (t == QLocale::AnyTerritory || t == QLocale::World) return std::nullopt;
  return t;
}

QString countryFor(const QString& id) {
  const QString prefix = prefixOf(id);
  if (auto it = countryTable().find(prefix); it != countryTable().end()) return QString::fromUtf8(it->second.country);
  // Never the id itself ("fi-helsinki" is no country).
  if (const auto t = territoryOf(prefix)) return QLocale::territoryToString(*t);
  return QString();
}

QString flagFor(const QString& id) {
  const QString prefix = prefixOf(id);
  if (auto it = countryTable().find(prefix); it != countryTable().end()) return QString::fromUtf8(it->second.flag);
  if (territoryOf(prefix)) {
    // The flag emoji is the code in regional indicator letters.
    QString flag;
    for (const QChar c : prefix.toUpper()) flag += QString::fromUcs4(std::array<char32_t, 1>{static_cast<char32_t>(0x1F1E6 + (c.unicode() - u'A'))}.data(), 1);
    return flag;
  }
  return QStringLiteral("🌐");
}

// A delay in milliseconds that fits an int, from an integer of any width and sign; nothing for
// other values (an unsigned value past 2^63 is never read through a signed conversion).
std::optional<int> delayMs(const QVariant& value) {
  constexpr qulonglong kMaxMs = static_cast<qulonglong>(std::numeric_limits<int>::max());
  switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong: {
      const qlonglong ms = value.toLongLong();
      if (ms < 0 || static_cast<qulonglong>(ms) > kMaxMs) return std::nullopt;
      return static_cast<int>(ms);
    }
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong: {
      const qulonglong ms = value.toULongLong();
      if (ms > kMaxMs) return std::nullopt;
      return static_cast<int>(ms);
    }
    default:
      return std::nullopt;
  }
}

// Whether a group report holds a usable delay for this member.
bool answered(const QVariantMap& report, const QString& id) {
  const auto it = report.constFind(id);
  return it != report.constEnd() && delayMs(it.value()).has_value();
}

QString cleanName(const QString& name) {
  static const QRegularExpression vless(QStringLiteral("\\s*\\(VLESS\\)\\s*$"), QRegularExpression::CaseInsensitiveOption);
  const QString trimmed = name.trimmed();
  const QString cleaned = QString(trimmed).remove(vless).trimmed();
  return cleaned.isEmpty() ? trimmed : cleaned;
}
}  // namespace

bool VpnState::_isRetiredServerTag(const QString& id) {
  return id.endsWith(QLatin1String("-grpc")) || id.startsWith(QLatin1String("relay-"));
}

// Display names and the selector tag follow the same rules as the configuration patcher.
QString VpnState::_formatServerName(const QString& id) { return fromStd(formatServerName(toStd(id))); }

std::optional<QString> VpnState::_resolveSelectorTag(const Json& document, const Json& outbounds) {
  Q_UNUSED(outbounds);  // always the document's own "outbounds"
  const auto tag = resolveSelectorTag(document);
  if (!tag) return std::nullopt;
  return fromStd(*tag);
}

std::optional<QList<Server>> VpnState::parseServersFromConfig(const Json& document, QString* selectorTag) {
  if (!document.is_object()) return std::nullopt;
  auto avail = document.find("available_servers");
  if (avail != document.end() && avail->is_array()) {
    QList<Server> out;
    for (const auto& el : *avail) {
      if (!el.is_object()) continue;
      auto id = el.find("id");
      auto name = el.find("name_en");
      if (name == el.end()) name = el.find("name");
      auto flag = el.find("flag");
      if (id == el.end() || name == el.end() || flag == el.end()) continue;
      if (!id->is_string() || !name->is_string() || !flag->is_string()) continue;
      const QString sid = fromStd(id->get<std::string>());
      out << Server{sid, cleanName(fromStd(name->get<std::string>())), fromStd(flag->get<std::string>()), countryFor(sid)};
    }
    if (!out.isEmpty()) return out;
  }
  auto outbounds = document.find("outbounds");
  if (outbounds == document.end() || !outbounds->is_array()) return std::nullopt;
  if (auto tag = _resolveSelectorTag(document, *outbounds); tag && selectorTag) *selectorTag = *tag;
  const QString wanted = selectorTag ? *selectorTag : QStringLiteral("select");
  for (const auto& ob : *outbounds) {
    if (!ob.is_object() || jsonString(ob, "type") != QLatin1String("selector") || jsonString(ob, "tag") != wanted)
      continue;
    auto members = ob.find("outbounds");
    if (members == ob.end() || !members->is_array()) return std::nullopt;
    QList<Server> out;
    for (const auto& m : *members) {
      if (!m.is_string()) continue;
      const QString id = fromStd(m.get<std::string>());
      if (id == QLatin1String("auto") || _isRetiredServerTag(id)) continue;
      out << Server{id, _formatServerName(id), flagFor(id), countryFor(id)};
    }
    return out;
  }
  return std::nullopt;
}

QString VpnState::base64Url(const QString& text) {
  return QString::fromLatin1(text.toUtf8().toBase64(QByteArray::Base64UrlEncoding));
}

QString VpnState::serverCatalogKey(const QString& url) { return QStringLiteral("server_catalog_") + base64Url(url); }

void VpnState::_persistServerCatalog(const QList<Server>& servers, const QString& source) {
  if (subscriptionUrl_.isEmpty()) return;
  try {
    Json list = Json::array();
    for (const auto& s : servers)
      list.push_back(Json{{"id", s.id}, {"name", s.name}, {"flag", s.flag}, {"country", s.country}});
    const Json value{{"selector_tag", selectorTag_}, {"servers", list}};
    prefs()->setString(serverCatalogKey(subscriptionUrl_), dumpJsonText(value));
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
  if (subscriptionUrl_.isEmpty()) return false;
  const auto stored = prefs()->getString(serverCatalogKey(subscriptionUrl_));
  if (!stored || stored->isEmpty()) return false;
  try {
    const auto doc = parseJson(*stored);
    Json list;
    QString storedTag;
    if (doc && doc->is_array()) {
      list = *doc;
    } else if (doc && doc->is_object()) {
      auto servers = doc->find("servers");
      if (servers == doc->end() || !servers->is_array())
        throw KivError::format(QStringLiteral("Persisted server catalog is missing a servers list"));  // technical cause
      auto tag = doc->find("selector_tag");
      if (tag != doc->end()) {
        if (!tag->is_string()) throw KivError::format(QStringLiteral("Persisted server catalog is not a JSON object"));  // technical cause
        storedTag = fromStd(tag->get<std::string>());
      }
      list = *servers;
    } else {
      throw KivError::format(QStringLiteral("Persisted server catalog is not a JSON object"));  // technical cause
    }
    QList<Server> out;
    for (const auto& e : list) {
      if (!e.is_object()) throw KivError::format(QStringLiteral("Persisted server catalog contains a non-object entry"));  // technical cause
      for (const char* k : {"id", "name", "flag", "country"})
        if (!e.contains(k) || !e[k].is_string())
          throw KivError::format(QStringLiteral("Persisted server catalog contains a non-object entry"));  // technical cause
      const QString id = jsonString(e, "id");
      if (_isRetiredServerTag(id)) continue;
      out << Server{id, cleanName(jsonString(e, "name")), jsonString(e, "flag"), jsonString(e, "country")};
    }
    if (out.isEmpty()) return false;
    servers_ = out;
    if (!storedTag.isEmpty()) selectorTag_ = storedTag;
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
    QString tag = selectorTag_;
    const auto catalog = parseServersFromConfig(*doc, &tag);
    selectorTag_ = tag;
    if (!catalog || catalog->isEmpty()) co_return false;
    servers_ = *catalog;
    _log(QStringLiteral("restored ") + QString::number(catalog->size()) + QStringLiteral(" servers from native config"));
    spawn(telemetry().logEvent(QStringLiteral("server_catalog_restored"),
                               {.fields = Json{{"source", "native_config"}},
                                .metrics = Json{{"server_count", catalog->size()}}}));
    _persistServerCatalog(servers_, QStringLiteral("native_config"));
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
  QString tag = selectorTag_;
  const auto catalog = parseServersFromConfig(document, &tag);
  selectorTag_ = tag;
  if (!catalog || catalog->isEmpty()) co_return;
  servers_ = *catalog;
  _persistServerCatalog(servers_, source);
  const bool present = std::any_of(servers_.begin(), servers_.end(),
                                   [this](const Server& s) { return s.id == selectedServerId_; });
  if (!present) {
    const auto fallback = std::find_if(servers_.begin(), servers_.end(),
                                       [](const Server& s) { return s.id == kDefaultServerId; });
    const Server chosen = fallback != servers_.end() ? *fallback : servers_.first();
    const QString old = selectedServerId_;
    selectedServerId_ = chosen.id;
    _persistSelectedServerId();
    errorMessage_ = QCoreApplication::translate("Kiv", "Selected server no longer available, using %1").arg(chosen.name);
    _log(QStringLiteral("server catalog changed: ") + old + QStringLiteral(" unavailable, using ") + chosen.id);
  }
  notifyListeners();
}

void VpnState::_persistSelectedServerId() { prefs()->setString(QStringLiteral("selected_server"), selectedServerId_); }

// ---------------------------------------------------------------------------------------------
// choosing a server

bool VpnState::_isTransientLiveSwitchError(const QString& text) {
  const QString lower = text.toLower();
  for (const char* marker : {"commandclient not connected", "not_connected", "closed network connection", "broken pipe",
                             "socket is not connected"})
    if (lower.contains(QLatin1String(marker))) return true;
  return false;
}

QCoro::Task<void> VpnState::_adoptSelectedServer(std::shared_ptr<Preferences> store, QString id) {
  QPointer<VpnState> self(this);
  selectedServerId_ = id;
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
  if (std::none_of(servers_.begin(), servers_.end(), [&](const Server& s) { return s.id == id; })) {
    _log(QStringLiteral("server refused, not in the catalog: ") + id);
    errorMessage_ = QCoreApplication::translate("Kiv", "Unknown server: %1").arg(id);
    notifyListeners();
    co_return;
  }
  auto store = prefs();
  auto backend = backend_;
  const QString oldId = selectedServerId_;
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
      if (isConnecting_ || (machine_.wantsUp() && statusCode_ != 0)) {
        // The running connect built its configuration with the old choice: once it ends, the
        // tunnel restarts with this one (the user asked to be connected).
        co_await _serial([self, id]() -> QCoro::Task<void> {
          return [](QPointer<VpnState> s, QString chosen) -> QCoro::Task<void> {
            if (!s) co_return;
            co_await s->_waitForConnectToEnd();
            if (!s || s->disposed_ || !s->machine_.wantsUp() || s->statusCode_ == 0 || s->selectedServerId_ != chosen)
              co_return;
            s->_log(QStringLiteral("server chosen during connect — restarting with ") + chosen);
            const quint64 word = s->machine_.wordSerial();
            co_await s->disconnect(false, /*userInitiated=*/false);
            if (!s || s->disposed_ || !s->machine_.mayRestart(word)) co_return;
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
    switched = co_await backend->selectOutbound(selectorTag_, id);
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
  const bool refusedUnderProtection = !switched && killSwitch_ && text.contains(QStringLiteral("Failed to switch to "));  // technical cause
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

bool VpnState::_storeLatencies(const QVariantMap& report) {
  bool any = false;
  for (auto it = report.begin(); it != report.end(); ++it) {
    // The backend's single-outbound report also carries the tested tag and its delay.
    if (it.key() == QLatin1String("tag") || it.key() == QLatin1String("delayMs")) continue;
    const auto ms = delayMs(it.value());
    if (!ms) continue;
    auto found = latencies_.find(it.key());
    if (found != latencies_.end() && found->second == *ms) continue;
    latencies_[it.key()] = *ms;
    any = true;
  }
  return any;
}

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
  const QString tag = selectorTag_;
  std::optional<QVariantMap> report;
  QString reason = QStringLiteral("no answer");  // technical cause
  try {
    report = co_await backend->urlTestGroup(tag);
  } catch (...) {
    reason = currentErrorText();
  }
  if (!self || disposed_) co_return;
  bool changed = false;
  if (report) changed = _storeLatencies(*report);
  else _log(QStringLiteral("latency test failed for ") + tag + QStringLiteral(": ") + reason);
  // A server the group test did not answer for timed out (all of them when the test failed).
  for (const auto& s : servers_) {
    if (report && answered(*report, s.id)) continue;
    auto found = latencies_.find(s.id);
    if (found != latencies_.end() && found->second == -1) continue;
    latencies_[s.id] = -1;
    changed = true;
  }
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
  if (!self || disposed_ || ok) co_return;
  _log(QStringLiteral("latency test failed for ") + id + QStringLiteral(": ") + reason);
  latencies_[id] = -1;
  notifyListeners();
}

// ---------------------------------------------------------------------------------------------
// methods

QStringList VpnState::_normalizeAvailableMethods(const QStringList& list, bool allowLegacyDefault) {
  QSet<QString> seen;
  for (const auto& m : list) {
    const QString id = m.trimmed().toLower();
    if (!id.isEmpty()) seen.insert(id);
  }
  QStringList out;
  for (const QString canonical : {QStringLiteral("direct"), QStringLiteral("xhttp")})
    if (seen.contains(canonical)) out << canonical;
  if (out.isEmpty()) {
    if (allowLegacyDefault) return {QStringLiteral("direct"), QStringLiteral("xhttp")};
    throw KivError::plain(QStringLiteral("Invalid subscription config: available_methods must include at least one supported method"));  // technical cause
  }
  return out;
}

QString VpnState::_normalizeBypassMethod(const QString& method) {
  if (method == QLatin1String("direct") || method == QLatin1String("xhttp")) return method;
  return QStringLiteral("direct");
}

QString VpnState::_resolveMode() const {
  return bypassMethod_ == QLatin1String("xhttp") ? QStringLiteral("xhttp") : QStringLiteral("singbox");
}

QCoro::Task<void> VpnState::_applyAvailableMethodsFromConfig(Json document) {
  QPointer<VpnState> self(this);
  if (!document.is_object()) co_return;
  auto member = document.find("available_methods");
  if (member == document.end() || member->is_null()) co_return;
  if (!member->is_array())
    throw KivError::plain(QStringLiteral("Invalid subscription config: available_methods must be a list"));  // technical cause
  QStringList raw;
  for (const auto& v : *member)
    if (v.is_string()) raw << fromStd(v.get<std::string>());
  const QStringList list = _normalizeAvailableMethods(raw, false);
  bool changed = !_sameMethods(list, availableMethods_);
  availableMethods_ = list;
  prefs()->setStringList(QStringLiteral("available_methods"), list);
  if (!availableMethods().contains(bypassMethod_)) {
    bypassMethod_ = _fallbackMethod();
    prefs()->setString(QStringLiteral("bypass_method"), bypassMethod_);
    co_await _syncSharedDefaults();
    if (!self) co_return;
    changed = true;
  }
  if (changed) notifyListeners();
}

QCoro::Task<void> VpnState::_refreshAvailableMethodsFromSubscription() {
  if (!isActivated()) co_return;
  QPointer<VpnState> self(this);
  const QString url = subscriptionUrl_;
  QString v2;
  try {
    v2 = fromStd(xhttpSubscriptionUrl(toStd(url)));
  } catch (const std::exception& e) {
    const QString text = QString::fromUtf8(e.what());
    _log(QStringLiteral("available methods refresh skipped: ") + text);
    spawn(telemetry().logEvent(QStringLiteral("available_methods_refresh_skipped"),
                               {.level = QStringLiteral("warning"), .fields = Json{{"reason", text}}}));
    co_return;
  }
  try {
    auto panel = panel_;
    Json document = co_await panel->fetchConfig(v2);
    if (!self || disposed_ || subscriptionUrl_ != url) co_return;
    co_await _applyAvailableMethodsFromConfig(std::move(document));
  } catch (...) {
    const auto error = std::current_exception();
    if (!self) co_return;
    const QString text = describeError(error).text;
    _log(QStringLiteral("available methods refresh failed: ") + text);
    spawn(telemetry().captureException(error, QStringLiteral("available_methods_refresh_failed"), {.message = text}));
  }
}

}  // namespace kiv
