// Server catalog restore and the offered connection methods.
#include <QRegularExpression>

#include "core/telemetry.h"
#include "engine_config/engine_config.h"
#include "state/vpn_state.h"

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

QString prefixOf(const QString& id) { return id.section(QLatin1Char('-'), 0, 0).toLower(); }

QString countryFor(const QString& id) {
  auto it = countryTable().find(prefixOf(id));
  return it == countryTable().end() ? id : QString::fromUtf8(it->second.country);
}

QString flagFor(const QString& id) {
  auto it = countryTable().find(prefixOf(id));
  return it == countryTable().end() ? QStringLiteral("🌐") : QString::fromUtf8(it->second.flag);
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
        throw KivError::format(QStringLiteral("Persisted server catalog is missing a servers list"));
      auto tag = doc->find("selector_tag");
      if (tag != doc->end()) {
        if (!tag->is_string()) throw KivError::format(QStringLiteral("Persisted server catalog is not a JSON object"));
        storedTag = fromStd(tag->get<std::string>());
      }
      list = *servers;
    } else {
      throw KivError::format(QStringLiteral("Persisted server catalog is not a JSON object"));
    }
    QList<Server> out;
    for (const auto& e : list) {
      if (!e.is_object()) throw KivError::format(QStringLiteral("Persisted server catalog contains a non-object entry"));
      for (const char* k : {"id", "name", "flag", "country"})
        if (!e.contains(k) || !e[k].is_string())
          throw KivError::format(QStringLiteral("Persisted server catalog contains a non-object entry"));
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
    if (!doc || !doc->is_object()) throw KivError::format(QStringLiteral("Native config payload is not a JSON object"));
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

QCoro::Task<void> VpnState::_updateServersFromConfig(const Json& document, QString source) {
  QString tag = selectorTag_;
  const auto catalog = parseServersFromConfig(document, &tag);
  if (!catalog || catalog->isEmpty()) co_return;
  selectorTag_ = tag;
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
    prefs()->setString(QStringLiteral("selected_server"), selectedServerId_);
    errorMessage_ = QStringLiteral("Selected server no longer available, using ") + chosen.name;
    _log(QStringLiteral("server catalog changed: ") + old + QStringLiteral(" unavailable, using ") + chosen.id);
  }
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
    throw KivError::plain(QStringLiteral("Invalid subscription config: available_methods must include at least one supported method"));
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
    throw KivError::plain(QStringLiteral("Invalid subscription config: available_methods must be a list"));
  QStringList raw;
  for (const auto& v : *member)
    if (v.is_string()) raw << fromStd(v.get<std::string>());
  const QStringList list = _normalizeAvailableMethods(raw, false);
  bool changed = !_sameMethods(list, availableMethods_);
  availableMethods_ = list;
  prefs()->setStringList(QStringLiteral("available_methods"), list);
  if (!availableMethods_.contains(bypassMethod_)) {
    bypassMethod_ = QStringLiteral("direct");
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
