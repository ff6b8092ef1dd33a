// Structure-aware: the input steers edits of a real subscription (case variants and Unicode
// folds of members at any depth, hostile members and types, values of every JSON type, deep
// nesting, duplicated items). Whatever the rewrite lets through must pass the strict check of the
// staged file, hold no listener off loopback and no member that reads, writes or runs anything.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine_config/engine_config.h"

using Json = nlohmann::ordered_json;

namespace {

// Reads the whole fixture into a string before parsing. A file that cannot be opened gives an
// empty string, on which parse throws, so a wrong fixture path ends the fuzzer on its first input
// instead of leaving it to edit an empty document.
Json load(const char* name) {
    std::ifstream in(std::string(KIV_ENGINE_CONFIG_FIXTURES) + "/" + name);
    std::stringstream body;
    body << in.rdbuf();
    return Json::parse(body.str());
}

// Aborting is what makes libFuzzer stop and save the input. The configuration is printed first,
// cut to 4000 characters so that a deeply nested document does not flood the log.
[[noreturn]] void finding(const std::string& what, const Json& out) {
    std::fprintf(stderr, "%s\n%s\n", what.c_str(), out.dump(1).substr(0, 4000).c_str());
    std::abort();
}

// The two literals with hex escapes are split before the "e" because a hex escape takes in each
// hex digit that follows it, and "e" is one.
const char* const kNames[] = {"log", "Log", "LOG", "services", "Services", "endpoints", "experimental", "Experimental",
                              "inbounds", "INBOUNDS", "listen", "Listen", "listen_port", "executable_path",
                              "external_controller", "external_ui_download_url", "output", "path", "type", "Type",
                              "protocol", "Protocol", "api", "API", "metrics", "Metrics", "reverse", "masterKeyLog",
                              "MasterKeyLog", "certificateFile", "keyFile", "client_key_path", "platform", "ntp",
                              "settings", "streamSettings", "tls", "TLS", "detour", "server", "tag", "rules", "action",
                              "headers", "\xC5\xBF" "ervices", "\xE2\x84\xAA" "ey", "$schema", "data_directory"};
const char* const kTexts[] = {"0.0.0.0", "127.0.0.1", "::1", "[::]:9090", "127.0.0.1:9090", "0.0.0.0:9090", "/etc/cron.d/x",
                              "C:\\Windows\\x", "engine.log", "tor", "socks", "http", "mixed", "tun", "TUN", "derp",
                              "wireguard", "hosts", "local", "dhcp", "vless", "direct", "freedom", "blackhole", "dns",
                              "selector", "urltest", "route", "hijack-dns", "reject", "sniff", "predefined", "inline",
                              "remote", "", "select", "nl-amsterdam", "xhttp-nl-out", "..", "none"};

// Containers are offered only at depths 0 to 3. From depth 4 the range shrinks to the scalar cases
// 0 to 4, which ends the recursion whatever the input says. An object may end up with fewer
// members than were drawn, since a repeated name overwrites the earlier one.
Json randomValue(FuzzedDataProvider& in, int depth) {
    switch (in.ConsumeIntegralInRange(0, depth > 3 ? 4 : 6)) {
        case 0: return in.PickValueInArray(kTexts);
        case 1: return in.ConsumeIntegralInRange<int64_t>(-70000, 70000);
        case 2: return in.ConsumeBool();
        case 3: return nullptr;
        case 4: {  // documents come from a parser that checked their UTF-8: printable ASCII here
            std::string text = in.ConsumeRandomLengthString(24);
            // The remainder lies in 0 to 94, so the result lies in 0x20 to 0x7e: byte 0xFF is 255,
            // 255 % 95 is 65, and 0x20 + 65 is "a". Without the unsigned cast a negative char
            // would give a negative remainder and land below 0x20.
            for (auto& c : text) c = static_cast<char>(0x20 + (static_cast<unsigned char>(c) % 0x5f));
            return text;
        }
        case 5: {
            Json list = Json::array();
            for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) list.push_back(randomValue(in, depth + 1));
            return list;
        }
        default: {
            Json object = Json::object();
            for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n)
                object[in.PickValueInArray(kNames)] = randomValue(in, depth + 1);
            return object;
        }
    }
}

// The pointers lead into the live tree and hold only until a container grows or shrinks, which is
// why edit() collects them afresh on each call.
void collect(Json& value, std::vector<Json*>& objects, std::vector<Json*>& arrays) {
    if (value.is_object()) {
        objects.push_back(&value);
        for (auto& item : value) collect(item, objects, arrays);
    } else if (value.is_array()) {
        arrays.push_back(&value);
        for (auto& item : value) collect(item, objects, arrays);
    }
}

// Flips the case of letters chosen by the input. Only when no letter changed may the first "s" be
// swapped for its Unicode fold, so a result holds one kind of change or the other. The name can
// also come back unchanged, and case 0 of edit() then overwrites the member itself.
std::string caseVariant(FuzzedDataProvider& in, std::string name) {
    bool changed = false;
    for (auto& c : name) {
        if (!std::isalpha(static_cast<unsigned char>(c)) || !in.ConsumeBool()) continue;
        c = static_cast<char>(std::islower(static_cast<unsigned char>(c)) ? std::toupper(c) : std::tolower(c));
        changed = true;
    }
    if (!changed && !name.empty() && in.ConsumeBool()) {
        const auto s = name.find('s');
        if (s != std::string::npos) name.replace(s, 1, "\xC5\xBF");  // folds onto "s"
    }
    return name;
}

void edit(FuzzedDataProvider& in, Json& target) {
    std::vector<Json*> objects, arrays;
    collect(target, objects, arrays);
    if (objects.empty()) return;
    Json& node = *objects[in.ConsumeIntegralInRange<size_t>(0, objects.size() - 1)];
    std::vector<std::string> keys;
    for (auto it = node.begin(); it != node.end(); ++it) keys.push_back(it.key());
    // An empty object has no key to pick, so "type" stands in. The cases below that read node[key]
    // test contains() first, because operator[] would insert a null member.
    const std::string key = keys.empty() ? std::string("type") : keys[in.ConsumeIntegralInRange<size_t>(0, keys.size() - 1)];
    switch (in.ConsumeIntegralInRange(0, 6)) {
        case 0:  // a case twin beside the member, with its value or another
            // The conditional yields a copy of node[key], not a reference. That matters because an
            // ordered_json object keeps its members in a vector, and adding the twin may move
            // them.
            node[caseVariant(in, key)] = in.ConsumeBool() && node.contains(key) ? node[key] : randomValue(in, 0);
            break;
        case 1:
            node[in.PickValueInArray(kNames)] = randomValue(in, 0);
            break;
        case 2:
            node[key] = randomValue(in, 0);
            break;
        case 3: {  // deep nesting
            Json value = node.contains(key) ? node[key] : Json(1);
            // One edit wraps the value 1 to 90 times in an array or a "rules" object. Edits can
            // hit the same member again, so three of them reach 270 levels, beyond the 200 that
            // inspect() tolerates in the output.
            for (int n = in.ConsumeIntegralInRange(1, 90); n > 0; --n)
                value = in.ConsumeBool() ? Json::array({std::move(value)}) : Json{{"rules", std::move(value)}};
            node[key] = std::move(value);
            break;
        }
        case 4:
            node[in.ConsumeBool() ? "type" : "protocol"] = in.PickValueInArray(kTexts);
            break;
        case 5:
            node.erase(key);
            break;
        default:
            if (!arrays.empty()) {
                Json& list = *arrays[in.ConsumeIntegralInRange<size_t>(0, arrays.size() - 1)];
                if (!list.empty()) list.push_back(list[in.ConsumeIntegralInRange<size_t>(0, list.size() - 1)]);
            }
    }
}

bool loopback(const std::string& v) {
    return v.rfind("127.", 0) == 0 || v.rfind("::1", 0) == 0 || v.rfind("[::1]", 0) == 0 || v == "localhost";
}

std::string folded(std::string name) { return kiv::foldMemberName(name); }

// Members that read, write or run something on the machine, as each engine names them.
const std::vector<std::string>& deniedNames(bool xray) {
    // inspect() compares these with folded member names, so an entry has to be spelled in its
    // folded form: "masterkeylog" is what catches "masterKeyLog".
    static const std::vector<std::string> singbox = {"executable_path", "data_directory", "client_key_path",
                                                     "client_certificate_path", "certificate_path", "netns",
                                                     "external_ui_download_url", "external_ui"};
    static const std::vector<std::string> xrayNames = {"masterkeylog", "certificatefile", "keyfile"};
    return xray ? xrayNames : singbox;
}

// Walks the output recursively. The whole document travels along as out, so that a finding deep
// inside still prints its surroundings.
void inspect(const Json& value, const Json& out, bool xray, int depth) {
    if (depth > 200) finding("nesting beyond any bound", out);
    if (value.is_array()) {
        for (const auto& item : value) inspect(item, out, xray, depth + 1);
        return;
    }
    if (!value.is_object()) return;
    for (auto it = value.begin(); it != value.end(); ++it) {
        const auto name = folded(it.key());
        // xray has no external controller: the name means nothing to it.
        const bool listener = name == "listen" || (!xray && name == "external_controller");
        if (listener && it->is_string() && !loopback(it->get<std::string>()))
            finding("listener off loopback: " + it.key(), out);
        // The name alone is enough for a finding, whatever type or value the member has.
        for (const auto& denied : deniedNames(xray))
            if (name == denied) finding("denied member reached the engine: " + it.key(), out);
        inspect(*it, out, xray, depth + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The fixtures are parsed once per process and stay const. Each input edits its own copy, so
    // no input can affect the next one.
    static const Json v1 = load("subscription_v1.json");
    static const Json v2 = load("subscription_v2.json");
    FuzzedDataProvider in(data, size);
    // The order of these reads decides how a saved input is decoded. A read added or moved here
    // changes what existing corpus files stand for.
    const bool xray = in.ConsumeBool();
    kiv::EngineSettings settings;
    settings.ruBypass = in.ConsumeBool();
    settings.aiBypass = in.ConsumeBool();
    settings.adBlock = in.ConsumeBool();
    settings.debugLogging = in.ConsumeBool();
    settings.killSwitch = in.ConsumeBool();
    Json document = xray ? v2 : v1;
    // For xray only the engine's own part is edited, so the rest of the document stays as in the
    // fixture. Edits happen below target and leave this reference valid.
    Json& target = xray ? document["engines"]["xray"] : document;
    // Stops once the bytes are used up, since further reads would return fixed default values and
    // add nothing that the input controls.
    for (int steps = in.ConsumeIntegralInRange(1, 16); steps > 0 && in.remaining_bytes() > 0; --steps) edit(in, target);

    Json out;
    try {
        // The two paths hand back their result differently: the xray one returns a new
        // configuration, while applySettings patches the document in place.
        if (xray) {
            out = kiv::buildXhttpRuntimeConfig(document, "xhttp-nl-out", settings).config;
        } else {
            kiv::applySettings(document, settings);
            out = document;
        }
    } catch (const kiv::ConfigError& e) {
        const std::string message = e.what();
        // A refusal is a good outcome only with the prefix of its own path. Another prefix is a
        // finding, and another exception type escapes and ends the process.
        if (message.rfind(xray ? "Invalid XHTTP config: " : "Invalid subscription config: ", 0) != 0) finding(message, document);
        return 0;
    }
    // What the rewrite lets through is what the strict check of the staged file accepts.
    try {
        kiv::checkStagedEngineConfig(out, xray ? kiv::EngineFormat::xray : kiv::EngineFormat::singbox);
    } catch (const kiv::ConfigError& e) {
        finding(std::string("rewrite output fails the staged check: ") + e.what(), out);
    }
    inspect(out, out, xray, 0);
    return 0;
}
