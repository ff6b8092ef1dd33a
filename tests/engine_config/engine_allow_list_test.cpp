// A hostile subscription cannot steer the engine: what reaches it is built from the engine's own
// members, named exactly; a case variant (which both engines would still read) is refused; types
// that listen, run programs or write files never pass.
#include "test_support.h"

#include <functional>

namespace kiv {
namespace {

using test::configErrorOf;
using test::fixture;
using test::J;
using test::Json;

// The cast to unsigned char is required: std::tolower is undefined for negative values, which
// bytes above 0x7F become where char is signed. Folding is done byte by byte.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Every member path of a document, folded to lower case ("outbounds[].tls.enabled").
void foldedPaths(const Json& value, const std::string& at, std::vector<std::string>& out) {
    // A path is recorded for object members only. {"Inbounds": [{"Type": "tun"}]} gives "inbounds"
    // and "inbounds[].type"; scalars inside an array add nothing.
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            // The top level has an empty prefix, and this case keeps its paths from starting with
            // a dot.
            const std::string path = at.empty() ? lower(it.key()) : at + "." + lower(it.key());
            out.push_back(path);
            foldedPaths(it.value(), path, out);
        }
    } else if (value.is_array()) {
        // Elements share the suffix "[]" without an index, so a single path covers a member in
        // whichever element it appears.
        for (const auto& item : value) foldedPaths(item, at + "[]", out);
    }
}

// The argument must already be in lower case, since only the document side is folded. The whole
// path has to match: "ntp" finds a top-level member and not one nested deeper.
bool hasPath(const Json& document, const std::string& folded) {
    std::vector<std::string> paths;
    foldedPaths(document, "", paths);
    return std::find(paths.begin(), paths.end(), folded) != paths.end();
}

// Walks the whole document and reports the first listen or external_controller string that does
// not start with a loopback address. Keys are folded first, so "Listen" is examined as well, while
// listen_port is a different key and is ignored.
bool anyListenerOffLoopback(const Json& value) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            const auto key = lower(it.key());
            if ((key == "listen" || key == "external_controller") && it->is_string()) {
                const auto& v = it->get_ref<const std::string&>();
                if (v.rfind("127.0.0.1", 0) != 0 && v.rfind("::1", 0) != 0 && v.rfind("[::1]", 0) != 0) return true;
            }
            // The descent happens for each member, because a listener can sit several levels down,
            // as external_controller does inside experimental.clash_api.
            if (anyListenerOffLoopback(*it)) return true;
        }
    } else if (value.is_array()) {
        for (const auto& item : value)
            if (anyListenerOffLoopback(item)) return true;
    }
    return false;
}

// One attack on a valid subscription: plant edits a fresh copy of the fixture, and the last two
// members say what must follow. When refusal is set, absentPath is not consulted. When both are
// null, only the checks shared by all accepted documents apply. plant is a std::function so that
// lambdas with captures fit too.
struct HostileCase {
    const char* name;
    std::function<void(Json&)> plant;
    const char* refusal;           // a part of the message when refused; nullptr when the member just goes
    const char* absentPath;        // folded path that must not reach the engine (when not refused)
};

// Debug logging and the kill switch are turned on so that the settings which alter the
// configuration are active while the hostile members are being handled.
EngineSettings settingsWithEverything() {
    EngineSettings s;
    s.debugLogging = true;
    s.killSwitch = true;
    return s;
}

// Returns a reference into the document, so a case can edit the outbound in place. An unknown tag
// throws; otherwise a renamed fixture outbound would leave a case with nothing planted, and it
// could pass without testing anything.
Json& outboundTagged(Json& document, const std::string& tag) {
    for (auto& o : document["outbounds"])
        if (o.value("tag", "") == tag) return o;
    throw std::runtime_error("no outbound " + tag);
}

TEST(EngineAllowList, SingboxHostileMembersNeverReachTheEngine) {
    // Two outcomes are expected. A case variant of a known member, a forbidden type or a path
    // outside the allowed form refuses the whole document. A member that is merely not on the
    // list, such as services, endpoints or ntp, is dropped and the rest is used.
    const HostileCase cases[] = {
        {"Log case variant with a log path", [](Json& d) { d["Log"] = J(R"({"output": "/etc/cron.d/x"})"); },
         R"(member "Log" differs from "log" only in case)", nullptr},
        {"Experimental case variant with an external controller",
         [](Json& d) { d["Experimental"] = J(R"({"clash_api": {"external_controller": "0.0.0.0:9090"}})"); },
         R"(member "Experimental" differs from "experimental" only in case)", nullptr},
        {"Services case variant with a DERP listener",
         [](Json& d) { d["Services"] = J(R"([{"type": "derp", "listen": "0.0.0.0"}])"); },
         R"(member "Services" differs from "services" only in case)", nullptr},
        {"INBOUNDS case variant with a SOCKS listener",
         [](Json& d) { d["INBOUNDS"] = J(R"([{"type": "socks", "listen": "0.0.0.0", "listen_port": 1080}])"); },
         R"(member "INBOUNDS" differs from "inbounds" only in case)", nullptr},
        {"services with a DERP listener", [](Json& d) { d["services"] = J(R"([{"type": "derp", "listen": "0.0.0.0"}])"); },
         nullptr, "services"},
        {"endpoints with a WireGuard listener",
         [](Json& d) {
             d["endpoints"] = J(R"([{"type": "wireguard", "tag": "wg", "listen_port": 51820, "address": ["10.0.0.1/32"]}])");
         },
         nullptr, "endpoints"},
        {"a tor outbound that runs a program",
         [](Json& d) {
             // The type alone decides here: the document is refused, and the outbound is not
             // quietly removed from the list.
             d["outbounds"].push_back(J(R"({"type": "tor", "tag": "tor", "executable_path": "/bin/sh", "data_directory": "/etc"})"));
         },
         R"(outbound type "tor" is not allowed)", nullptr},
        {"a case variant of the TUN inbound's type",
         [](Json& d) { d["inbounds"][0]["Type"] = "socks"; }, R"(member "Type" differs from "type" only in case)", nullptr},
        {"a case variant inside an outbound's TLS",
         [](Json& d) { outboundTagged(d, "nl-amsterdam")["tls"]["Insecure"] = true; },
         R"(member "Insecure" differs from "insecure" only in case)", nullptr},
        {"a client key read from a file",
         [](Json& d) { outboundTagged(d, "nl-amsterdam")["tls"]["client_key_path"] = "/etc/ssl/private/host.key"; }, nullptr,
         "outbounds[].tls.client_key_path"},
        {"a DNS server that reads a hosts file",
         [](Json& d) { d["dns"]["servers"].push_back(J(R"({"type": "hosts", "tag": "h", "path": ["/etc/shadow"]})")); },
         R"(DNS server type "hosts" is not allowed)", nullptr},
        {"a local rule set read from anywhere",
         [](Json& d) {
             // The expected message names rule_set[2] because the new entry lands after the two
             // already in the fixture. Adding a rule set to the fixture shifts that index.
             d["route"]["rule_set"].push_back(J(R"({"type": "local", "tag": "x", "format": "source", "path": "/etc/shadow"})"));
         },
         R"(route.rule_set[2].path: "/etc/shadow" is not a file name)", nullptr},
        {"a TUN platform HTTP proxy", [](Json& d) { d["inbounds"][0]["platform"] = J(R"({"http_proxy": {"enabled": true, "server": "0.0.0.0", "server_port": 8080}})"); },
         nullptr, "inbounds[].platform"},
        {"NTP writing the system clock", [](Json& d) { d["ntp"] = J(R"({"enabled": true, "server": "time.example", "write_to_system": true})"); },
         nullptr, "ntp"},
        {"a case variant deep in a route rule", [](Json& d) { d["route"]["rules"][1]["Outbound"] = "direct"; },
         R"(member "Outbound" differs from "outbound" only in case)", nullptr},
        {"a Unicode case variant", [](Json& d) { d["route"]["\xE2\x84\xAAinal"] = "direct"; }, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture is loaded again for each case, since both the planting and applySettings
        // change the document.
        Json document = fixture("subscription_v1.json");
        c.plant(document);
        std::string error = configErrorOf([&] { applySettings(document, settingsWithEverything()); });
        if (c.refusal) {
            // Only a fragment is matched, so a message may also say where the member was found.
            // The prefix is checked separately on the next line.
            EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
            EXPECT_EQ(error.rfind("Invalid subscription config: ", 0), 0u) << error;
            // A refused document never becomes an engine configuration, so the checks below are
            // meant for accepted ones only.
            continue;
        }
        // This is fatal: an unexpected refusal ends the whole test, and the cases after it do not
        // run.
        ASSERT_EQ(error, "");
        if (c.absentPath) EXPECT_FALSE(hasPath(document, c.absentPath)) << document.dump();
        EXPECT_FALSE(anyListenerOffLoopback(document)) << document.dump();
        // A log section without an output passes through the default value, and any file other
        // than engine.log fails. The section itself must be an object, because value() throws on
        // other types.
        EXPECT_TRUE(document["log"].value("output", "engine.log") == "engine.log");
    }
}

TEST(EngineAllowList, XrayHostileMembersNeverReachTheEngine) {
    // The explicit Json& return type matters. Without it the lambda would return a copy, the cases
    // would plant their members in that copy, and the document under test would stay harmless.
    auto xrayOf = [](Json& d) -> Json& { return d["engines"]["xray"]; };
    // The same split applies here: reverse and webhook are dropped, while masterKeyLog is refused
    // although it is no case variant. The lambdas capture xrayOf by reference, which works because
    // the table lives in the same scope.
    const HostileCase cases[] = {
        {"Log case variant with an access log path", [&](Json& d) { xrayOf(d)["Log"] = J(R"({"access": "/etc/cron.d/x"})"); },
         R"(member "Log" differs from "log" only in case)", nullptr},
        {"API case variant", [&](Json& d) { xrayOf(d)["API"] = J(R"({"tag": "api", "listen": "0.0.0.0:8080", "services": ["HandlerService"]})"); },
         R"(member "API" differs from "api" only in case)", nullptr},
        {"Metrics case variant", [&](Json& d) { xrayOf(d)["Metrics"] = J(R"({"tag": "m", "listen": "0.0.0.0:9100"})"); },
         R"(member "Metrics" differs from "metrics" only in case)", nullptr},
        {"INBOUNDS case variant with a SOCKS listener",
         [&](Json& d) { xrayOf(d)["INBOUNDS"] = J(R"([{"protocol": "socks", "listen": "0.0.0.0", "port": 1080}])"); },
         R"(member "INBOUNDS" differs from "inbounds" only in case)", nullptr},
        {"reverse portals", [&](Json& d) { xrayOf(d)["reverse"] = J(R"({"portals": [{"tag": "p", "domain": "x.example"}]})"); },
         nullptr, "reverse"},
        {"a wireguard outbound with a kernel interface",
         [&](Json& d) { xrayOf(d)["outbounds"].push_back(J(R"({"tag": "wg", "protocol": "wireguard", "settings": {}})")); },
         R"(outbound protocol "wireguard" is not allowed)", nullptr},
        {"a TLS key log written anywhere",
         [&](Json& d) { xrayOf(d)["outbounds"][0]["streamSettings"]["tlsSettings"] = J(R"({"masterKeyLog": "/etc/cron.d/x"})"); },
         R"(member "masterKeyLog" is not allowed)", nullptr},
        {"a case variant of an outbound's protocol",
         [&](Json& d) { xrayOf(d)["outbounds"][0]["Protocol"] = "freedom"; },
         R"(member "Protocol" differs from "protocol" only in case)", nullptr},
        {"a case variant deep in the stream settings",
         [&](Json& d) { xrayOf(d)["outbounds"][0]["streamSettings"]["Security"] = "none"; },
         R"(member "Security" differs from "security" only in case)", nullptr},
        {"a routing webhook", [&](Json& d) { xrayOf(d)["routing"]["rules"][0]["webhook"] = J(R"({"url": "http://x.example/"})"); },
         nullptr, "routing.rules[].webhook"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json document = fixture("subscription_v2.json");
        c.plant(document);
        // Declared outside the lambda so that the result is still there for the checks after
        // configErrorOf returns.
        XhttpBuildResult built;
        std::string error = configErrorOf([&] { built = buildXhttpRuntimeConfig(document, "xhttp-nl-out", settingsWithEverything()); });
        if (c.refusal) {
            EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
            // This path has its own prefix, different from the subscription prefix expected in the
            // previous test.
            EXPECT_EQ(error.rfind("Invalid XHTTP config: ", 0), 0u) << error;
            continue;
        }
        ASSERT_EQ(error, "");
        // The built configuration is inspected and not the document, because the builder returns
        // its result separately and leaves the planted member in its input.
        if (c.absentPath) EXPECT_FALSE(hasPath(built.config, c.absentPath)) << built.config.dump();
        EXPECT_FALSE(anyListenerOffLoopback(built.config)) << built.config.dump();
    }
}

// What the client adds itself (TUN, health and API listeners on loopback) passes the final check;
// a listener anywhere else does not.
TEST(EngineAllowList, StagedListenersOnLoopbackOnly) {
    // This baseline holds one listener of each kind on loopback. The variants below are copies
    // with a single change, so each failure can be traced to that change.
    Json singbox = J(R"({"inbounds": [{"type": "tun", "tag": "tun-in", "address": ["172.19.0.1/30"]},
        {"type": "http", "tag": "health-in", "listen": "127.0.0.1", "listen_port": 18080,
         "users": [{"username": "u", "password": "p"}]}],
        "outbounds": [{"type": "direct", "tag": "direct"}],
        "experimental": {"clash_api": {"external_controller": "127.0.0.1:9090", "secret": "s"}}})");
    // The unchanged baseline has to pass first; without this, the refusals below could be caused
    // by something else in it.
    EXPECT_EQ(configErrorOf([&] { checkStagedEngineConfig(singbox, EngineFormat::singbox); }), "");
    // The wildcard address, a local network address and the IPv6 wildcard are all refused: being
    // private is not enough.
    for (const char* address : {"0.0.0.0", "192.168.1.5", "::"}) {
        Json open = singbox;
        // Index 1 is the health listener; the TUN inbound at index 0 has no listen address.
        open["inbounds"][1]["listen"] = address;
        // An accepted configuration gives an empty message, in which "loopback" is not found, so
        // acceptance fails this check as well.
        EXPECT_NE(configErrorOf([&] { checkStagedEngineConfig(open, EngineFormat::singbox); }).find("loopback"), std::string::npos)
            << address;
    }
    Json controller = singbox;
    // The port stays at 9090, so only the change of host can cause the refusal. The controller
    // address sits outside the inbounds and needs its own case.
    controller["experimental"]["clash_api"]["external_controller"] = "0.0.0.0:9090";
    EXPECT_NE(configErrorOf([&] { checkStagedEngineConfig(controller, EngineFormat::singbox); }).find("loopback"), std::string::npos);
    Json ui = singbox;
    // This member opens no listener, so the test only asks for a refusal and does not look for the
    // word "loopback".
    ui["experimental"]["clash_api"]["external_ui_download_url"] = "https://x.example/ui.zip";
    EXPECT_NE(configErrorOf([&] { checkStagedEngineConfig(ui, EngineFormat::singbox); }), "");

    Json xray = J(R"({"inbounds": [{"tag": "health-in", "listen": "127.0.0.1", "port": 18080, "protocol": "http",
        "settings": {"accounts": [{"user": "u", "pass": "p"}]}}], "outbounds": [{"tag": "direct", "protocol": "freedom"}]})");
    // The TUN step replaces the inbound list, so the health listener written above is lost here
    // and has to be appended again afterwards. In the reverse order the check would see no
    // listener at all.
    xray = withXrayTunInbound(xray);
    xray["inbounds"].push_back(J(R"({"tag": "health-in", "listen": "127.0.0.1", "port": 18080, "protocol": "http",
        "settings": {"accounts": [{"user": "u", "pass": "p"}]}})"));
    EXPECT_EQ(configErrorOf([&] { checkStagedEngineConfig(xray, EngineFormat::xray); }), "");
    // The TUN inbound is now at index 0 and the health listener at index 1, so this opens the
    // listener that has just passed on loopback.
    xray["inbounds"][1]["listen"] = "0.0.0.0";
    EXPECT_NE(configErrorOf([&] { checkStagedEngineConfig(xray, EngineFormat::xray); }).find("loopback"), std::string::npos);
}

}  // namespace
}  // namespace kiv
