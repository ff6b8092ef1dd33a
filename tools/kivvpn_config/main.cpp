// kivvpn-config: prints the engine configuration the client would run, and the
// checks and URL derivations behind it. For support staff and tests.
//
// Exit codes: 0 ok; 1 the configuration was refused (message on stderr);
// 2 usage error or unreadable / invalid JSON input.
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "fetch_command.h"
#include "settings_file.h"
#include "engine_config/engine_config.h"

namespace {

using Json = nlohmann::ordered_json;
using kiv::tool::InputError;

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Args {
    std::vector<std::string> positional;
    std::string settingsPath;
    std::string server;
    bool haveSettings = false;
    bool haveServer = false;
};

Args parseArgs(int argc, char** argv, bool takesSettings, bool takesServer, size_t maxPositional) {
    Args args;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw UsageError(arg + " needs a value");
            return argv[++i];
        };
        if (takesSettings && arg == "--settings") {
            args.settingsPath = value();
            args.haveSettings = true;
        } else if (takesServer && arg == "--server") {
            args.server = value();
            args.haveServer = true;
        } else if (arg.size() > 1 && arg[0] == '-' && arg != "-") {
            throw UsageError("unknown option " + arg);
        } else {
            args.positional.push_back(arg);
        }
    }
    if (args.positional.size() > maxPositional) throw UsageError("too many arguments");
    if (takesSettings && !args.haveSettings) throw UsageError("--settings is required");
    return args;
}

std::string positionalOr(const Args& args, size_t i, const std::string& fallback = "") {
    return i < args.positional.size() ? args.positional[i] : fallback;
}

void printLog(const std::vector<std::string>& lines) {
    for (const auto& line : lines) std::cerr << line << '\n';
}

// What the connect sequence does with the client's own members before the
// rewrite: drops the cache mark and the obsolete payload, takes the service's
// AI domain list from "_kiv_settings" unless the settings file gives one.
void takeClientMembers(Json& document, kiv::tool::LoadedSettings& loaded) {
    document.erase("_warning");
    document.erase("_vk_turn");
    auto it = document.find("_kiv_settings");
    if (it == document.end()) return;
    Json remote = std::move(*it);
    document.erase(it);
    if (!remote.is_object()) throw kiv::ConfigError("Invalid subscription config: _kiv_settings must be an object");
    auto domains = remote.find("ai_bypass_domains");
    if (loaded.remoteAiDomainsGiven || domains == remote.end() || !domains->is_array()) return;
    for (const auto& entry : *domains) {
        const std::string value = entry.is_string() ? entry.get<std::string>() : entry.dump();
        if (auto name = kiv::normalizeDomainSuffix(value)) loaded.settings.remoteAiBypassDomains.push_back(*name);
    }
}

kiv::tool::LoadedSettings loadSettings(const Args& args) {
    auto loaded = kiv::tool::settingsFromJson(kiv::tool::readJsonObject(args.settingsPath, "settings"));
    for (const auto& warning : loaded.warnings) std::cerr << "kivvpn-config: " << warning << '\n';
    return loaded;
}

int cmdSingbox(int argc, char** argv) {
    const Args args = parseArgs(argc, argv, true, false, 1);
    auto loaded = loadSettings(args);
    Json document = kiv::tool::readJsonObject(positionalOr(args, 0), "subscription");
    kiv::validateSubscriptionConfig(document);
    takeClientMembers(document, loaded);
    const auto applied = kiv::applySettings(document, loaded.settings);
    printLog(applied.log);
    if (applied.serverReplaced) std::cerr << applied.serverMessage << '\n';
    const auto validated = kiv::validatePatchedConfig(document, applied.selectorTag);
    printLog(validated.log);
    std::cout << document.dump(2) << '\n';
    return 0;
}

int cmdXray(int argc, char** argv) {
    const Args args = parseArgs(argc, argv, true, true, 1);
    auto loaded = loadSettings(args);
    Json document = kiv::tool::readJsonObject(positionalOr(args, 0), "subscription");
    kiv::validateSubscriptionConfig(document);
    takeClientMembers(document, loaded);
    const std::string server = args.haveServer ? args.server : loaded.settings.selectedServerId;
    const std::string tag = kiv::xhttpOutboundTag(document, server);
    const auto built = kiv::buildXhttpRuntimeConfig(document, tag, loaded.settings);
    printLog(built.log);
    std::cerr << "xhttp outbound=" << tag << '\n';
    std::cout << built.config.dump(2) << '\n';
    return 0;
}

int cmdValidate(int argc, char** argv) {
    const Args args = parseArgs(argc, argv, false, false, 1);
    kiv::validateSubscriptionConfig(kiv::tool::readJsonObject(positionalOr(args, 0), "subscription"));
    std::cout << "ok\n";
    return 0;
}

int cmdV2Url(int argc, char** argv) {
    const Args args = parseArgs(argc, argv, false, false, 1);
    if (args.positional.size() != 1) throw UsageError("v2-url needs a URL");
    std::cout << kiv::xhttpSubscriptionUrl(args.positional[0]) << '\n';
    return 0;
}

int cmdRedact(int argc, char** argv) {
    const Args args = parseArgs(argc, argv, false, false, 1);
    if (args.positional.size() != 1) throw UsageError("redact needs a URL");
    std::cout << kiv::redactSubscriptionUrl(args.positional[0]) << '\n';
    return 0;
}

struct Command {
    const char* name;
    const char* synopsis;
    int (*run)(int argc, char** argv);
};

// New subcommands go here.
const Command kCommands[] = {
    {"singbox", "singbox --settings S.json [SUB.json]   patched sing-box configuration of a version 1 subscription",
     cmdSingbox},
    {"xray", "xray --settings S.json [--server ID] [V2.json]   xray runtime configuration of a version 2 subscription",
     cmdXray},
    {"validate", "validate [DOC.json]   check a subscription (either version); prints ok", cmdValidate},
    {"v2-url", "v2-url URL   the version 2 (XHTTP) subscription URL of a version 1 URL", cmdV2Url},
    {"redact", "redact URL   the URL as log lines show it", cmdRedact},
    {"fetch", "fetch URL [--profile DIR] [--ca FILE]   download a subscription as the client does; prints it or the error text",
     kiv::runFetchCommand},
};

void usage(std::ostream& out) {
    out << "usage: kivvpn-config COMMAND [ARGS]\n"
           "Documents are read from the file given, or from standard input when it is omitted or \"-\".\n";
    for (const auto& c : kCommands) out << "  kivvpn-config " << c.synopsis << '\n';
    out << "exit codes: 0 ok, 1 configuration refused (message on stderr), 2 usage or invalid input\n";
}

}  // namespace

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    if (argc < 2) {
        usage(std::cerr);
        return 2;
    }
    const std::string name = argv[1];
    if (name == "help" || name == "--help" || name == "-h") {
        usage(std::cout);
        return 0;
    }
    for (const auto& command : kCommands) {
        if (name != command.name) continue;
        try {
            return command.run(argc, argv);
        } catch (const kiv::ConfigError& e) {
            std::cerr << e.what() << '\n';
            return 1;
        } catch (const UsageError& e) {
            std::cerr << "kivvpn-config " << name << ": " << e.what() << '\n';
            usage(std::cerr);
            return 2;
        } catch (const InputError& e) {
            std::cerr << "kivvpn-config: " << e.what() << '\n';
            return 2;
        } catch (const std::exception& e) {
            std::cerr << "kivvpn-config: unexpected failure: " << e.what() << '\n';
            return 1;
        }
    }
    std::cerr << "kivvpn-config: unknown command \"" << name << "\"\n";
    usage(std::cerr);
    return 2;
}
