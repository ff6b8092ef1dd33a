#include "settings_file.h"

#include "core/json_limits.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

namespace kiv::tool {
namespace {

using Json = nlohmann::ordered_json;

bool boolMember(const std::string& key, const Json& value) {
    if (!value.is_boolean()) throw InputError("settings: \"" + key + "\" must be true or false");
    return value.get<bool>();
}

std::string textMember(const std::string& key, const Json& value) {
    if (!value.is_string()) throw InputError("settings: \"" + key + "\" must be a string");
    return value.get<std::string>();
}

std::vector<std::string> listMember(const std::string& key, const Json& value) {
    if (!value.is_array()) throw InputError("settings: \"" + key + "\" must be a list of strings");
    std::vector<std::string> out;
    for (const auto& entry : value) {
        if (!entry.is_string()) throw InputError("settings: \"" + key + "\" must be a list of strings");
        out.push_back(entry.get<std::string>());
    }
    return out;
}

}  // namespace

LoadedSettings settingsFromJson(const Json& object) {
    if (!object.is_object()) throw InputError("settings: not a JSON object");
    LoadedSettings loaded;
    auto& s = loaded.settings;
    s.bypassDomains.assign(kBuiltInAiBypassDomains.begin(), kBuiltInAiBypassDomains.end());
    for (auto it = object.begin(); it != object.end(); ++it) {
        const std::string& key = it.key();
        const Json& value = it.value();
        if (key == "ru_bypass") s.ruBypass = boolMember(key, value);
        else if (key == "ai_bypass") s.aiBypass = boolMember(key, value);
        else if (key == "ad_block") s.adBlock = boolMember(key, value);
        else if (key == "debug_logging") s.debugLogging = boolMember(key, value);
        else if (key == "kill_switch") s.killSwitch = boolMember(key, value);
        else if (key == "bypass_domains") s.bypassDomains = listMember(key, value);
        else if (key == "selected_server") s.selectedServerId = textMember(key, value);
        else if (key == "selector_tag") s.selectorTag = textMember(key, value);
        else if (key == "remote_ai_bypass_domains") {
            // Kept as the client keeps it: normalised, invalid entries dropped.
            for (const auto& d : listMember(key, value))
                if (auto name = normalizeDomainSuffix(d)) s.remoteAiBypassDomains.push_back(*name);
            loaded.remoteAiDomainsGiven = true;
        } else {
            loaded.warnings.push_back("ignoring unknown settings member \"" + key + "\"");
        }
    }
    return loaded;
}

Json readJsonObject(const std::string& path, const std::string& what) {
    std::string body;
    if (path.empty() || path == "-") {
        body.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
        std::error_code ec;
        std::ifstream in(path, std::ios::binary);
        if (!in || std::filesystem::is_directory(path, ec)) throw InputError("cannot read " + what + " " + path);
        std::ostringstream buffer;
        buffer << in.rdbuf();
        if (in.bad()) throw InputError("cannot read " + what + " " + path);
        body = buffer.str();
    }
    const std::string source = path.empty() || path == "-" ? "standard input" : path;
    if (!kiv::jsonDepthWithin(body))
        throw InputError("invalid JSON in " + what + " (" + source + "): nested deeper than " +
                         std::to_string(kiv::kMaxJsonDepth) + " levels");
    Json value;
    try {
        value = Json::parse(body);
    } catch (const Json::parse_error& e) {
        throw InputError("invalid JSON in " + what + " (" + source + "): " + e.what());
    }
    if (!value.is_object()) throw InputError(what + " is not a JSON object");
    return value;
}

}  // namespace kiv::tool
