// Reads the tool's settings file: the client's preference keys plus the two
// values the client keeps in memory ("selector_tag", "remote_ai_bypass_domains").
#pragma once

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <vector>

#include "engine_config/engine_config.h"

namespace kiv::tool {

// Bad input (unreadable file, invalid JSON, wrong member type): exit code 2.
class InputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct LoadedSettings {
    EngineSettings settings;
    bool remoteAiDomainsGiven = false;  // "remote_ai_bypass_domains" present in the file
    std::vector<std::string> warnings;
};

// Absent members take the client's defaults (bypass_domains: the built-in AI list).
LoadedSettings settingsFromJson(const nlohmann::ordered_json& object);

// Reads a whole file ("-" or empty: standard input) and parses it as a JSON object.
nlohmann::ordered_json readJsonObject(const std::string& path, const std::string& what);

}  // namespace kiv::tool
