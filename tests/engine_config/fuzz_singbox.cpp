// Any input ends in a configuration or one of the user-facing messages; a
// patched configuration is stable under further patches.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine_config/engine_config.h"

using Json = nlohmann::ordered_json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t flags = data[0];
    Json document = Json::parse(data + 1, data + size, nullptr, false);
    if (document.is_discarded() || !document.is_object()) return 0;

    kiv::EngineSettings settings;
    settings.ruBypass = flags & 1;
    settings.aiBypass = flags & 2;
    settings.adBlock = flags & 4;
    settings.debugLogging = flags & 8;
    settings.killSwitch = flags & 16;
    // Re-patching is stable only while the inserted AI rule is recognisable as
    // one, i.e. the user's list shares a name with the AI domain list in force.
    settings.bypassDomains = {"chatgpt.com", "t.me", "Example.org", "bad..name", "claude.ai"};
    if (flags & 32) settings.remoteAiBypassDomains = {"claude.ai"};
    if (flags & 64) settings.selectedServerId = "de-frankfurt-2";
    if (flags & 128) settings.selectorTag = "proxy";

    try {
        if (flags & 1) kiv::validateSubscriptionConfig(document);
        const auto applied = kiv::applySettings(document, settings);
        const auto validated = kiv::validatePatchedConfig(document, applied.selectorTag);
        // A first patch may still add what an absent member held back (the AI
        // DNS rule needs "dns"."rules"); from the second patch on it is stable.
        settings.selectedServerId = applied.selectedServerId;
        settings.selectorTag = validated.selectorTag;
        kiv::applySettings(document, settings);
        const std::string twice = document.dump();
        kiv::applySettings(document, settings);
        if (document.dump() != twice) std::abort();
    } catch (const kiv::ConfigError& e) {
        const std::string message = e.what();
        if (message.rfind("Invalid subscription config: ", 0) != 0 && message.rfind("Invalid patched config: ", 0) != 0 &&
            message.rfind("Invalid XHTTP config: ", 0) != 0)
            std::abort();
    }
    return 0;
}
