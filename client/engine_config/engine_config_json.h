// Small JSON accessors shared by the engine-config sources (internal).
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <string_view>

namespace kiv::cfg {

using Json = nlohmann::ordered_json;
using Array = Json::array_t;

inline const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

inline Json* member(Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

inline bool textEquals(const Json* value, std::string_view expected) {
    return value && value->is_string() && value->get_ref<const std::string&>() == expected;
}

inline bool memberEquals(const Json& object, std::string_view key, std::string_view expected) {
    return textEquals(member(object, key), expected);
}

inline bool isNonEmptyText(const Json* value) {
    return value && value->is_string() && !value->get_ref<const std::string&>().empty();
}

inline const std::string& text(const Json& value) { return value.get_ref<const std::string&>(); }

inline bool isNonEmptyList(const Json* value) { return value && value->is_array() && !value->empty(); }

// A value as it reads inside a message: texts bare, anything else as JSON.
inline std::string display(const Json* value) {
    if (!value) return "null";
    if (value->is_string()) return text(*value);
    return value->dump();
}

inline const char* boolText(bool value) { return value ? "true" : "false"; }

template <class Pred>
inline size_t removeIf(Array& items, Pred pred) {
    const auto before = items.size();
    items.erase(std::remove_if(items.begin(), items.end(), pred), items.end());
    return before - items.size();
}

// Moves the list under `key` out of `object` (an empty list when absent or not a list).
inline Array takeList(Json& object, std::string_view key) {
    Json* value = member(object, key);
    if (!value || !value->is_array()) return {};
    return std::move(value->get_ref<Array&>());
}

}  // namespace kiv::cfg
