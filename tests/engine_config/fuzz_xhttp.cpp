// XHTTP build and the URL derivations: any input ends in a result or one of
// the user-facing messages, and never changes the subscription.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine_config/engine_config.h"

using Json = nlohmann::ordered_json;

namespace {

bool expected(const std::string& message) {
    return message.rfind("Invalid subscription config: ", 0) == 0 || message.rfind("Invalid XHTTP config: ", 0) == 0 ||
           message.rfind("Invalid subscription URL: ", 0) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t flags = data[0];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    Json document = Json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object()) {
        // Not a document: a subscription URL.
        const std::string redacted = kiv::redactSubscriptionUrl(text);
        try {
            const std::string v2 = kiv::xhttpSubscriptionUrl(text);
            if (kiv::xhttpSubscriptionUrl(v2) != v2) std::abort();
        } catch (const kiv::ConfigError& e) {
            if (!expected(e.what())) std::abort();
        }
        return 0;
    }

    kiv::EngineSettings settings;
    settings.ruBypass = flags & 1;
    settings.aiBypass = flags & 2;
    settings.bypassDomains = {"chatgpt.com", "t.me", "Example.org"};
    if (flags & 4) settings.remoteAiBypassDomains = {"yandex.ru"};
    const std::string before = document.dump();
    try {
        if (flags & 8) kiv::validateSubscriptionConfig(document);
        const std::string tag = kiv::xhttpOutboundTag(document, (flags & 16) ? "nl-amsterdam" : "us-newyork-xhttp");
        const auto built = kiv::buildXhttpRuntimeConfig(document, tag, settings);
        const auto& rules = built.config.at("routing").at("rules");
        if (rules.empty() || !kiv::isXrayCatchAllRule(rules.back()) || rules.back().at("outboundTag") != tag) std::abort();
        (void)built.config.dump();
    } catch (const kiv::ConfigError& e) {
        if (!expected(e.what())) std::abort();
    }
    if (document.dump() != before) std::abort();
    return 0;
}
