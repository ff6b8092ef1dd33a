// The server catalog: reading it from documents and its stored form, the choice and the delays.
#include "state/server_catalog.h"

#include <QLocale>
#include <QRegularExpression>
#include <algorithm>
#include <array>
#include <limits>

#include "core/errors.h"
#include "engine_config/engine_config.h"

namespace kiv {

namespace {
// Both pointers refer to UTF-8 string literals, so they stay valid for the whole run and must be
// read with fromUtf8; fromLatin1 would garble the flags.
struct CountryInfo {
  const char* country;
  const char* flag;
};
// Built once, on the first call. The keys are lower case, which is why lookups go through
// prefixOf: "NL-3" is found as "nl".
const std::map<QString, CountryInfo>& countryTable() {
  static const std::map<QString, CountryInfo> table{
      {"nl", {"Netherlands", "🇳🇱"}},  {"il", {"Israel", "🇮🇱"}},         {"us", {"United States", "🇺🇸"}},
      {"de", {"Germany", "🇩🇪"}},      {"gb", {"United Kingdom", "🇬🇧"}}, {"fr", {"France", "🇫🇷"}},
      {"jp", {"Japan", "🇯🇵"}},        {"sg", {"Singapore", "🇸🇬"}}};
  return table;
}

// Text before the first dash, lower-cased. An id without a dash gives an empty string, which
// misses both the table and territoryOf, so such an id ends with no country and the globe flag.
QString prefixOf(const QString& id) {
  return id.contains(QLatin1Char('-')) ? id.section(QLatin1Char('-'), 0, 0).toLower() : QString();
}

// A two-letter prefix that is a country code outside the table: its English name (the client
// speaks en-US), or nothing for one that names no country.
std::optional<QLocale::Territory> territoryOf(const QString& prefix) {
  // Exactly two letters are required because flagFor turns each character of an accepted prefix
  // into one flag letter; a longer code would not make a flag.
  if (prefix.size() != 2 || !prefix.at(0).isLetter() || !prefix.at(1).isLetter()) return std::nullopt;
  const QLocale::Territory t = QLocale::codeToTerritory(prefix.toUpper());
  // Qt answers an unknown code with AnyTerritory, and World is a territory that is no country, so
  // both count as nothing found.
  if (t == QLocale::AnyTerritory || t == QLocale::World) return std::nullopt;
  return t;
}

// The table is asked first, so its spelling wins over Qt's for the countries it lists. "us-1"
// gives "United States", "fi-helsinki" gives "Finland" through QLocale, and "auto-1" gives an
// empty string because its prefix has four letters.
QString countryFor(const QString& id) {
  const QString prefix = prefixOf(id);
  if (auto it = countryTable().find(prefix); it != countryTable().end()) return QString::fromUtf8(it->second.country);
  // Never the id itself ("fi-helsinki" is no country).
  if (const auto t = territoryOf(prefix)) return QLocale::territoryToString(*t);
  return QString();
}

// Uses the same order of lookups as countryFor, so an id with a known country also gets that
// country's flag, and one without gets the globe.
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
  // The stored type decides, not whether a conversion would work: a text "120", a double or a bool
  // is refused although QVariant could turn it into a number.
  switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong: {
      const qlonglong ms = value.toLongLong();
      // Negative delays are refused, so a report can never store -1. That value enters latencies_
      // only through markUnanswered and markTimedOut, where it means timed out.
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
  // A member that is present with an unusable value counts as unanswered, the same as one that is
  // absent.
  const auto it = report.constFind(id);
  return it != report.constEnd() && delayMs(it.value()).has_value();
}

QString cleanName(const QString& name) {
  static const QRegularExpression vless(QStringLiteral("\\s*\\(VLESS\\)\\s*$"), QRegularExpression::CaseInsensitiveOption);
  const QString trimmed = name.trimmed();
  const QString cleaned = QString(trimmed).remove(vless).trimmed();
  // "Amsterdam (vless)" becomes "Amsterdam". A name that is nothing but "(VLESS)" would come out
  // empty, so it is kept as it was, only trimmed.
  return cleaned.isEmpty() ? trimmed : cleaned;
}
}  // namespace

Server ServerCatalog::selected() const {
  for (const auto& s : servers_)
    if (s.id == selectedId_) return s;
  // Only the returned server falls back; selectedId_ keeps the missing id. Until adopt replaces
  // it, selected().id and selectedId() can therefore differ.
  if (!servers_.isEmpty()) return servers_.first();
  return defaultServer();
}

bool ServerCatalog::contains(const QString& id) const {
  return std::any_of(servers_.begin(), servers_.end(), [&](const Server& s) { return s.id == id; });
}

// Replaces the list only. The selection and the measured delays stay, even for servers that are
// gone; adopt is the method that also repairs the selection.
void ServerCatalog::setServers(QList<Server> servers) {
  if (servers == servers_) return;
  servers_ = std::move(servers);
  emit changed();
}

void ServerCatalog::setSelectedId(const QString& id) {
  if (id == selectedId_) return;
  selectedId_ = id;
  emit changed();
}

void ServerCatalog::setSelectorTag(const QString& tag) {
  if (tag == selectorTag_) return;
  selectorTag_ = tag;
  emit changed();
}

std::optional<Server> ServerCatalog::adopt(QList<Server> servers) {
  // Has to be compared before the move below, which empties the argument.
  const bool listChanged = servers != servers_;
  servers_ = std::move(servers);
  std::optional<Server> chosen;
  // An empty list leaves the selection alone, as there is nothing to choose from; this also keeps
  // first() below from running on an empty list.
  if (!servers_.isEmpty() && !contains(selectedId_)) {
    const auto fallback = std::find_if(servers_.begin(), servers_.end(),
                                       [](const Server& s) { return s.id == kDefaultServerId; });
    chosen = fallback != servers_.end() ? *fallback : servers_.first();
    selectedId_ = chosen->id;
  }
  if (listChanged || chosen) emit changed();
  return chosen;
}

bool ServerCatalog::storeLatencies(const QVariantMap& report) {
  bool any = false;
  for (auto it = report.begin(); it != report.end(); ++it) {
    // The backend's single-outbound report also carries the tested tag and its delay.
    if (it.key() == QLatin1String("tag") || it.key() == QLatin1String("delayMs")) continue;
    const auto ms = delayMs(it.value());
    // An unusable value leaves an earlier delay as it was. With {"nl-1": 42, "de-1": "x"}, nl-1
    // becomes 42 and de-1 is untouched. Keys are not matched against servers_, so delays for ids
    // outside the list are stored too.
    if (!ms) continue;
    auto found = latencies_.find(it.key());
    if (found != latencies_.end() && found->second == *ms) continue;
    latencies_[it.key()] = *ms;
    any = true;
  }
  if (any) emit changed();
  return any;
}

// Writes only the timeouts; the measured delays of the same report are storeLatencies' work. With
// servers a and b and a report of {a: 50}, a is skipped and b becomes -1. Without a report both
// become -1.
bool ServerCatalog::markUnanswered(const std::optional<QVariantMap>& report) {
  bool any = false;
  for (const auto& s : servers_) {
    if (report && answered(*report, s.id)) continue;
    auto found = latencies_.find(s.id);
    if (found != latencies_.end() && found->second == -1) continue;
    latencies_[s.id] = -1;
    any = true;
  }
  if (any) emit changed();
  return any;
}

void ServerCatalog::markTimedOut(const QString& id) {
  auto found = latencies_.find(id);
  if (found != latencies_.end() && found->second == -1) return;
  latencies_[id] = -1;
  emit changed();
}

QVariantList ServerCatalog::serversVariant() const {
  QVariantList out;
  for (const auto& s : servers_) out << s.toVariant();
  return out;
}

QVariantMap ServerCatalog::latenciesVariant() const {
  QVariantMap out;
  for (const auto& [k, v] : latencies_) out.insert(k, v);
  return out;
}

// The match is case-sensitive. The selector members in parse and the entries in readStored pass
// through it, so a catalog stored earlier cannot bring such an id back.
bool ServerCatalog::isRetiredTag(const QString& id) {
  return id.endsWith(QLatin1String("-grpc")) || id.startsWith(QLatin1String("relay-"));
}

// Display names and the selector tag follow the same rules as the configuration patcher.
QString ServerCatalog::formatName(const QString& id) { return fromStd(formatServerName(toStd(id))); }

std::optional<QString> ServerCatalog::resolveSelectorTag(const Json& document) {
  // The kiv:: is needed: inside the class the bare name finds this member first, and the call
  // would lead back here instead of to the free function.
  const auto tag = kiv::resolveSelectorTag(document);
  if (!tag) return std::nullopt;
  return fromStd(*tag);
}

std::optional<QList<Server>> ServerCatalog::parse(const Json& document, QString* selectorTag) {
  if (!document.is_object()) return std::nullopt;
  auto avail = document.find("available_servers");
  if (avail != document.end() && avail->is_array()) {
    QList<Server> out;
    for (const auto& el : *avail) {
      if (!el.is_object()) continue;
      auto id = el.find("id");
      auto name = el.find("name_en");
      // "name_en" wins whenever it is present. If it is there but is not a string, the entry is
      // skipped below rather than falling back to "name".
      if (name == el.end()) name = el.find("name");
      auto flag = el.find("flag");
      if (id == el.end() || name == el.end() || flag == el.end()) continue;
      if (!id->is_string() || !name->is_string() || !flag->is_string()) continue;
      const QString sid = fromStd(id->get<std::string>());
      out << Server{sid, cleanName(fromStd(name->get<std::string>())), fromStd(flag->get<std::string>()), countryFor(sid)};
    }
    // A list with no usable entry does not count as a catalog, and the selector is tried next.
    // When this list is used, the caller's selectorTag is left as it was.
    if (!out.isEmpty()) return out;
  }
  auto outbounds = document.find("outbounds");
  if (outbounds == document.end() || !outbounds->is_array()) return std::nullopt;
  // The caller's tag is updated before the selector is searched, so it may change even when the
  // result is nothing. Without a resolved tag the caller's present value is searched for, and
  // without a pointer "select".
  if (auto tag = resolveSelectorTag(document); tag && selectorTag) *selectorTag = *tag;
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
      // Members ["auto", "nl-1", "relay-2"] leave only nl-1.
      if (id == QLatin1String("auto") || isRetiredTag(id)) continue;
      out << Server{id, formatName(id), flagFor(id), countryFor(id)};
    }
    // The first matching selector settles the result. Its list may be empty, which differs from
    // the nullopt given when no selector matches.
    return out;
  }
  return std::nullopt;
}

// The URL alphabet uses "-" and "_" in place of "+" and "/", so the key holds no slash. Padding is
// kept: "a" becomes "YQ==", and storageKey then gives "server_catalog_YQ==".
QString ServerCatalog::base64Url(const QString& text) {
  return QString::fromLatin1(text.toUtf8().toBase64(QByteArray::Base64UrlEncoding));
}

QString ServerCatalog::storageKey(const QString& url) { return QStringLiteral("server_catalog_") + base64Url(url); }

QString ServerCatalog::storedForm() const {
  Json list = Json::array();
  for (const auto& s : servers_)
    list.push_back(Json{{"id", s.id}, {"name", s.name}, {"flag", s.flag}, {"country", s.country}});
  return dumpJsonText(Json{{"selector_tag", selectorTag_}, {"servers", list}});
}

// Accepts two shapes: a bare array of servers, which leaves the selector tag empty, and the object
// storedForm writes. One bad entry rejects the whole text; unlike parse, it does not skip entries.
ServerCatalog::Stored ServerCatalog::readStored(const QString& text) {
  const auto doc = parseJson(text);
  Json list;
  Stored out;
  if (doc && doc->is_array()) {
    list = *doc;
  } else if (doc && doc->is_object()) {
    auto servers = doc->find("servers");
    if (servers == doc->end() || !servers->is_array())
      throw KivError::format(QStringLiteral("Persisted server catalog is missing a servers list"));  // technical cause
    auto tag = doc->find("selector_tag");
    if (tag != doc->end()) {
      if (!tag->is_string()) throw KivError::format(QStringLiteral("Persisted server catalog is not a JSON object"));  // technical cause
      out.selectorTag = fromStd(tag->get<std::string>());
    }
    list = *servers;
  } else {
    throw KivError::format(QStringLiteral("Persisted server catalog is not a JSON object"));  // technical cause
  }
  for (const auto& e : list) {
    if (!e.is_object()) throw KivError::format(QStringLiteral("Persisted server catalog contains a non-object entry"));  // technical cause
    for (const char* k : {"id", "name", "flag", "country"})
      if (!e.contains(k) || !e[k].is_string())
        throw KivError::format(QStringLiteral("Persisted server catalog contains a non-object entry"));  // technical cause
    const QString id = jsonString(e, "id");
    // Comes after the field checks, so a malformed entry throws even if its id is retired.
    if (isRetiredTag(id)) continue;
    out.servers << Server{id, cleanName(jsonString(e, "name")), jsonString(e, "flag"), jsonString(e, "country")};
  }
  return out;
}

}  // namespace kiv
