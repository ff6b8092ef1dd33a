#include "core/json.h"

#include <QVariantList>
#include <QVariantMap>

namespace kiv {

std::optional<Json> parseJson(const QByteArray& text) {
  if (!jsonDepthWithin(std::string_view(text.constData(), static_cast<size_t>(text.size())))) return std::nullopt;
  try {
    return Json::parse(text.constData(), text.constData() + text.size());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<Json> parseJson(const QString& text) { return parseJson(text.toUtf8()); }

QByteArray dumpJson(const Json& value) {
  const std::string s = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  return QByteArray(s.data(), static_cast<qsizetype>(s.size()));
}

QString dumpJsonText(const Json& value) { return QString::fromUtf8(dumpJson(value)); }

QString jsonString(const Json& object, const char* key, const QString& fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return fallback;
  return fromStd(it->get<std::string>());
}

std::optional<bool> jsonBool(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<qint64> jsonInt(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<qint64>();
}

QStringList jsonStringList(const Json& value) {
  QStringList out;
  if (!value.is_array()) return out;
  for (const auto& item : value)
    if (item.is_string()) out << fromStd(item.get<std::string>());
  return out;
}

Json toJsonArray(const QStringList& list) {
  Json a = Json::array();
  for (const auto& s : list) a.push_back(toStd(s));
  return a;
}

QVariant toVariant(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return {};
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return QVariant::fromValue<qint64>(value.get<qint64>());
    case Json::value_t::number_unsigned: return QVariant::fromValue<quint64>(value.get<quint64>());
    case Json::value_t::number_float: return value.get<double>();
    case Json::value_t::string: return fromStd(value.get<std::string>());
    case Json::value_t::array: {
      QVariantList l;
      for (const auto& v : value) l << toVariant(v);
      return l;
    }
    case Json::value_t::object: {
      QVariantMap m;
      for (auto it = value.begin(); it != value.end(); ++it) m.insert(fromStd(it.key()), toVariant(it.value()));
      return m;
    }
    default: return {};
  }
}

Json fromVariant(const QVariant& value) {
  if (!value.isValid() || value.isNull()) return nullptr;
  switch (value.typeId()) {
    case QMetaType::Bool: return value.toBool();
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::Long:
    case QMetaType::Short: return value.toLongLong();
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::ULong: return value.toULongLong();
    case QMetaType::Double:
    case QMetaType::Float: return value.toDouble();
    case QMetaType::QString: return toStd(value.toString());
    case QMetaType::QStringList: return toJsonArray(value.toStringList());
    case QMetaType::QVariantList: {
      Json a = Json::array();
      for (const auto& v : value.toList()) a.push_back(fromVariant(v));
      return a;
    }
    case QMetaType::QVariantMap: {
      Json o = Json::object();
      const auto m = value.toMap();
      for (auto it = m.begin(); it != m.end(); ++it) o[toStd(it.key())] = fromVariant(it.value());
      return o;
    }
    default:
      if (value.canConvert<QString>()) return toStd(value.toString());
      return nullptr;
  }
}

}  // namespace kiv
