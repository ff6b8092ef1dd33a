#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/json_limits.h"

// QString and QStringList convert to and from JSON texts and arrays directly.
namespace nlohmann {
template <>
struct adl_serializer<QString> {
  template <typename BasicJson>
  static void to_json(BasicJson& j, const QString& s) { j = s.toStdString(); }
  template <typename BasicJson>
  static void from_json(const BasicJson& j, QString& s) { s = QString::fromStdString(j.template get<std::string>()); }
};
template <>
struct adl_serializer<QStringList> {
  template <typename BasicJson>
  static void to_json(BasicJson& j, const QStringList& l) {
    j = BasicJson::array();
    for (const auto& s : l) j.push_back(s.toStdString());
  }
  template <typename BasicJson>
  static void from_json(const BasicJson& j, QStringList& l) {
    l.clear();
    for (const auto& v : j) l << QString::fromStdString(v.template get<std::string>());
  }
};
}  // namespace nlohmann

namespace kiv {

// Documents whose member order must survive a round trip (subscriptions, engine configurations,
// telemetry records) use the ordered flavour throughout the client.
using Json = nlohmann::ordered_json;

inline std::string toStd(const QString& s) { return s.toStdString(); }
inline QString fromStd(const std::string& s) { return QString::fromStdString(s); }

// Parses UTF-8 JSON text; nullopt on any syntax or encoding error and on nesting deeper than
// kMaxJsonDepth.
std::optional<Json> parseJson(const QByteArray& text);
std::optional<Json> parseJson(const QString& text);

// Compact UTF-8 serialisation; invalid UTF-8 inside strings is replaced rather than throwing.
QByteArray dumpJson(const Json& value);
QString dumpJsonText(const Json& value);

// Member access that never throws: a text member, or the fallback.
QString jsonString(const Json& object, const char* key, const QString& fallback = {});
std::optional<bool> jsonBool(const Json& object, const char* key);
std::optional<qint64> jsonInt(const Json& object, const char* key);
QStringList jsonStringList(const Json& value);
Json toJsonArray(const QStringList& list);

// Bridges to Qt's variant world (QML, signals).
QVariant toVariant(const Json& value);
Json fromVariant(const QVariant& value);

}  // namespace kiv
