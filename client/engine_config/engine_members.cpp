/*
 * Filters the JSON configuration of a sing-box or Xray engine against an allow list of members.
 * Each engine has one static table, a graph of Shape nodes built on first use, and Walk goes down
 * the document and the table side by side, building a new JSON value from what the table lets
 * through. buildFromEngineAllowList leaves unlisted members out and logs them, while
 * checkStagedEngineConfig makes the same walk in strict mode, where anything that would be left
 * out throws. keepOnlyEngineTopLevel skips the walk: it edits the document in place and looks at
 * the root's member names alone. All three refuse a name that differs from a listed one only in
 * case, with foldMemberName as the common folding.
 */
#include "engine_config/engine_members.h"

#include <deque>
#include <optional>

#include "engine_config/engine_config_error.h"
#include "engine_config/engine_config_json.h"

namespace kiv {
namespace {

using namespace cfg;

// Selects the branch in Walk::value. A new kind needs its own case there, because a kind that
// falls out of the switch is passed on without a look inside.
enum class Kind {
    Value,    // a scalar or list of scalars; the engine checks its type
    Opaque,   // a subtree the table does not spell out: passed on, checked for case twins and denied names
    Map,      // free keys (HTTP headers, hosts), values as `element`
    List,     // a list (a single value reads as one element), items as `element`
    Object,   // the members in `fields`; anything else left out
    Typed,    // an object whose `discriminator` picks its members among `variants`
    Dropped,  // an engine member the product never hands it: left out, with a log line
};

// A test on the value itself, run by Walk::checkValue before the kind is looked at. A failed check
// throws in both modes; the value is not just left out. Checks see only members that are present,
// so a missing one passes unless another rule asks for it.
enum class Check { None, Loopback, LoopbackHostPort, FileName, OneOf };

// Declared ahead because Fields points to shapes while Shape itself contains Fields.
struct Shape;
using Fields = std::vector<std::pair<std::string, const Shape*>>;

// One permitted value of the discriminator and the members it adds to the shared ones in
// Shape::fields. An empty `fields` still matters: it permits the type name without adding members.
struct Variant {
    std::string name;
    Fields fields;
    bool listener = false;  // must say where it listens (the engines default to every address)
};

// One node of a table. Which members count depends on `kind`: Map and List need `element`, which
// Walk dereferences without a null test, and Typed needs `discriminator` and `variants`. The
// pointers do not own anything; the nodes belong to the Table that made them.
struct Shape {
    Kind kind = Kind::Value;
    Check check = Check::None;
    std::vector<std::string> oneOf;
    Fields fields;
    const Shape* element = nullptr;
    // `fallbackType` is the type assumed when the discriminator is missing, and `what` is the
    // wording used for the type in log lines and errors.
    std::string discriminator, fallbackType, what;
    // Applies outside strict mode only. Without it an unlisted type fails the whole document
    // instead of losing that one element.
    bool dropOtherTypes = false;  // inbounds: a listener of another type goes
    std::vector<Variant> variants;
    std::vector<std::string> deniedNames;  // Opaque: folded names refused at any depth
};

// Owns the shapes of one engine's table.
class Table {
public:
    // The returned pointer stays valid while the table grows, so shapes can be linked to each
    // other as they are made. Build the parts first and the objects that hold them afterwards.
    const Shape* add(Shape shape) {
        shapes_.push_back(std::move(shape));
        return &shapes_.back();
    }
    const Shape* value(Check check = Check::None) { return add(Shape{.kind = Kind::Value, .check = check}); }
    const Shape* oneOf(std::vector<std::string> values) {
        return add(Shape{.kind = Kind::Value, .check = Check::OneOf, .oneOf = std::move(values)});
    }
    const Shape* list(const Shape* element) { return add(Shape{.kind = Kind::List, .element = element}); }
    const Shape* map(const Shape* element) { return add(Shape{.kind = Kind::Map, .element = element}); }
    const Shape* object(Fields fields) { return add(Shape{.kind = Kind::Object, .fields = std::move(fields)}); }
    // Listing a member as dropped differs from not listing it: keepOnlyEngineTopLevel counts it as
    // known and keeps it, and a case variant of it, such as "Services" for "services", is an error
    // instead of an omission.
    const Shape* dropped() { return add(Shape{.kind = Kind::Dropped}); }
    const Shape* opaque(std::vector<std::string> denied) {
        return add(Shape{.kind = Kind::Opaque, .deniedNames = std::move(denied)});
    }
    // Values without member names of their own: each name is a plain value.
    Fields values(std::initializer_list<const char*> names) {
        Fields out;
        for (const char* n : names) out.emplace_back(n, value());
        return out;
    }

    // Where every walk starts. It has to be set before the table is used, and it has to be an
    // Object shape, since keepOnlyEngineTopLevel reads its fields directly and
    // buildFromEngineAllowList relies on getting a result.
    const Shape* root = nullptr;
    // Refused at any depth inside a value the table does not spell out (an object where the
    // engine expects text, a resolver object): what reads, writes or runs something.
    std::vector<std::string> deniedInValues;

private:
    // A deque, because push_back on it leaves existing elements where they are; a vector would
    // move them and leave every stored Shape pointer dangling. Moving the finished table out of
    // its builder keeps the addresses too, but a copy would still point into the table it was
    // copied from.
    std::deque<Shape> shapes_;
};

// Joins member lists without removing duplicates. If a name occurs twice, Walk::find takes the
// first, so the left operand wins.
Fields operator+(Fields a, const Fields& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ---- sing-box 1.12 / 1.13 (option/*.go), only what the product writes ----

const Table& singboxTable() {
    // Built once, on the first call, and kept until the program ends. Walk can therefore hold
    // references into the table.
    static const Table table = [] {
        Table t;
        // One shape can serve many members, since a walk only reads shapes.
        const Shape* v = t.value();
        // outbound.go DialerOptions, without the members that name local paths (netns, protect_path).
        const Fields dialer = t.values({"detour", "bind_interface", "inet4_bind_address", "inet6_bind_address",
                                        "bind_address_no_port", "routing_mark", "reuse_addr", "connect_timeout",
                                        "tcp_fast_open", "tcp_multi_path", "disable_tcp_keep_alive", "tcp_keep_alive",
                                        "tcp_keep_alive_interval", "udp_fragment", "domain_resolver", "network_strategy",
                                        "network_type", "fallback_network_type", "fallback_delay", "domain_strategy"});
        const Fields server = t.values({"server", "server_port"});
        // tls.go OutboundTLSOptions: inline material only, no file paths.
        const Shape* tls = t.object(
            t.values({"enabled", "disable_sni", "server_name", "insecure", "alpn", "min_version", "max_version",
                      "cipher_suites", "curve_preferences", "certificate", "certificate_public_key_sha256", "fragment",
                      "fragment_fallback_delay", "record_fragment"}) +
            Fields{{"ech", t.object(t.values({"enabled", "config", "query_server_name", "pq_signature_schemes_enabled",
                                             "dynamic_record_sizing_disabled"}))},
                   {"utls", t.object(t.values({"enabled", "fingerprint"}))},
                   {"reality", t.object(t.values({"enabled", "public_key", "short_id"}))}});
        const Shape* multiplex = t.object(
            t.values({"enabled", "protocol", "max_connections", "min_streams", "max_streams", "padding"}) +
            Fields{{"brutal", t.object(t.values({"enabled", "up_mbps", "down_mbps"}))}});
        const Shape* headers = t.map(v);
        // v2ray_transport.go
        const Shape* transport = t.add(Shape{
            .kind = Kind::Typed, .discriminator = "type", .what = "transport type",
            .variants = {{"http", t.values({"host", "path", "method", "idle_timeout", "ping_timeout"}) + Fields{{"headers", headers}}},
                         {"ws", t.values({"path", "max_early_data", "early_data_header_name"}) + Fields{{"headers", headers}}},
                         {"quic", {}},
                         {"grpc", t.values({"service_name", "idle_timeout", "ping_timeout", "permit_without_stream"})},
                         {"httpupgrade", t.values({"host", "path"}) + Fields{{"headers", headers}}}}});
        // No dropOtherTypes here: an outbound of an unlisted type stops the build with an error,
        // unlike an inbound, which is left out and logged.
        const Shape* outbound = t.add(Shape{
            .kind = Kind::Typed, .fields = t.values({"type", "tag"}), .discriminator = "type", .what = "outbound type",
            .variants = {{"direct", dialer},
                         {"selector", t.values({"outbounds", "default", "interrupt_exist_connections"})},
                         {"urltest", t.values({"outbounds", "url", "interval", "tolerance", "idle_timeout",
                                               "interrupt_exist_connections"})},
                         {"vless", dialer + server + t.values({"uuid", "flow", "network", "packet_encoding"}) +
                                       Fields{{"tls", tls}, {"multiplex", multiplex}, {"transport", transport}}}}});
        const Shape* users = t.list(t.object(t.values({"username", "password"})));
        // The tun variant has no "listen" member, so one written there is left out. The http
        // variant sets `listener`, which makes a missing "listen" an error, while Check::Loopback
        // handles one that is present but names another address.
        const Shape* inbound = t.add(Shape{
            .kind = Kind::Typed, .fields = t.values({"type", "tag"}), .discriminator = "type", .what = "inbound type",
            .dropOtherTypes = true,
            .variants = {{"tun", t.values({"interface_name", "mtu", "address", "auto_route", "iproute2_table_index",
                                           "iproute2_rule_index", "strict_route", "route_address", "route_address_set",
                                           "route_exclude_address", "route_exclude_address_set", "include_interface",
                                           "exclude_interface", "udp_timeout", "stack", "endpoint_independent_nat"})},
                         // The client's own health listener.
                         {"http", Fields{{"listen", t.value(Check::Loopback)}, {"listen_port", v}, {"users", users}}, true}}});
        // rule.go, rule_dns.go, rule_action.go: conditions and the action members, one object.
        const Fields conditions = t.values(
            {"inbound", "ip_version", "network", "auth_user", "protocol", "domain", "domain_suffix", "domain_keyword",
             "domain_regex", "source_ip_cidr", "source_ip_is_private", "ip_cidr", "ip_is_private", "source_port",
             "source_port_range", "port", "port_range", "process_name", "process_path", "process_path_regex",
             "package_name", "user", "user_id", "clash_mode", "network_type", "network_is_expensive",
             "network_is_constrained", "wifi_ssid", "wifi_bssid", "rule_set", "rule_set_ip_cidr_match_source", "invert",
             "mode", "type"});
        // A rule can contain rules, so its shape must point to itself. The empty object is added
        // first to get an address, and its fields are filled in afterwards through that pointer.
        // The const_cast is valid because the shape in the deque is not a const object; add()
        // merely returns it as const. The table loops here, but a walk ends with the document or
        // at the depth limit.
        auto* routeRule = const_cast<Shape*>(t.object({}));
        routeRule->fields = conditions +
                            Fields{{"action", t.oneOf({"route", "route-options", "reject", "hijack-dns", "sniff", "resolve"})},
                                   {"rules", t.list(routeRule)}} +
                            t.values({"client", "outbound", "override_address", "override_port", "network_strategy",
                                      "fallback_delay", "udp_disable_domain_unmapping", "udp_connect", "udp_timeout",
                                      "tls_fragment", "tls_fragment_fallback_delay", "tls_record_fragment", "method",
                                      "no_drop", "sniffer", "timeout", "server", "strategy", "disable_cache",
                                      "rewrite_ttl", "client_subnet"});
        auto* dnsRule = const_cast<Shape*>(t.object({}));
        // The conditions are those of a route rule, but the permitted actions differ: "predefined"
        // is accepted here, while "hijack-dns", "sniff" and "resolve" are not. A rule without an
        // action passes, since the check runs on a present member only.
        dnsRule->fields = conditions +
                          Fields{{"action", t.oneOf({"route", "route-options", "reject", "predefined"})},
                                 {"rules", t.list(dnsRule)}} +
                          t.values({"query_type", "ip_accept_any", "rule_set_ip_cidr_accept_empty", "server", "strategy",
                                    "disable_cache", "rewrite_ttl", "client_subnet", "method", "no_drop", "rcode", "answer",
                                    "ns", "extra"});
        // dns/transport: what legacy servers migrate to; no hosts file, fakeip, tailscale or resolved.
        const Fields remote = dialer + server;
        // The encrypted transports take everything a plain remote server takes, plus "tls". For
        // https and h3 the added "path" is part of the request URL, so it is a plain value and not
        // a file name.
        const Fields secure = remote + Fields{{"tls", tls}};
        // A server of another type, or one without a type, matches no variant and fails the
        // document, because nothing here drops it.
        const Shape* dnsServer = t.add(Shape{
            .kind = Kind::Typed, .fields = t.values({"type", "tag"}), .discriminator = "type", .what = "DNS server type",
            .variants = {{"udp", remote},
                         {"tcp", remote},
                         {"tls", secure},
                         {"quic", secure},
                         {"https", secure + Fields{{"path", v}, {"headers", headers}}},
                         {"h3", secure + Fields{{"path", v}, {"headers", headers}}},
                         {"local", dialer + t.values({"prefer_go"})},
                         {"dhcp", dialer + t.values({"prefer_go", "interface"})}}});
        // Shared by the log output, the cache file and local rule sets. Each may name a file but
        // not a directory, so "cache.db" passes and "../cache.db" is refused.
        const Shape* fileName = t.value(Check::FileName);
        // A rule set without a type is read as "inline". The fallback only chooses the variant; no
        // "type" member is added to the result. Inline rules are an opaque subtree with an empty
        // denied list, so they get the checks on member names and depth alone.
        const Shape* ruleSet = t.add(Shape{
            .kind = Kind::Typed, .fields = t.values({"type", "tag", "format"}), .discriminator = "type",
            .fallbackType = "inline", .what = "rule-set type",
            .variants = {{"inline", Fields{{"rules", t.opaque({})}}},
                         {"local", Fields{{"path", fileName}}},
                         {"remote", t.values({"url", "download_detour", "update_interval"})}}});
        t.root = t.object(Fields{
            {"log", t.object(Fields{{"output", fileName}} + t.values({"disabled", "level", "timestamp"}))},
            {"dns", t.object(Fields{{"servers", t.list(dnsServer)}, {"rules", t.list(dnsRule)}} +
                             t.values({"final", "strategy", "disable_cache", "disable_expire", "independent_cache",
                                       "cache_capacity", "reverse_mapping", "client_subnet"}))},
            {"inbounds", t.list(inbound)},
            {"outbounds", t.list(outbound)},
            {"route", t.object(Fields{{"rules", t.list(routeRule)}, {"rule_set", t.list(ruleSet)}} +
                               t.values({"final", "find_process", "auto_detect_interface", "default_interface",
                                         "default_mark", "default_domain_resolver", "default_network_strategy",
                                         "default_network_type", "default_fallback_network_type",
                                         "default_fallback_delay"}))},
            // No web UI download, no controller off loopback.
            {"experimental",
             t.object(Fields{{"cache_file", t.object(Fields{{"path", fileName}} +
                                                     t.values({"enabled", "cache_id", "store_fakeip", "store_rdrc",
                                                               "rdrc_timeout"}))},
                             {"clash_api", t.object(Fields{{"external_controller", t.value(Check::LoopbackHostPort)}} +
                                                    t.values({"secret", "default_mode"}))},
                             {"v2ray_api", t.dropped()},
                             {"debug", t.dropped()}})},
            // Services and endpoints listen; NTP may set the system clock; certificate stores read paths.
            {"services", t.dropped()},
            {"endpoints", t.dropped()},
            {"ntp", t.dropped()},
            {"certificate", t.dropped()},
            {"$schema", t.dropped()}});
        // These names are matched after folding, so write them in lower case; an entry with a
        // capital would match nothing. They apply inside plain values and inside values of an
        // unexpected type. "path" is thus accepted where the table lists it, yet an object given
        // for "domain_resolver" that contains "path" is refused, not trimmed.
        t.deniedInValues = {"executable_path", "data_directory", "client_key_path", "client_certificate_path",
                            "certificate_path", "key_path", "config_path", "netns", "protect_path", "external_ui",
                            "external_ui_download_url", "external_controller", "listen", "listen_port", "output", "path"};
        return t;
    }();
    return table;
}

// ---- Xray 26.x (infra/conf/*.go), only what the product writes ----

const Table& xrayTable() {
    static const Table table = [] {
        Table t;
        const Shape* v = t.value();
        // Subtrees of an outbound (settings, stream settings) pass as written, except members that
        // read or write local files (TLS key log, certificate files) or listen.
        const Shape* outboundPart =
            t.opaque({"masterkeylog", "certificatefile", "keyfile", "listen", "tcpkeepalivefile"});
        // The variants are empty because the members do not depend on the protocol: the list only
        // says which protocols may be used. Any other protocol is an error.
        const Shape* outbound = t.add(Shape{
            .kind = Kind::Typed, .fields = Fields{{"tag", v}, {"protocol", v}, {"settings", outboundPart},
                                                  {"streamSettings", outboundPart}, {"proxySettings", outboundPart},
                                                  {"mux", outboundPart}, {"sendThrough", v}, {"targetStrategy", v}},
            .discriminator = "protocol", .what = "outbound protocol",
            .variants = {{"vless", {}}, {"freedom", {}}, {"blackhole", {}}, {"dns", {}}}});
        const Shape* inboundPart = t.opaque({"masterkeylog", "certificatefile", "keyfile", "listen"});
        // Stream settings are not listed for inbounds, so they are left out here although
        // outbounds may carry them. "listen" belongs to the http variant alone.
        const Shape* inbound = t.add(Shape{
            .kind = Kind::Typed, .fields = Fields{{"tag", v}, {"protocol", v}, {"port", v}, {"settings", inboundPart},
                                                  {"sniffing", inboundPart}},
            .discriminator = "protocol", .what = "inbound protocol", .dropOtherTypes = true,
            .variants = {{"tun", {}}, {"http", Fields{{"listen", t.value(Check::Loopback)}}, true}}});
        const Shape* rule = t.object(
            t.values({"type", "domain", "domains", "ip", "port", "network", "sourceIP", "source", "sourcePort", "user",
                      "vlessRoute", "inboundTag", "protocol", "localIP", "localPort", "process", "ruleTag",
                      "outboundTag", "balancerTag", "domainMatcher"}) +
            Fields{{"attrs", t.map(v)}, {"webhook", t.dropped()}});
        // A server may also be written as a plain string. Walk then meets a scalar where the table
        // has an object, and passed() hands it on unchanged.
        const Shape* dnsServer = t.object(t.values({"address", "clientIp", "port", "skipFallback", "domains",
                                                    "expectedIPs", "expectIPs", "queryStrategy", "tag", "timeoutMs",
                                                    "disableCache", "serveStale", "serveExpiredTTL", "finalQuery",
                                                    "unexpectedIPs"}));
        // "access" and "error" accept the listed words only, so a log path written there is
        // refused instead of being left out.
        t.root = t.object(Fields{
            {"log", t.object(Fields{{"access", t.oneOf({"", "none"})}, {"error", t.oneOf({"", "none"})}} +
                             t.values({"loglevel", "dnsLog", "maskAddress"}))},
            {"dns", t.object(Fields{{"servers", t.list(dnsServer)}, {"hosts", t.map(v)}} +
                             t.values({"clientIp", "tag", "queryStrategy", "disableCache", "serveStale",
                                       "serveExpiredTTL", "disableFallback", "disableFallbackIfMatch", "useSystemHosts"}))},
            {"routing", t.object(Fields{{"rules", t.list(rule)}, {"balancers", t.opaque({})}} +
                                 t.values({"domainStrategy", "domainMatcher"}))},
            {"inbounds", t.list(inbound)},
            {"outbounds", t.list(outbound)},
            // Listeners, tunnels back in and services of their own.
            {"api", t.dropped()},
            {"metrics", t.dropped()},
            {"stats", t.dropped()},
            {"reverse", t.dropped()},
            {"fakeDns", t.dropped()},
            {"observatory", t.dropped()},
            {"burstObservatory", t.dropped()},
            {"policy", t.dropped()},
            {"transport", t.dropped()},
            {"version", t.dropped()}});
        // Used for plain values and values of an unexpected type. The opaque subtrees above carry
        // their own lists, so a name added here does not reach them.
        t.deniedInValues = {"masterkeylog", "certificatefile", "keyfile", "listen", "access", "error"};
        return t;
    }();
    return table;
}

// Every format other than singbox gets the Xray table, so a further engine needs a branch of its
// own here.
const Table& tableOf(EngineFormat engine) { return engine == EngineFormat::singbox ? singboxTable() : xrayTable(); }

bool isAscii(std::string_view s) {
    // The cast matters where char is signed: a byte such as 0xC5 would be negative there, and
    // would pass the comparison as if it were ASCII.
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string inQuotes(std::string_view s) { return "\"" + std::string(s) + "\""; }

bool isLoopbackAddress(std::string_view host) {
    // Takes the brackets off an IPv6 host, so "[::1]" is compared as "::1".
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host == "::1" || host == "localhost") return true;
    // 127.0.0.0/8 as four decimal groups.
    if (host.rfind("127.", 0) != 0) return false;
    int groups = 1, digits = 0;
    for (char c : host.substr(4)) {
        if (c == '.') {
            if (digits == 0) return false;
            ++groups;
            digits = 0;
        } else if (c >= '0' && c <= '9') {
            if (++digits > 3) return false;
        } else {
            return false;
        }
    }
    return groups == 3 && digits > 0;
}

// One pass over one document. The input is not changed; the result is put together from copies.
// The prefix and the denied names are held by reference and must outlive the walk, as must the
// log.
class Walk {
public:
    Walk(const std::string& prefix, std::vector<std::string>* log, bool strict, const std::vector<std::string>& deniedInValues)
        : prefix_(prefix), log_(log), strict_(strict), deniedInValues_(deniedInValues) {}

    // The root has an empty path, so its errors show the prefix and the message without a stray
    // colon.
    [[noreturn]] void fail(const std::string& path, const std::string& message) const {
        throw ConfigError(prefix_ + (path.empty() ? "" : path + ": ") + message);
    }

    // The one place where the two modes part for members: strict throws, otherwise a line is
    // logged and the caller goes on without the member. A caller must still skip the value itself
    // after the call returns.
    void left(const std::string& path, const std::string& what) {
        if (strict_) fail(path, what + " is not allowed");
        if (log_) log_->push_back(path + ": " + what + " left out");
    }

    // Nothing when the value goes (an inbound of another type).
    std::optional<Json> value(const Json& in, const Shape& shape, const std::string& path, int depth) {
        // The root is depth 0, so depth 64 is accepted and 65 fails. A route rule sits at depth 3
        // and each rule nested in another adds 2, one for the list and one for the item. This
        // limit keeps the recursion, and with it the stack, bounded however deep the input goes.
        if (depth > 64) fail(path, "nested too deeply");
        checkValue(in, shape, path);
        switch (shape.kind) {
            case Kind::Dropped:
                return std::nullopt;
            case Kind::Value:
                // An array or object can stand where the table has a plain value. It is passed on
                // whole, but only after its member names are checked at every depth.
                if (in.is_structured()) opaque(in, deniedInValues_, path, depth);
                return in;
            case Kind::Opaque:
                opaque(in, shape.deniedNames, path, depth);
                return in;
            case Kind::Map: {
                if (!in.is_object()) return passed(in, path, depth);
                Json out = Json::object();
                for (auto it = in.begin(); it != in.end(); ++it)
                    if (auto item = value(*it, *shape.element, path + "." + it.key(), depth + 1)) out[it.key()] = std::move(*item);
                return out;
            }
            case Kind::List: {
                // A single value is checked as the element but not wrapped in an array, so the
                // result keeps the form of the input. If the element goes, the whole member goes
                // with it.
                if (!in.is_array()) return value(in, *shape.element, path, depth + 1);
                Json out = Json::array();
                // The index in the path is the position in the input, so messages still match what
                // was written after earlier items have been left out.
                for (size_t i = 0; i < in.size(); ++i)
                    if (auto item = value(in[i], *shape.element, path + "[" + std::to_string(i) + "]", depth + 1))
                        out.push_back(std::move(*item));
                return out;
            }
            case Kind::Object:
                if (!in.is_object()) return passed(in, path, depth);
                return members(in, {&shape.fields}, path, depth);
            case Kind::Typed: {
                if (!in.is_object()) return passed(in, path, depth);
                const Json* chosen = member(in, shape.discriminator);
                // A discriminator that is not a string becomes its JSON text: 5 gives "5", which
                // names no variant. The fallback is thus used for a missing discriminator, not for
                // a malformed one.
                std::string type = chosen && chosen->is_string() ? text(*chosen) : chosen ? chosen->dump() : shape.fallbackType;
                const Variant* variant = nullptr;
                for (const auto& candidate : shape.variants)
                    if (candidate.name == type) variant = &candidate;
                if (!variant) {
                    // Strict mode skips this branch and ends in the error below, because a staged
                    // document should have lost such elements already.
                    if (shape.dropOtherTypes && !strict_) {
                        left(path, shape.what + " " + inQuotes(type));
                        return std::nullopt;
                    }
                    fail(path, shape.what + " " + inQuotes(type) + " is not allowed");
                }
                Json out = members(in, {&shape.fields, &variant->fields}, path, depth);
                // Looks at the result, not the input, so it counts only a "listen" that came
                // through the walk and has therefore passed the loopback check.
                if (variant->listener && !member(out, "listen")) fail(path, "a listener must name its loopback address");
                return out;
            }
        }
        return in;
    }

private:
    // Not the object the table expects (the engine refuses its type, or reads text there): passed
    // on only after the checks of an unlisted value.
    Json passed(const Json& in, const std::string& path, int depth) {
        if (in.is_structured()) opaque(in, deniedInValues_, path, depth);
        return in;
    }

    // Compares names exactly, in the order of the sets. The shared fields come before those of the
    // variant and win if both have the name.
    const Shape* find(const std::vector<const Fields*>& fieldSets, std::string_view key) const {
        for (const Fields* fields : fieldSets)
            for (const auto& [name, shape] : *fields)
                if (name == key) return shape;
        return nullptr;
    }

    std::optional<std::string> foldTwin(const std::vector<const Fields*>& fieldSets, std::string_view key) const {
        const auto folded = foldMemberName(key);
        for (const Fields* fields : fieldSets)
            for (const auto& [name, shape] : *fields)
                if (name != key && foldMemberName(name) == folded) return name;
        return std::nullopt;
    }

    Json members(const Json& in, const std::vector<const Fields*>& fieldSets, const std::string& path, int depth) {
        Json out = Json::object();
        for (auto it = in.begin(); it != in.end(); ++it) {
            // Members of the root get no leading dot, which gives paths such as
            // "route.rules[0].action".
            const std::string at = path.empty() ? it.key() : path + "." + it.key();
            const Shape* shape = find(fieldSets, it.key());
            if (!shape) {
                // With "server" in the table, "Server" is an error in both modes. Leaving it out
                // as unknown would hide a member the engine might well read as the listed one.
                if (auto twin = foldTwin(fieldSets, it.key()))
                    fail(path, "member " + inQuotes(it.key()) + " differs from " + inQuotes(*twin) + " only in case");
                left(at, "member " + inQuotes(it.key()));
                continue;
            }
            // Handled before value() is called, since value() would drop the member without a log
            // line and without failing in strict mode.
            if (shape->kind == Kind::Dropped) {
                left(at, "member " + inQuotes(it.key()));
                continue;
            }
            if (auto item = value(*it, *shape, at, depth + 1)) out[it.key()] = std::move(*item);
        }
        return out;
    }

    // A subtree passed on as written: the engine would merge two names that fold alike, and a
    // denied name (a file, a listener) may sit at any depth.
    void opaque(const Json& in, const std::vector<std::string>& denied, const std::string& path, int depth) {
        if (depth > 64) fail(path, "nested too deeply");
        if (in.is_array()) {
            for (size_t i = 0; i < in.size(); ++i) opaque(in[i], denied, path + "[" + std::to_string(i) + "]", depth + 1);
            return;
        }
        if (!in.is_object()) return;
        // Keeps the original spelling beside the folded one so the error can show both names: with
        // "Host" seen first, "host" is reported as differing from "Host".
        std::vector<std::pair<std::string, std::string>> seen;  // folded, as written
        for (auto it = in.begin(); it != in.end(); ++it) {
            // Comes before folding. Once names are plain ASCII, lowering A to Z is all that is
            // needed to compare them.
            if (!isAscii(it.key())) fail(path, "member name " + inQuotes(it.key()) + " is not allowed");
            const auto folded = foldMemberName(it.key());
            for (const auto& [f, written] : seen)
                if (f == folded) fail(path, "member " + inQuotes(it.key()) + " differs from " + inQuotes(written) + " only in case");
            // Compares the folded name, so "masterKeyLog" matches the entry "masterkeylog".
            if (std::find(denied.begin(), denied.end(), folded) != denied.end())
                fail(path, "member " + inQuotes(it.key()) + " is not allowed");
            seen.emplace_back(folded, it.key());
            opaque(*it, denied, path + "." + it.key(), depth + 1);
        }
    }

    void checkValue(const Json& in, const Shape& shape, const std::string& path) const {
        switch (shape.check) {
            case Check::None:
                return;
            case Check::Loopback:
                if (!in.is_string() || !isLoopbackAddress(text(in))) fail(path, display(&in) + " is not a loopback address");
                return;
            case Check::LoopbackHostPort: {
                if (!in.is_string()) fail(path, display(&in) + " is not a loopback address");
                const auto& hostPort = text(in);
                // Splits at the last colon because an IPv6 host contains colons itself:
                // "[::1]:9090" gives "[::1]". With ":9090" the host is empty and is refused, as is
                // a value without a colon. The port is not examined.
                const auto colon = hostPort.rfind(':');
                if (colon == std::string::npos || !isLoopbackAddress(std::string_view(hostPort).substr(0, colon)))
                    fail(path, inQuotes(hostPort) + " is not a loopback address");
                return;
            }
            case Check::FileName: {
                // Separators and colons are excluded along with "." and "..", which leaves a
                // single name without a directory or drive part.
                const bool ok = in.is_string() && !text(in).empty() && text(in) != "." && text(in) != ".." &&
                                text(in).find_first_of("/\\:") == std::string::npos;
                if (!ok) fail(path, (in.is_string() ? inQuotes(text(in)) : display(&in)) + " is not a file name");
                return;
            }
            case Check::OneOf:
                if (in.is_string() && std::find(shape.oneOf.begin(), shape.oneOf.end(), text(in)) != shape.oneOf.end()) return;
                fail(path, (in.is_string() ? inQuotes(text(in)) : display(&in)) + " is not allowed");
        }
    }

    const std::string& prefix_;
    std::vector<std::string>* log_;
    bool strict_;
    const std::vector<std::string>& deniedInValues_;
};

}  // namespace

// Lowers ASCII letters and maps the two non-ASCII characters whose case folding lands on an ASCII
// letter. Other bytes are copied unchanged, so the result is meant for comparing names, not for
// display.
std::string foldMemberName(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        // The character takes two bytes in UTF-8. One is skipped here and the other by the loop,
        // so U+017F followed by "erver" folds to "server". The three-byte case below skips two in
        // the same way.
        if (name.substr(i, 2) == "\xC5\xBF") {  // U+017F folds onto "s"
            out += 's';
            ++i;
        } else if (name.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A folds onto "k"
            out += 'k';
            i += 2;
        } else {
            out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
    }
    return out;
}

// Returns a new document and leaves the input alone. Lines already added to `log` stay there if a
// later member throws.
Json buildFromEngineAllowList(const Json& document, EngineFormat engine, const std::string& prefix,
                              std::vector<std::string>& log) {
    if (!document.is_object()) throw ConfigError(prefix + "not an object");
    const Table& table = tableOf(engine);
    Walk walk(prefix, &log, false, table.deniedInValues);
    // The result can be dereferenced without a test: the document is an object and the root an
    // Object shape, a pair for which value() returns members() or throws.
    return *walk.value(document, *table.root, "", 0);
}

// Does not look below the first level, and keeps members the table marks as dropped, since their
// names are listed. A document that is not an object is left as it is, without an error. If a case
// variant throws midway, members erased before it are already gone from the document.
void keepOnlyEngineTopLevel(Json& document, EngineFormat engine, const std::string& prefix, std::vector<std::string>& log) {
    if (!document.is_object()) return;
    const auto& fields = tableOf(engine).root->fields;
    std::vector<std::string> removed;
    for (auto it = document.begin(); it != document.end();) {
        const bool known = std::any_of(fields.begin(), fields.end(), [&](const auto& f) { return f.first == it.key(); });
        if (!known) {
            const auto folded = foldMemberName(it.key());
            for (const auto& [name, shape] : fields)
                if (foldMemberName(name) == folded)
                    throw ConfigError(prefix + "member " + inQuotes(it.key()) + " differs from " + inQuotes(name) + " only in case");
            // The key is copied before the erase, which invalidates the iterator. The loop goes on
            // from the iterator that erase returns.
            removed.push_back(it.key());
            it = document.erase(it);
        } else {
            ++it;
        }
    }
    if (removed.empty()) return;
    std::string joined;
    for (const auto& r : removed) joined += (joined.empty() ? "" : ", ") + r;
    log.push_back("members the engine does not read removed: " + joined);
}

// Succeeds by returning; the rebuilt value is discarded. A document that still contains an
// unlisted or dropped member, or an inbound of another type, throws here.
void checkStagedEngineConfig(const Json& document, EngineFormat engine) {
    static const std::string prefix = "Invalid staged engine configuration: ";
    if (!document.is_object()) throw ConfigError(prefix + "not an object");
    const Table& table = tableOf(engine);
    // The log can be null because left() throws in strict mode before it would use it.
    Walk walk(prefix, nullptr, true, table.deniedInValues);
    walk.value(document, *table.root, "", 0);
}

}  // namespace kiv
