"""`kiv-trace` for sing-box: where a lookup and a connection from this machine would go, by the
engine's rule matching over a connection's metadata (stand-in only)."""

import ipaddress
import re

import standin_common as sc
from singbox_json import MAX_DEPTH
from singbox_engine import GROUP_TYPES, NON_CONDITION_KEYS


# ---------------------------------------------------------------------------------------------
# Rule matching over a connection's metadata, as route/rule/rule_abstract.go abstractDefaultRule.Match
# groups items: (destination address items, rule_set merged in) && (port items) && every other item.

# Go netip: IsPrivate, IsLoopback, IsLinkLocalUnicast, IsMulticast, IsUnspecified ... (N.IsPublicAddr).
_NOT_PUBLIC = [ipaddress.ip_network(n) for n in (
    "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "127.0.0.0/8", "169.254.0.0/16", "224.0.0.0/4",
    "0.0.0.0/32", "255.255.255.255/32", "fc00::/7", "::1/128", "fe80::/10", "ff00::/8", "::/128")]
ADDRESS_KEYS = ("domain", "domain_suffix", "domain_keyword", "domain_regex", "ip_cidr", "ip_is_private")
MAX_REGEX = 1024
_NESTED_REPEAT = re.compile(r"\([^()]*[+*}][^()]*\)\s*[+*{]")


def parse_ip(text):
    try:
        return ipaddress.ip_address(text)
    except ValueError:
        return None


def _domain_hit(key, values, domain):
    # common/domain matcher: a suffix "a.b" matches a.b and x.a.b, ".a.b" only x.a.b.
    for v in values:
        if not isinstance(v, str):
            continue
        v = v.lower()
        if key == "domain" and domain == v:
            return True
        if key == "domain_suffix" and (domain.endswith(v) if v.startswith(".") else
                                       (domain == v or domain.endswith("." + v))):
            return True
        if key == "domain_keyword" and v in domain:
            return True
        # Go's RE2 runs in linear time; Python's backtracking does not, so a quantified group that
        # itself repeats (a hostile "(a+)+$") is not tried.
        if key == "domain_regex" and len(v) <= MAX_REGEX and not _NESTED_REPEAT.search(v):
            try:
                if re.search(v, domain):
                    return True
            except re.error:
                continue
    return False


def _port_hit(key, values, port):
    for v in values:
        if key == "port" and isinstance(v, int) and not isinstance(v, bool) and v == port:
            return True
        if key == "port_range" and isinstance(v, str) and ":" in v:
            # rule_item_port_range.go: "a:b", ":b", "a:"
            lo, _, hi = v.partition(":")
            try:
                if (int(lo) if lo else 0) <= port <= (int(hi) if hi else 65535):
                    return True
            except ValueError:
                continue
    return False


class Matcher:
    """meta: {"inbound", "network", "port", "ip", "domain" (None until known), "protocol" (None until
    sniffed)}; rule_sets: the contents from load_rule_sets."""

    def __init__(self, rule_sets):
        self.rule_sets = rule_sets

    def match(self, rule, meta, depth=0):
        if depth > MAX_DEPTH:
            return False
        if rule.get("type") == "logical":
            subs = [self.match(r, meta, depth + 1) for r in sc.as_list(rule.get("rules")) if isinstance(r, dict)]
            ok = any(subs) if rule.get("mode") == "or" else (bool(subs) and all(subs))
        else:
            ok = self._default(rule, meta, depth)
        return (not ok) if rule.get("invert") else ok

    def _address(self, rule, meta):
        domain, ip = meta.get("domain"), parse_ip(meta.get("ip") or "")
        for key in ADDRESS_KEYS:
            if key not in rule:
                continue
            values = sc.as_list(rule[key])
            if key.startswith("domain") and domain and _domain_hit(key, values, domain):
                return True
            if key == "ip_cidr" and ip is not None and sc.ip_in(values, str(ip)):
                return True
            if key == "ip_is_private" and rule[key] is True and ip is not None and \
                    any(ip in n for n in _NOT_PUBLIC if n.version == ip.version):
                return True
        return False

    def _default(self, rule, meta, depth):
        address = [k for k in ADDRESS_KEYS if k in rule]
        ports = [k for k in ("port", "port_range") if k in rule]
        for key, value in rule.items():
            if key in NON_CONDITION_KEYS or key in ADDRESS_KEYS or key in ports or key == "rule_set":
                continue
            if key == "inbound":
                if meta.get("inbound") not in sc.as_list(value):
                    return False
            elif key == "network":
                if meta.get("network") not in sc.as_list(value):
                    return False
            elif key == "protocol":
                if meta.get("protocol") not in sc.as_list(value):
                    return False
            elif key == "query_type":
                # The traced lookup is an A query.
                if not any(v in ("A", 1) for v in sc.as_list(value)):
                    return False
            elif key == "ip_version":
                ip = parse_ip(meta.get("ip") or "")
                if ip is None or ip.version != value:
                    return False
            else:
                return False  # processes, sources, query types, wifi ...: not part of this model
        sets = sc.as_list(rule.get("rule_set"))
        if address or sets:
            hit = bool(address) and self._address(rule, meta)
            if not hit and sets:
                # rule_item_rule_set.go: any rule of any named set; its address items join this group.
                for tag in sets:
                    rules = self.rule_sets.get(tag) or []
                    if any(self.match(r, meta, depth + 1) for r in rules):
                        hit = True
                        break
            if not hit:
                return False
        if ports and not any(_port_hit(k, sc.as_list(rule[k]), meta.get("port")) for k in ports):
            return False
        return True


PLAINTEXT_DNS = {"udp", "tcp", "local", "dhcp"}
SNIFFABLE = {"tls", "http", "quic"}


def _concrete(engine, tag):
    seen = set()
    while tag in engine.outbounds and tag not in seen and engine.outbounds[tag].get("type") in GROUP_TYPES:
        seen.add(tag)
        tag = engine.selection.get(tag)
    return tag


def _outbound_type(engine, tag):
    o = engine.outbounds.get(tag)
    return o.get("type") if o else ("direct" if tag == "direct" else None)


def _legacy_dns_type(address):
    # dns/transport_adapter legacy addresses: the scheme names the transport.
    if address == "local":
        return "local"
    if address == "fakeip":
        return "fakeip"
    scheme = address.partition("://")[0] if "://" in address else ""
    return {"": "udp", "udp": "udp", "tcp": "tcp", "tls": "tls", "https": "https", "quic": "quic", "h3": "h3",
            "dhcp": "dhcp", "rcode": "predefined"}.get(scheme, scheme)


def _walk_route(rules, matcher, meta, sniff_protocol, sniff_domain):
    """route/route.go matchRule: rules in order; a sniff action reveals the protocol (and the domain
    for tls/http/quic) to the rules after it. Returns (index, rule or None, sniffed)."""
    sniffed = False
    for i, rule in enumerate(rules):
        if not isinstance(rule, dict) or not matcher.match(rule, meta):
            continue
        action = rule.get("action") or "route"
        if action == "sniff":
            allowed = sc.as_list(rule.get("sniffer"))
            if sniff_protocol and (not allowed or sniff_protocol in allowed):
                meta["protocol"] = sniff_protocol
                if sniff_domain:
                    meta["domain"] = sniff_domain
                sniffed = True
            continue
        if action in ("route-options", "resolve"):
            continue
        return i, rule, sniffed
    return None, None, sniffed


def _final(engine, route):
    return route.get("final") or (engine.outbound_order[0] if engine.outbound_order else "direct")


def trace(config, engine, rule_sets, domain, ip, port, network, protocol):
    inbounds = [x for x in config.get("inbounds") or [] if isinstance(x, dict)]
    tun = next((x for x in inbounds if x.get("type") == "tun"), None)
    if tun is None:
        return {"error": "no tun inbound"}
    route = config.get("route") if isinstance(config.get("route"), dict) else {}
    rules = [r for r in route.get("rules") or []]
    matcher = Matcher(rule_sets)
    tun_tag = tun.get("tag") or ""
    domain = domain.lower().rstrip(".")

    # The system resolver of a tun setup is the next address of the tun's own network.
    dns_ip = "172.19.0.2"
    addresses = sc.as_list(tun.get("address"))
    if addresses and isinstance(addresses[0], str):
        try:
            dns_ip = str(ipaddress.ip_interface(addresses[0]).ip + 1)
        except ValueError:
            pass
    meta = {"inbound": tun_tag, "network": "udp", "port": 53, "ip": dns_ip, "domain": None, "protocol": None}
    index, rule, _ = _walk_route(rules, matcher, meta, "dns", None)
    if rule is not None and rule.get("action") == "hijack-dns":
        report = _trace_dns_rules(config, engine, matcher, tun_tag, domain)
        report["hijacked"] = True
    else:
        out = _rule_outbound(engine, route, rule)
        concrete = _concrete(engine, out) if out else None
        report = {"hijacked": False, "rule": index, "outbound": concrete,
                  "plaintext_outside": concrete is not None and _outbound_type(engine, concrete) == "direct"}

    meta = {"inbound": tun_tag, "network": network, "port": port, "ip": ip, "domain": None, "protocol": None}
    visible = protocol in SNIFFABLE and not (protocol == "quic" and network != "udp")
    index, rule, sniffed = _walk_route(rules, matcher, meta, protocol if visible else None,
                                       domain if visible else None)
    action = (rule.get("action") or "route") if rule is not None else "route"
    out = _rule_outbound(engine, route, rule)
    return {"dns": report, "route": {"rule": index, "action": action, "outbound": out,
                                     "concrete": _concrete(engine, out) if out else None, "sniffed": sniffed}}


def _rule_outbound(engine, route, rule):
    if rule is None:
        return _final(engine, route)
    action = rule.get("action") or "route"
    if action in ("route", "bypass"):
        return rule.get("outbound") or (_final(engine, route) if action == "bypass" else None)
    return None


def _trace_dns_rules(config, engine, matcher, tun_tag, domain):
    # dns/router.go matchDNS: rules in order; route-options goes on, route/reject/predefined end.
    dns = config.get("dns") if isinstance(config.get("dns"), dict) else {}
    servers = {s.get("tag"): s for s in dns.get("servers") or [] if isinstance(s, dict)}
    order = [s.get("tag") for s in dns.get("servers") or [] if isinstance(s, dict)]
    meta = {"inbound": tun_tag, "network": "udp", "port": 53, "ip": None, "domain": domain, "protocol": "dns"}
    index, action, server = None, "route", None
    for i, rule in enumerate(dns.get("rules") or []):
        if not isinstance(rule, dict) or not matcher.match(rule, meta):
            continue
        act = rule.get("action") or "route"
        if act == "route-options":
            continue
        index, action = i, act
        server = rule.get("server") if act == "route" else None
        break
    if index is None:
        server = dns.get("final") or (order[0] if order else None)
    if action != "route":
        return {"rule": index, "action": action, "server": None, "type": None, "detour": None,
                "outbound": None, "plaintext_outside": False}
    s = servers.get(server) or {}
    kind = (s.get("type") or _legacy_dns_type(str(s.get("address") or ""))) if s else None
    detour = s.get("detour") or None
    concrete = _concrete(engine, detour) if detour else "direct"
    return {"rule": index, "action": "route", "server": server, "type": kind, "detour": detour,
            "outbound": concrete,
            "plaintext_outside": _outbound_type(engine, concrete) == "direct" and kind in PLAINTEXT_DNS}
