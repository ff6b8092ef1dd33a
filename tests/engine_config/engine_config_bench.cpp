// Cost of the patch relative to merely parsing and serialising the subscription.
// Run: build/bin/engine_config_bench  (sizes: 1x = 1,000 proxies, 3,000 route rules, 300 DNS rules)
#include <benchmark/benchmark.h>

#include <string>

#include "engine_config/engine_config.h"

namespace {

using Json = nlohmann::ordered_json;

std::string generateSubscription(int scale) {
    const int proxies = 1000 * scale, routeRules = 3000 * scale, dnsRules = 300 * scale;
    Json doc;
    doc["log"] = {{"level", "info"}};
    doc["inbounds"] = Json::array({{{"type", "tun"}, {"tag", "tun-in"}, {"address", Json::array({"172.19.0.1/30"})}}});
    Json outbounds = Json::array();
    Json members = Json::array({"auto"});
    for (int i = 0; i < proxies; ++i) members.push_back("srv-" + std::to_string(i));
    outbounds.push_back({{"type", "selector"}, {"tag", "select"}, {"outbounds", members}, {"default", "srv-0"}});
    Json tested = members;
    tested.erase(0);
    outbounds.push_back({{"type", "urltest"}, {"tag", "auto"}, {"outbounds", tested}});
    for (int i = 0; i < proxies; ++i)
        outbounds.push_back({{"type", "vless"},
                             {"tag", "srv-" + std::to_string(i)},
                             {"server", "s" + std::to_string(i) + ".kiv.test"},
                             {"server_port", 443},
                             {"uuid", "0b9a3f5e-6a1c-4f0e-9d0a-2a7c4d1e8f11"},
                             {"tls", {{"enabled", true}, {"server_name", "www.microsoft.com"},
                                      {"reality", {{"enabled", true}, {"public_key", "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI"}}}}}});
    outbounds.push_back({{"type", "direct"}, {"tag", "direct"}});
    outbounds.push_back({{"type", "dns"}, {"tag", "dns-out"}});
    doc["outbounds"] = outbounds;

    Json rules = Json::array();
    for (int i = 0; i < routeRules; ++i) {
        switch (i % 5) {
            case 0: rules.push_back({{"domain_suffix", Json::array({"site" + std::to_string(i) + ".ru", "t.me"})}, {"outbound", "direct"}}); break;
            case 1: rules.push_back({{"ip_cidr", Json::array({"10." + std::to_string(i % 256) + ".0.0/16"})}, {"outbound", "direct"}}); break;
            case 2: rules.push_back({{"rule_set", Json::array({"geosite-category-ru"})}, {"outbound", "direct"}}); break;
            case 3: rules.push_back({{"domain_keyword", Json::array({"kw" + std::to_string(i)})}, {"outbound", "srv-" + std::to_string(i % proxies)}}); break;
            default: rules.push_back({{"rule_set", "geosite-ads"}, {"action", "reject"}}); break;
        }
    }
    Json dnsRuleList = Json::array();
    for (int i = 0; i < dnsRules; ++i)
        dnsRuleList.push_back({{"domain_suffix", Json::array({"d" + std::to_string(i) + ".ru", "telegram.org"})}, {"server", "direct-dns"}});
    doc["route"] = {{"rules", rules},
                    {"rule_set", Json::array({{{"type", "local"}, {"tag", "geosite-ads"}, {"format", "binary"}, {"path", "ads.srs"}},
                                              {{"type", "local"}, {"tag", "geosite-category-ru"}, {"format", "binary"}, {"path", "ru.srs"}}})},
                    {"final", "select"}};
    doc["dns"] = {{"servers", Json::array({{{"tag", "proxy-dns"}, {"type", "https"}, {"server", "dns.google"}, {"detour", "select"}},
                                           {{"tag", "direct-dns"}, {"type", "udp"}, {"server", "77.88.8.8"}}})},
                  {"rules", dnsRuleList},
                  {"final", "proxy-dns"}};
    return doc.dump();
}

kiv::EngineSettings benchSettings() {
    kiv::EngineSettings s;
    s.bypassDomains = {"chatgpt.com", "claude.ai", "t.me"};
    s.selectedServerId = "srv-500";
    return s;
}

void BM_ParseSerialise(benchmark::State& state) {
    const std::string text = generateSubscription(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        Json doc = Json::parse(text);
        std::string out = doc.dump();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_PatchValidateSerialise(benchmark::State& state) {
    const std::string text = generateSubscription(static_cast<int>(state.range(0)));
    const Json parsed = Json::parse(text);
    const auto settings = benchSettings();
    for (auto _ : state) {
        state.PauseTiming();
        Json doc = parsed;
        state.ResumeTiming();
        const auto applied = kiv::applySettings(doc, settings);
        kiv::validatePatchedConfig(doc, applied.selectorTag);
        std::string out = doc.dump();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ParsePatchValidateSerialise(benchmark::State& state) {
    const std::string text = generateSubscription(static_cast<int>(state.range(0)));
    const auto settings = benchSettings();
    for (auto _ : state) {
        Json doc = Json::parse(text);
        const auto applied = kiv::applySettings(doc, settings);
        kiv::validatePatchedConfig(doc, applied.selectorTag);
        std::string out = doc.dump();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(BM_ParseSerialise)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PatchValidateSerialise)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParsePatchValidateSerialise)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
