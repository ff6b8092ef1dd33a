"""Strict decoder of sing-box configurations (1.12 and 1.13): the option blocks of option/*.go of
sing-box, decoded with singbox_json. Rare inbound/outbound/DNS types are accepted loosely (any
object): see LOOSE_* below.
"""

import ipaddress

from singbox_json import (
    AnyValue, BOOL, Ctx, Custom, DOMAIN_STRATEGY, DecodeError, Duration, FwMark, INT, INT32, INTERFACE_TYPE,
    List, Listable, Loose, NETWORK_STRATEGY, NOTE_DEST_OVERRIDE, NOTE_DOMAIN_STRATEGY, NOTE_LEGACY_DNS,
    NOTE_LEGACY_FAKEIP, NOTE_MISSING_RESOLVER, NOTE_OUTBOUND_DNS_RULE, NOTE_SPECIAL_OUTBOUNDS, Network,
    Prefix, STRING, Struct, Typed, UDPTimeout, UINT16, UINT32, UINT8, _at, _type_error)


# ---------------------------------------------------------------------------------------------
# Shared option blocks.

def _domain_resolver_decode(v, path, ctx):
    # outbound.go DomainResolveOptions.UnmarshalJSON: a tag, or an object decoded leniently.
    if isinstance(v, str) or v is None:
        return v
    out = DOMAIN_RESOLVE_OBJ.decode(v, path, ctx, strict=False)
    if not out.get("server"):
        raise DecodeError(_at(path, "empty domain_resolver.server"))
    return out


DOMAIN_RESOLVE_OBJ = Struct("_DomainResolveOptions", {
    "server": STRING, "strategy": DOMAIN_STRATEGY, "disable_cache": BOOL, "rewrite_ttl": UINT32,
    "client_subnet": STRING}, strict=False)
DOMAIN_RESOLVER = Custom(_domain_resolver_decode)

# outbound.go DialerOptions
DIALER = Struct("DialerOptions", {
    "detour": STRING, "bind_interface": STRING, "inet4_bind_address": STRING, "inet6_bind_address": STRING,
    "bind_address_no_port": BOOL, "protect_path": STRING, "routing_mark": FwMark(), "reuse_addr": BOOL,
    "netns": STRING, "connect_timeout": Duration(), "tcp_fast_open": BOOL, "tcp_multi_path": BOOL,
    "disable_tcp_keep_alive": BOOL, "tcp_keep_alive": Duration(), "tcp_keep_alive_interval": Duration(),
    "udp_fragment": BOOL, "domain_resolver": DOMAIN_RESOLVER, "network_strategy": NETWORK_STRATEGY,
    "network_type": Listable(INTERFACE_TYPE), "fallback_network_type": Listable(INTERFACE_TYPE),
    "fallback_delay": Duration(), "domain_strategy": DOMAIN_STRATEGY})
SERVER = Struct("ServerOptions", {"server": STRING, "server_port": UINT16})
# inbound.go InboundOptions (legacy; still decoded in 1.13, and ignored there) and ListenOptions
LEGACY_INBOUND = Struct("InboundOptions", {
    "sniff": BOOL, "sniff_override_destination": BOOL, "sniff_timeout": Duration(), "domain_strategy": DOMAIN_STRATEGY,
    "udp_disable_domain_unmapping": BOOL})
LISTEN = Struct("ListenOptions", {
    "listen": STRING, "listen_port": UINT16, "bind_interface": STRING, "routing_mark": FwMark(), "reuse_addr": BOOL,
    "netns": STRING, "disable_tcp_keep_alive": BOOL, "tcp_keep_alive": Duration(),
    "tcp_keep_alive_interval": Duration(), "tcp_fast_open": BOOL, "tcp_multi_path": BOOL, "udp_fragment": BOOL,
    "udp_timeout": UDPTimeout(), "detour": STRING, "proxy_protocol": BOOL, "proxy_protocol_accept_no_header": BOOL},
    LEGACY_INBOUND)
# tls.go
OUTBOUND_TLS = Struct("OutboundTLSOptions", {
    "enabled": BOOL, "disable_sni": BOOL, "server_name": STRING, "insecure": BOOL, "alpn": Listable(STRING),
    "min_version": STRING, "max_version": STRING, "cipher_suites": Listable(STRING),
    "curve_preferences": Listable(STRING), "certificate": Listable(STRING), "certificate_path": STRING,
    "certificate_public_key_sha256": Listable(STRING), "client_certificate": Listable(STRING),
    "client_certificate_path": STRING, "client_key": Listable(STRING), "client_key_path": STRING,
    "fragment": BOOL, "fragment_fallback_delay": Duration(), "record_fragment": BOOL, "kernel_tx": BOOL,
    "kernel_rx": BOOL,
    "ech": Struct("OutboundECHOptions", {"enabled": BOOL, "config": Listable(STRING), "config_path": STRING,
                                         "query_server_name": STRING, "pq_signature_schemes_enabled": BOOL,
                                         "dynamic_record_sizing_disabled": BOOL}),
    "utls": Struct("OutboundUTLSOptions", {"enabled": BOOL, "fingerprint": STRING}),
    "reality": Struct("OutboundRealityOptions", {"enabled": BOOL, "public_key": STRING, "short_id": STRING})})
INBOUND_TLS = Loose()  # tls.go InboundTLSOptions: server side, not written by the client; accepted loosely.
MULTIPLEX = Struct("OutboundMultiplexOptions", {
    "enabled": BOOL, "protocol": STRING, "max_connections": INT, "min_streams": INT, "max_streams": INT,
    "padding": BOOL, "brutal": Struct("BrutalOptions", {"enabled": BOOL, "up_mbps": INT, "down_mbps": INT})})
TRANSPORT = Loose()  # v2ray_transport.go: a typed union per transport; accepted loosely.
USER = Struct("User", {"username": STRING, "password": STRING})  # sing common/auth


def _direct_check(out, path, ctx):
    # direct.go: override fields are reported (1.12) or refused (1.13).
    if out.get("override_address") or out.get("override_port"):
        if ctx.minor >= 13:
            raise DecodeError(_at(path, "destination override fields in direct outbound are deprecated in "
                                  "sing-box 1.11.0 and removed in sing-box 1.13.0, use route options instead"))
        ctx.report(NOTE_DEST_OVERRIDE)


OUTBOUND_TYPES = {
    "direct": DIALER.extend("DirectOutboundOptions", {"override_address": STRING, "override_port": UINT16,
                                                      "proxy_protocol": UINT8}, check=_direct_check),
    "block": Struct("StubOptions", {}),
    "selector": Struct("SelectorOutboundOptions", {"outbounds": List(STRING), "default": STRING,
                                                   "interrupt_exist_connections": BOOL}),
    "urltest": Struct("URLTestOutboundOptions", {"outbounds": List(STRING), "url": STRING, "interval": Duration(),
                                                 "tolerance": UINT16, "idle_timeout": Duration(),
                                                 "interrupt_exist_connections": BOOL}),
    "vless": Struct("VLESSOutboundOptions", {
        "uuid": STRING, "flow": STRING, "network": Network(), "tls": OUTBOUND_TLS, "multiplex": MULTIPLEX,
        "transport": TRANSPORT, "packet_encoding": STRING}, DIALER, SERVER),
    "socks": Struct("SOCKSOutboundOptions", {"version": STRING, "username": STRING, "password": STRING,
                                             "network": Network(), "udp_over_tcp": AnyValue()}, DIALER, SERVER),
    "http": Struct("HTTPOutboundOptions", {"username": STRING, "password": STRING, "tls": OUTBOUND_TLS,
                                           "path": STRING, "headers": Loose()}, DIALER, SERVER),
}
# Other protocols (shadowsocks, vmess, trojan, hysteria*, tuic, anytls, ssh, tor, shadowtls, ...):
# accepted loosely; the client never writes them.
LOOSE_OUTBOUNDS = {"shadowsocks", "vmess", "trojan", "hysteria", "shadowtls", "tuic", "hysteria2", "tor", "ssh",
                   "anytls", "naive", "shadowsocksr"}

TUN = Struct("TunInboundOptions", {
    "interface_name": STRING, "mtu": UINT32, "address": Listable(Prefix("netip.Prefix")), "auto_route": BOOL,
    "iproute2_table_index": INT, "iproute2_rule_index": INT, "auto_redirect": BOOL,
    "auto_redirect_input_mark": FwMark(), "auto_redirect_output_mark": FwMark(),
    "auto_redirect_reset_mark": FwMark(), "auto_redirect_nfqueue": UINT16,
    "auto_redirect_iproute2_fallback_rule_index": INT, "exclude_mptcp": BOOL,
    "loopback_address": Listable(Prefix("netip.Addr")), "strict_route": BOOL,
    "route_address": Listable(Prefix("netip.Prefix")), "route_address_set": Listable(STRING),
    "route_exclude_address": Listable(Prefix("netip.Prefix")), "route_exclude_address_set": Listable(STRING),
    "include_interface": Listable(STRING), "exclude_interface": Listable(STRING), "include_uid": Listable(UINT32),
    "include_uid_range": Listable(STRING), "exclude_uid": Listable(UINT32), "exclude_uid_range": Listable(STRING),
    "include_android_user": Listable(INT), "include_package": Listable(STRING), "exclude_package": Listable(STRING),
    "udp_timeout": UDPTimeout(), "stack": STRING, "platform": Loose(), "gso": BOOL,
    "inet4_address": Listable(Prefix("netip.Prefix")), "inet6_address": Listable(Prefix("netip.Prefix")),
    "inet4_route_address": Listable(Prefix("netip.Prefix")), "inet6_route_address": Listable(Prefix("netip.Prefix")),
    "inet4_route_exclude_address": Listable(Prefix("netip.Prefix")),
    "inet6_route_exclude_address": Listable(Prefix("netip.Prefix")), "endpoint_independent_nat": BOOL},
    LEGACY_INBOUND)
TUN_113_ONLY = {"auto_redirect_reset_mark", "auto_redirect_nfqueue", "exclude_mptcp"}
HTTP_MIXED = Struct("HTTPMixedInboundOptions", {"users": List(USER), "domain_resolver": DOMAIN_RESOLVER,
                                                "set_system_proxy": BOOL, "tls": INBOUND_TLS}, LISTEN)
INBOUND_TYPES = {
    "tun": TUN, "http": HTTP_MIXED, "mixed": HTTP_MIXED,
    "socks": Struct("SocksInboundOptions", {"users": List(USER), "domain_resolver": DOMAIN_RESOLVER}, LISTEN),
    "direct": Struct("DirectInboundOptions", {"network": Network(), "override_address": STRING,
                                              "override_port": UINT16}, LISTEN),
}
LOOSE_INBOUNDS = {"redirect", "tproxy", "shadowsocks", "vmess", "trojan", "naive", "hysteria", "shadowtls", "tuic",
                  "hysteria2", "vless", "anytls"}

TYPE_TAG = Struct("_Outbound", {"type": STRING, "tag": STRING})


def _outbound_choose(head, path, ctx):
    t = head.get("type") or ""
    if t == "dns":
        # outbound.go: reported in 1.12, refused in 1.13.
        if ctx.minor >= 13:
            raise DecodeError(_at(path, "dns outbound is deprecated in sing-box 1.11.0 and removed in sing-box "
                                  "1.13.0, use rule actions instead"))
        ctx.report(NOTE_SPECIAL_OUTBOUNDS)
        return Struct("StubOptions", {}), None
    if t == "wireguard" and ctx.minor < 13:
        return Loose(), None
    if t in OUTBOUND_TYPES:
        return OUTBOUND_TYPES[t], None
    if t in LOOSE_OUTBOUNDS:
        return Struct("LooseOptions", {}, strict=False), None
    raise DecodeError(_at(path, "unknown outbound type: " + t))


def _inbound_choose(head, path, ctx):
    t = head.get("type") or ""
    if t == "tun":
        if ctx.minor < 13:
            return Struct("TunInboundOptions", {k: s for k, s in TUN.fields.items() if k not in TUN_113_ONLY}), None
        return TUN, None
    if t in INBOUND_TYPES:
        return INBOUND_TYPES[t], None
    if t in LOOSE_INBOUNDS:
        return Struct("LooseOptions", {}, strict=False), None
    raise DecodeError(_at(path, "unknown inbound type: " + t))


OUTBOUND = Typed(TYPE_TAG, _outbound_choose)
INBOUND = Typed(TYPE_TAG, _inbound_choose)

# dns.go server forms
REMOTE_DNS = Struct("RemoteDNSServerOptions", {"server": STRING, "server_port": UINT16}, DIALER)
TLS_DNS = REMOTE_DNS.extend("RemoteTLSDNSServerOptions", {"tls": OUTBOUND_TLS})
HTTPS_DNS = TLS_DNS.extend("RemoteHTTPSDNSServerOptions", {"path": STRING, "method": STRING, "headers": Loose()})
DNS_TYPES = {
    "udp": REMOTE_DNS, "tcp": REMOTE_DNS, "tls": TLS_DNS, "quic": TLS_DNS, "https": HTTPS_DNS, "h3": HTTPS_DNS,
    "local": DIALER.extend("LocalDNSServerOptions", {"prefer_go": BOOL}),
    "hosts": Struct("HostsDNSServerOptions", {"path": Listable(STRING), "predefined": Loose()}),
    "dhcp": DIALER.extend("DHCPDNSServerOptions", {"prefer_go": BOOL, "interface": STRING}),
    "fakeip": Struct("FakeIPDNSServerOptions", {"inet4_range": STRING, "inet6_range": STRING}),
    "resolved": Struct("LooseOptions", {}, strict=False),   # services; accepted loosely
    "tailscale": Struct("LooseOptions", {}, strict=False),
}
LEGACY_DNS = Struct("LegacyDNSServerOptions", {
    "address": STRING, "address_resolver": STRING, "address_strategy": DOMAIN_STRATEGY,
    "address_fallback_delay": Duration(), "strategy": DOMAIN_STRATEGY, "detour": STRING, "client_subnet": STRING})
RCODES = {"success", "format_error", "server_failure", "name_error", "not_implemented", "refused"}
LEGACY_SCHEMES = {"udp", "tcp", "tls", "quic", "https", "h3", "rcode", "dhcp", "fakeip", "local"}


def _legacy_dns_upgrade(out, path, ctx):
    # dns.go DNSServerOptions.Upgrade: the type comes from the address scheme.
    address = out.get("address") or ""
    scheme = address.split("://", 1)[0] if "://" in address else ("local" if address in ("local", "fakeip") and
                                                                  address == "local" else
                                                                  "fakeip" if address == "fakeip" else "udp")
    if scheme not in LEGACY_SCHEMES:
        raise DecodeError(_at(path, "unsupported DNS server scheme: " + scheme))
    if scheme == "rcode":
        host = address.split("://", 1)[1].split("/")[0]
        if host not in RCODES:
            raise DecodeError(_at(path, "unknown rcode: " + host))
        out["rcode"] = host
    out["legacy_type"] = scheme


def _dns_choose(head, path, ctx):
    t = head.get("type") or ""
    if t in ("", "legacy"):
        ctx.report(NOTE_LEGACY_DNS)
        return LEGACY_DNS, _legacy_dns_upgrade
    if t in DNS_TYPES:
        return DNS_TYPES[t], None
    raise DecodeError(_at(path, "unknown transport type: " + t))


DNS_SERVER = Typed(Struct("_DNSServerOptions", {"type": STRING, "tag": STRING}), _dns_choose)

# rule.go / rule_dns.go / rule_action.go
_RULE_COMMON = {
    "inbound": Listable(STRING), "ip_version": INT, "network": Listable(STRING), "auth_user": Listable(STRING),
    "protocol": Listable(STRING), "domain": Listable(STRING), "domain_suffix": Listable(STRING),
    "domain_keyword": Listable(STRING), "domain_regex": Listable(STRING), "geosite": Listable(STRING),
    "source_geoip": Listable(STRING), "geoip": Listable(STRING), "source_ip_cidr": Listable(STRING),
    "source_ip_is_private": BOOL, "ip_cidr": Listable(STRING), "ip_is_private": BOOL,
    "source_port": Listable(UINT16), "source_port_range": Listable(STRING), "port": Listable(UINT16),
    "port_range": Listable(STRING), "process_name": Listable(STRING), "process_path": Listable(STRING),
    "process_path_regex": Listable(STRING), "package_name": Listable(STRING), "user": Listable(STRING),
    "user_id": Listable(INT32), "clash_mode": STRING, "network_type": Listable(INTERFACE_TYPE),
    "network_is_expensive": BOOL, "network_is_constrained": BOOL, "wifi_ssid": Listable(STRING),
    "wifi_bssid": Listable(STRING), "rule_set": Listable(STRING), "rule_set_ip_cidr_match_source": BOOL,
    "invert": BOOL, "rule_set_ipcidr_match_source": BOOL}
_RULE_113 = {"interface_address": Loose(), "network_interface_address": Loose(),
             "default_interface_address": Listable(STRING)}
RAW_ROUTE_OPTIONS = {
    "override_address": STRING, "override_port": UINT16, "network_strategy": NETWORK_STRATEGY,
    "fallback_delay": UINT32, "udp_disable_domain_unmapping": BOOL, "udp_connect": BOOL, "udp_timeout": Duration(),
    "tls_fragment": BOOL, "tls_fragment_fallback_delay": Duration(), "tls_record_fragment": BOOL}


def _reject_check(out, path, ctx):
    method = out.get("method") or ""
    allowed = {"", "default", "drop"} | ({"reply"} if ctx.minor >= 13 else set())
    if method not in allowed:
        raise DecodeError(_at(path, "unknown reject method: " + method))
    if method == "drop" and out.get("no_drop"):
        raise DecodeError(_at(path, "no_drop is not available in current context"))


def _nonempty(message):
    def check(out, path, ctx):
        if not any(v not in (None, False, 0, "") for v in out.values()):
            raise DecodeError(_at(path, message))
    return check


def _no_detour(out, path, ctx):
    if out.get("detour"):
        raise DecodeError(_at(path, "detour is not available in the current context"))


REJECT = Struct("RejectActionOptions", {"method": STRING, "no_drop": BOOL}, check=_reject_check)
RESOLVE_FIELDS = {"server": STRING, "strategy": DOMAIN_STRATEGY, "disable_cache": BOOL, "rewrite_ttl": UINT32,
                  "client_subnet": STRING}
ROUTE_ACTIONS = {
    "route": Struct("RouteActionOptions", dict(RAW_ROUTE_OPTIONS, outbound=STRING)),
    "bypass": Struct("RouteActionOptions", dict(RAW_ROUTE_OPTIONS, outbound=STRING)),
    "route-options": Struct("RouteOptionsActionOptions", RAW_ROUTE_OPTIONS, check=_nonempty("empty route option action")),
    "direct": DIALER.extend("DirectActionOptions", {}, check=_no_detour),
    "reject": REJECT,
    "hijack-dns": Struct("_RuleAction", {}),
    "sniff": Struct("RouteActionSniff", {"sniffer": Listable(STRING), "timeout": Duration()}),
    "resolve": Struct("RouteActionResolve", RESOLVE_FIELDS),
}
DNS_ACTIONS = {
    "route": Struct("DNSRouteActionOptions", RESOLVE_FIELDS),
    "route-options": Struct("DNSRouteOptionsActionOptions", {k: v for k, v in RESOLVE_FIELDS.items() if k != "server"},
                            check=_nonempty("empty DNS route option action")),
    "reject": REJECT,
    "predefined": Struct("DNSRouteActionPredefined", {"rcode": STRING, "answer": Listable(AnyValue()),
                                                      "ns": Listable(AnyValue()), "extra": Listable(AnyValue())}),
}


def _action(actions, message):
    def choose(head, path, ctx):
        a = head.get("action") or "route"
        if a == "bypass" and ctx.minor < 13:
            a = "?bypass"
        if a not in actions:
            raise DecodeError(_at(path, message + a.lstrip("?")))
        head["action"] = a
        return actions[a], None
    return Typed(Struct("_RuleAction", {"action": STRING}), choose)


ROUTE_ACTION = _action(ROUTE_ACTIONS, "unknown rule action: ")
DNS_ACTION = _action(DNS_ACTIONS, "unknown DNS rule action: ")


def _rule_type(default_fields, action, logical_name, dns):
    def choose(head, path, ctx):
        t = head.get("type") or "default"
        if t == "default":
            fields = dict(default_fields)
            if ctx.minor >= 13:
                fields.update(_RULE_113)
            if dns:
                fields.update(DNS_RULE_EXTRA)
                if ctx.minor >= 13:
                    fields.pop("outbound", None)
            raw = Struct("RawDefaultRule", fields)
        elif t == "logical":
            raw = Struct("RawLogicalRule", {"mode": STRING, "rules": List(rule_spec), "invert": BOOL})
        else:
            raise DecodeError(_at(path, "unknown rule type: " + t))
        return RuleBody(raw, action), None
    rule_spec = Typed(Struct("_Rule", {"type": STRING}), choose)
    return rule_spec


class RuleBody(Struct):
    """DefaultRule.UnmarshalJSON: raw conditions leniently, the rest into the action."""

    def __init__(self, raw, action):
        self.raw, self.action, self.fields, self.gotype = raw, action, raw.fields, raw.gotype

    def decode(self, v, path, ctx, strict=None):
        out = self.raw.decode(v, path, ctx, strict=False)
        rest = {k: x for k, x in v.items() if k not in self.raw.fields}
        out.update(self.action.decode(rest, path, ctx))
        if "outbound" in out and self.raw.fields.get("outbound") is not None and out.get("outbound") and \
                isinstance(out["outbound"], list):
            ctx.report(NOTE_OUTBOUND_DNS_RULE)
        return out


DNS_RULE_EXTRA = {"query_type": Listable(AnyValue()), "ip_accept_any": BOOL, "outbound": Listable(STRING),
                  "rule_set_ip_cidr_accept_empty": BOOL}
ROUTE_RULE = _rule_type({k: v for k, v in _RULE_COMMON.items()} | {"client": Listable(STRING)}, ROUTE_ACTION,
                        "RawLogicalRule", False)
ROUTE_RULE_113_EXTRA = {"preferred_by": Listable(STRING)}
DNS_RULE = _rule_type(_RULE_COMMON, DNS_ACTION, "RawLogicalDNSRule", True)

HEADLESS_FIELDS = {k: _RULE_COMMON[k] for k in (
    "network", "domain", "domain_suffix", "domain_keyword", "domain_regex", "source_ip_cidr", "ip_cidr",
    "source_port", "source_port_range", "port", "port_range", "process_name", "process_path",
    "process_path_regex", "package_name", "network_type", "network_is_expensive", "network_is_constrained",
    "wifi_ssid", "wifi_bssid", "invert")}
HEADLESS_FIELDS["query_type"] = Listable(AnyValue())


def _headless_choose(head, path, ctx):
    t = head.get("type") or "default"
    if t == "default":
        return Struct("DefaultHeadlessRule", HEADLESS_FIELDS), None
    if t == "logical":
        return Struct("LogicalHeadlessRule", {"mode": STRING, "rules": List(HEADLESS), "invert": BOOL}), None
    raise DecodeError(_at(path, "unknown rule type: " + t))


HEADLESS = Typed(Struct("_HeadlessRule", {"type": STRING}), _headless_choose)


def _rule_set_choose(head, path, ctx):
    # rule_set.go RuleSet.UnmarshalJSON
    if not head.get("tag"):
        raise DecodeError(_at(path, "missing tag"))
    t = head.get("type") or "inline"
    specs = {"inline": Struct("PlainRuleSet", {"rules": List(HEADLESS)}),
             "local": Struct("LocalRuleSet", {"path": STRING}),
             "remote": Struct("RemoteRuleSet", {"url": STRING, "download_detour": STRING,
                                                "update_interval": Duration()})}
    if t not in specs:
        raise DecodeError(_at(path, "unknown rule-set type: " + t))
    head["type"] = t

    def after(out, path, ctx):
        if t == "inline":
            return
        fmt = out.get("format") or ""
        if not fmt:
            source = (out.get("path") if t == "local" else out.get("url")) or ""
            source = source.split("?", 1)[0].split("#", 1)[0]
            fmt = "source" if source.endswith(".json") else "binary" if source.endswith(".srs") else ""
        if fmt == "":
            raise DecodeError(_at(path, "missing format"))
        if fmt not in ("source", "binary"):
            raise DecodeError(_at(path, "unknown rule-set format: " + fmt))
        out["format"] = fmt
    return specs[t], after


RULE_SET = Typed(Struct("_RuleSet", {"type": STRING, "tag": STRING, "format": STRING}), _rule_set_choose)

ROUTE = Struct("RouteOptions", {
    "geoip": Loose(), "geosite": Loose(), "rules": Custom(lambda v, p, c: List(_route_rule_for(c)).decode(v, p, c)),
    "rule_set": List(RULE_SET), "final": STRING, "find_process": BOOL, "auto_detect_interface": BOOL,
    "override_android_vpn": BOOL, "default_interface": STRING, "default_mark": FwMark(),
    "default_domain_resolver": DOMAIN_RESOLVER, "default_network_strategy": NETWORK_STRATEGY,
    "default_network_type": Listable(INTERFACE_TYPE), "default_fallback_network_type": Listable(INTERFACE_TYPE),
    "default_fallback_delay": Duration()})


def _route_rule_for(ctx):
    if ctx.minor >= 13:
        _RULE_113.update(ROUTE_RULE_113_EXTRA)
    else:
        for k in ROUTE_RULE_113_EXTRA:
            _RULE_113.pop(k, None)
    return ROUTE_RULE


DNS_CLIENT = {"strategy": DOMAIN_STRATEGY, "disable_cache": BOOL, "disable_expire": BOOL, "independent_cache": BOOL,
              "cache_capacity": UINT32, "client_subnet": STRING}


def _dns_decode(v, path, ctx):
    # dns.go DNSOptions.UnmarshalJSONContext: legacy fakeip first, then the rest strictly.
    if v is None:
        return None
    fake = Struct("LegacyDNSOptions", {"fakeip": Struct("LegacyDNSFakeIPOptions", {
        "enabled": BOOL, "inet4_range": STRING, "inet6_range": STRING})}).decode(v, path, ctx, strict=False)
    if (fake.get("fakeip") or {}).get("enabled"):
        ctx.report(NOTE_LEGACY_FAKEIP)
    raw = Struct("RawDNSOptions", dict(DNS_CLIENT, servers=List(DNS_SERVER), rules=List(DNS_RULE), final=STRING,
                                       reverse_mapping=BOOL))
    return raw.decode({k: x for k, x in v.items() if k != "fakeip"}, path, ctx)


LOG = Struct("LogOptions", {"disabled": BOOL, "level": STRING, "output": STRING, "timestamp": BOOL})
EXPERIMENTAL = Struct("ExperimentalOptions", {
    "cache_file": Struct("CacheFileOptions", {"enabled": BOOL, "path": STRING, "cache_id": STRING,
                                              "store_fakeip": BOOL, "store_rdrc": BOOL, "rdrc_timeout": Duration()}),
    "clash_api": Struct("ClashAPIOptions", {
        "external_controller": STRING, "external_ui": STRING, "external_ui_download_url": STRING,
        "external_ui_download_detour": STRING, "secret": STRING, "default_mode": STRING,
        "access_control_allow_origin": Listable(STRING), "access_control_allow_private_network": BOOL,
        "cache_file": STRING, "cache_id": STRING, "store_mode": BOOL, "store_selected": BOOL, "store_fakeip": BOOL}),
    "v2ray_api": Loose(), "debug": Loose()})

OPTIONS = Struct("_Options", {
    "$schema": STRING, "log": LOG, "dns": Custom(_dns_decode), "ntp": Loose(), "certificate": Loose(),
    "endpoints": List(Loose()), "inbounds": List(INBOUND), "outbounds": List(OUTBOUND), "route": ROUTE,
    "services": List(Loose()), "experimental": EXPERIMENTAL})


def _check_tags(items, what):
    # options.go checkOptions: duplicate tags (an empty tag counts as its index).
    seen = set()
    for i, item in enumerate(items or []):
        tag = (item or {}).get("tag") or str(i)
        if tag in seen:
            raise DecodeError("duplicate %s tag: %s" % (what, tag))
        seen.add(tag)


def decode(config, minor, env, warn):
    """Returns the decoded options; raises DecodeError (text after "decode config at PATH: ") or Fatal."""
    ctx = Ctx(minor, env, warn)
    if not isinstance(config, dict):
        raise DecodeError(_type_error(config, "option._Options"))
    out = OPTIONS.decode(config, "", ctx)
    _check_tags(out.get("inbounds"), "inbound")
    _check_tags((out.get("outbounds") or []) + (out.get("endpoints") or []), "outbound/endpoint")
    return out, ctx


def is_domain(host):
    if not host:
        return False
    try:
        ipaddress.ip_address(host.strip("[]"))
        return False
    except ValueError:
        return True


def create_reports(options, ctx):
    """common/dialer/dialer.go: dial-field deprecations reported while outbounds are created."""
    servers = ((options.get("dns") or {}).get("servers") or [])
    transports = [s for s in servers if s.get("legacy_type") != "rcode"]
    default_resolver = (options.get("route") or {}).get("default_domain_resolver")
    for o in options.get("outbounds") or []:
        if o.get("type") in ("selector", "urltest", "block", "dns"):
            continue
        resolver = o.get("domain_resolver")
        remote_is_domain = is_domain(o.get("server")) if "server" in o else o.get("type") == "direct"
        if not remote_is_domain or (o.get("detour") and not resolver):
            continue
        if resolver:
            if o.get("domain_strategy"):
                ctx.report(NOTE_DOMAIN_STRATEGY)
            continue
        if not default_resolver and len(transports) >= 2 and o.get("type") != "direct":
            ctx.report(NOTE_MISSING_RESOLVER)
        if o.get("domain_strategy"):
            ctx.report(NOTE_DOMAIN_STRATEGY)
