#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <string>

#include "engine_config/engine_config.h"

namespace kiv::test {

using Json = nlohmann::ordered_json;

inline Json J(const std::string& text) { return Json::parse(text); }

inline Json fixture(const std::string& name) {
    std::ifstream in(std::string(KIV_ENGINE_CONFIG_FIXTURES) + "/" + name);
    std::stringstream body;
    body << in.rdbuf();
    return Json::parse(body.str());
}

// The message of the ConfigError thrown by `f`, or "" when nothing was thrown.
template <class F>
std::string configErrorOf(F&& f) {
    try {
        f();
    } catch (const ConfigError& e) {
        return e.what();
    }
    return "";
}

inline bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace kiv::test
