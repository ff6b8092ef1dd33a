"""Xray's Build() checks over a decoded configuration (infra/conf/*.go, in the order of
Config.Build), giving the model the running engine and the trace use."""

import ipaddress
import re

from xray_json import TypeErr, CustomErr, decode, parse_positions, to_plain
from xray_json import XrayError, chain
from xray_schema import (CONFIG, FIELD_RULE, OUTBOUND_SETTINGS, ROUTER_RULE, VLESS_ACCOUNT, VLESS_USER,
                         inbound_settings)
from xray_geodata import GeoData


# ---------------------------------------------------------------------------------------------
# Build: infra/conf/*.go Build() in the order of Config.Build (xray.go).

def _ip_rules(rules, geo, out):
    """common/geodata/rule_parser.go ParseIPRules."""
    for r in rules or []:
        orig = r
        if r.startswith("geoip:"):
            r = "ext:geoip.dat:" + r[len("geoip:"):]
        try:
            prefix = next((len(p) for p in ("ext:", "ext-ip:") if r.startswith(p)), 0)
            if prefix:
                file, sep, code = r[prefix:].partition(":")
                if not sep:
                    raise XrayError("common/geodata: syntax error")
                if not file:
                    raise XrayError("common/geodata: empty file")
                neg = code.startswith("!")
                code = code[1:] if neg else code
                if not code:
                    raise XrayError("common/geodata: empty code")
                code = code.upper()
                geo.check(file, code, "ip")
                out.append(("geoip", file, code, neg))
            else:
                ip, _, plen = r.partition("/")
                try:
                    addr = ipaddress.ip_address(ip)
                except ValueError:
                    raise XrayError("common/geodata: unsupported address family")
                bits = addr.max_prefixlen
                if plen:
                    if not plen.isdigit():
                        raise XrayError("common/geodata: invalid CIDR prefix length: " + plen)
                    if int(plen) > bits:
                        raise XrayError("common/geodata: CIDR prefix length %s exceeds max %d" % (plen, bits))
                out.append(("cidr", ipaddress.ip_network("%s/%s" % (ip, plen or bits), strict=False)))
        except XrayError as e:
            raise XrayError(chain("common/geodata: illegal ip rule: " + orig, str(e)))
    return out


def _domain_rules(rules, geo, out):
    """common/geodata/rule_parser.go ParseDomainRules (plain text is a substring match)."""
    for r in rules or []:
        orig = r
        if r.startswith("geosite:"):
            r = "ext:geosite.dat:" + r[len("geosite:"):]
        try:
            prefix = next((len(p) for p in ("ext:", "ext-domain:") if r.startswith(p)), 0)
            if prefix:
                file, sep, rest = r[prefix:].partition(":")
                if not sep:
                    raise XrayError("common/geodata: syntax error")
                if not file:
                    raise XrayError("common/geodata: empty file")
                if rest.endswith("@") or "@@" in rest:
                    raise XrayError("common/geodata: empty attr")
                code = rest.partition("@")[0]
                if not code:
                    raise XrayError("common/geodata: empty code")
                geo.check(file, code.upper(), "site")
                out.append(("geosite", file, code.upper()))
            else:
                for p, kind in (("regexp:", "regex"), ("domain:", "domain"), ("full:", "full"),
                                ("keyword:", "plain")):
                    if r.startswith(p):
                        out.append((kind, r[len(p):]))
                        break
                else:
                    if r.startswith("dotless:"):
                        sub = r[8:]
                        if "." in sub:
                            raise XrayError("common/geodata: substr in dotless rule should not contain a dot")
                        out.append(("regex", "^[^.]*%s[^.]*$" % re.escape(sub) if sub else "^[^.]*$"))
                    else:
                        out.append(("plain", r))
                if out[-1][0] == "regex":
                    try:
                        re.compile(out[-1][1])
                    except re.error as e:
                        raise XrayError("error parsing regexp: " + str(e))
        except XrayError as e:
            raise XrayError(chain("common/geodata: illegal domain rule: " + orig, str(e)))
    return out


def _decode_raw(node, t):
    try:
        return decode(node, t)
    except (TypeErr, CustomErr) as e:
        raise XrayError(str(e))


def _build_rule(node, geo):
    try:
        decode(node, ROUTER_RULE)
    except (TypeErr, CustomErr) as e:
        raise XrayError(chain("infra/conf: invalid router rule", str(e)))
    try:
        raw = _decode_raw(node, FIELD_RULE)
        rule = {"raw": raw, "index": None}
        if raw.get("outboundTag"):
            rule["outbound"] = raw["outboundTag"]
        elif raw.get("balancerTag"):
            rule["balancer"] = raw["balancerTag"]
        else:
            raise XrayError("infra/conf: neither outboundTag nor balancerTag is specified in routing rule")
        for key in ("domain", "domains"):
            if raw.get(key) is not None:
                rule["domain"] = _domain_rules(raw[key], geo, [])
        if raw.get("ip") is not None:
            rule["ip"] = _ip_rules(raw["ip"], geo, [])
        source = raw.get("sourceIP") if raw.get("sourceIP") is not None else raw.get("source")
        if source is not None:
            rule["sourceIP"] = _ip_rules(source, geo, [])
        if raw.get("localIP") is not None:
            rule["localIP"] = _ip_rules(raw["localIP"], geo, [])
        return rule
    except XrayError as e:
        raise XrayError(chain("infra/conf: invalid field rule", str(e)))


_STRATEGIES = {"asis", "", "useip", "useipv4", "useipv6", "useipv4v6", "useipv6v4", "forceip", "forceipv4",
               "forceipv6", "forceipv4v6", "forceipv6v4"}
_TRANSPORTS = {"raw": "tcp", "tcp": "tcp", "xhttp": "splithttp", "splithttp": "splithttp", "kcp": "mkcp",
               "mkcp": "mkcp", "grpc": "grpc", "ws": "websocket", "websocket": "websocket",
               "httpupgrade": "httpupgrade", "hysteria": "hysteria"}


def _removed(feature, instead):
    # common/errors/feature_errors.go PrintRemovedFeatureError
    return XrayError("common/errors: The feature %s has been removed and migrated to %s. Please update your "
                     "config(s) according to release note and documentation." % (feature, instead))


def _build_xhttp(x):
    """infra/conf/transport_internet.go SplitHTTPConfig.Build (the checks a client config can hit)."""
    if (x.get("mode") or "") not in ("", "auto", "packet-up", "stream-up", "stream-one"):
        raise XrayError("infra/conf: unsupported mode: " + x["mode"])
    for k in (x.get("headers") or {}):
        if k.lower() == "host":
            raise XrayError('infra/conf: "headers" can\'t contain "host"')
    if x.get("downloadSettings") is not None:
        _build_stream(x["downloadSettings"])


def _build_stream(s):
    """infra/conf/transport_internet.go StreamConfig.Build."""
    proto = "tcp"
    if s.get("network") is not None:
        net = s["network"].lower()
        if net in ("h2", "h3", "http"):
            raise _removed("HTTP transport (without header padding, etc.)", "XHTTP stream-one H2 & H3")
        if net == "quic":
            raise _removed("QUIC transport (without web service, etc.)", "XHTTP stream-one H3")
        if net not in _TRANSPORTS:
            raise XrayError("infra/conf: Config: unknown transport protocol: " + s["network"])
        proto = _TRANSPORTS[net]
    sec = (s.get("security") or "").lower()
    if sec == "reality":
        if proto not in ("tcp", "splithttp", "grpc"):
            raise XrayError("infra/conf: REALITY only supports RAW, XHTTP and gRPC for now.")
        r = s.get("realitySettings")
        if r is None:
            raise XrayError('infra/conf: REALITY: Empty "realitySettings".')
        try:
            _build_reality_client(r)
        except XrayError as e:
            raise XrayError(chain("infra/conf: Failed to build REALITY config.", str(e)))
    elif sec == "xtls":
        raise _removed("Legacy XTLS", "xtls-rprx-vision with TLS or REALITY")
    elif sec not in ("", "none", "tls"):
        raise XrayError('infra/conf: Unknown security "%s".' % s["security"])
    x = s.get("xhttpSettings") if s.get("xhttpSettings") is not None else s.get("splithttpSettings")
    if x is not None:
        try:
            _build_xhttp(x)
        except XrayError as e:
            raise XrayError(chain("infra/conf: Failed to build XHTTP config.", str(e)))
    return proto


_FINGERPRINTS = {"", "chrome", "firefox", "safari", "ios", "android", "edge", "360", "qq", "random",
                 "randomized", "randomizednoalpn"}


def _build_reality_client(r):
    """infra/conf/transport_internet.go REALITYConfig.Build, client side (no "target"/"dest")."""
    import base64
    if r.get("target") is not None or r.get("dest") is not None:
        return  # server side: not written by a client
    fp = (r.get("fingerprint") or "").lower()
    if fp in ("unsafe", "hellogolang"):
        raise XrayError('infra/conf: invalid "fingerprint": ' + fp)
    if fp not in _FINGERPRINTS and not fp.startswith("hello"):
        raise XrayError('infra/conf: unknown "fingerprint": ' + fp)
    if r.get("serverNames"):
        raise XrayError('infra/conf: non-empty "serverNames", please use "serverName" instead')
    key = r.get("password") or r.get("publicKey") or ""
    if not key:
        raise XrayError('infra/conf: empty "password"')
    try:
        raw = base64.urlsafe_b64decode(key + "=" * (-len(key) % 4)) if "=" not in key else b""
    except ValueError:
        raw = b""
    if len(raw) != 32:
        raise XrayError('infra/conf: invalid "password": ' + key)
    if r.get("shortIds"):
        raise XrayError('infra/conf: non-empty "shortIds", please use "shortId" instead')
    sid = r.get("shortId") or ""
    if len(sid) > 16:
        raise XrayError('infra/conf: too long "shortId": ' + sid)
    if len(sid) % 2 or not re.fullmatch(r"[0-9a-fA-F]*", sid):
        raise XrayError('infra/conf: invalid "shortId": ' + sid)
    spider = r.get("spiderX") or "/"
    if spider[0] != "/":
        raise XrayError('infra/conf: invalid "spiderX": ' + spider)


def _uuid(text):
    """common/uuid/uuid.go ParseString: 32-36 characters of hex, or 1-30 characters hashed."""
    if not 32 <= len(text) <= 36:
        if len(text) == 0 or len(text) > 30:
            raise XrayError("common/uuid: invalid UUID: " + text)
        return
    rest = text
    for group in (8, 4, 4, 4, 12):
        if rest.startswith("-"):
            rest = rest[1:]
        if len(rest) < group:
            raise XrayError("common/uuid: invalid UUID: " + text)
        bad = re.search(r"[^0-9a-fA-F]", rest[:group])
        if bad:
            raise XrayError("encoding/hex: invalid byte: U+%04X '%s'" % (ord(bad.group(0)), bad.group(0)))
        rest = rest[group:]


def _build_vless(v):
    """infra/conf/vless.go VLessOutboundConfig.Build."""
    if v.get("address") is not None:
        vnext = [{"address": v["address"], "port": v.get("port"), "users": None}]
        account = {"id": v.get("id") or "", "flow": v.get("flow") or "", "encryption": v.get("encryption") or ""}
    else:
        vnext = v.get("vnext") or []
        account = None
    if len(vnext) != 1:
        raise XrayError('infra/conf: VLESS settings: "vnext" should have one and only one member. Multiple '
                        'endpoints in "vnext" should use multiple VLESS outbounds and routing balancer instead')
    rec = vnext[0] or {}
    if rec.get("address") is None:
        raise XrayError('infra/conf: VLESS vnext: "address" is not set')
    if account is None:
        users = rec.get("users") or []
        if len(users) != 1:
            raise XrayError('infra/conf: VLESS vnext: "users" should have one and only one member. Multiple '
                            'members in "users" should use multiple VLESS outbounds and routing balancer instead')
        try:
            decode(users[0], VLESS_USER)
            account = decode(users[0], VLESS_ACCOUNT) or {}
        except (TypeErr, CustomErr) as e:
            raise XrayError(chain("infra/conf: VLESS users: invalid user", str(e)))
    _uuid(account.get("id") or "")
    flow = account.get("flow") or ""
    if flow not in ("", "xtls-rprx-vision", "xtls-rprx-vision-udp443"):
        raise XrayError('infra/conf: VLESS users: "flow" doesn\'t support "%s" in this version' % flow)
    enc = account.get("encryption") or ""
    if enc != "none" and not enc.startswith("mlkem768x25519plus."):
        if enc == "":
            raise XrayError('infra/conf: VLESS users: please add/set "encryption":"none" for every user')
        raise XrayError('infra/conf: VLESS users: unsupported "encryption": ' + enc)
    return {"address": rec["address"], "port": rec.get("port") or 0}


def _build_settings(kind, protocol, node, table):
    pid = (protocol or "").lower()
    if pid not in table:
        raise XrayError(chain("infra/conf: failed to load %s detour config for protocol %s" % (kind, protocol),
                              "infra/conf: unknown config id: " + pid))
    t = table[pid]
    try:
        value = decode(node, t) if (t is not None and node is not None) else {}
    except (TypeErr, CustomErr) as e:
        raise XrayError(chain("infra/conf: failed to load %s detour config for protocol %s" % (kind, protocol),
                              str(e)))
    return pid, value or {}


def build(text, version, exe_dir):
    """Decodes and builds a configuration; returns the model the trace and the runner use."""
    root = parse_positions(text)
    try:
        cfg = decode(root, CONFIG) or {}
    except TypeErr as e:
        line, char = _offset(text, e.offset)
        raise XrayError(chain("infra/conf/serial: failed to read config file at line %d char %d" % (line, char),
                              str(e)))
    except CustomErr as e:
        raise XrayError(chain("infra/conf/serial: failed to read config file", str(e)))
    geo = GeoData(exe_dir)
    model = {"version": version, "geo": geo, "inbounds": [], "outbounds": [], "rules": [], "dns": None,
             "domainStrategy": "asis", "balancers": {}, "log": cfg.get("log") or {}}

    routing = cfg.get("routing")
    if routing is not None:  # infra/conf/router.go RouterConfig.Build
        try:
            model["domainStrategy"] = (routing.get("domainStrategy") or "asis").lower()
            for i, node in enumerate(routing.get("rules") or []):
                rule = _build_rule(node, geo)
                rule["index"] = i
                model["rules"].append(rule)
            for b in routing.get("balancers") or []:
                b = b or {}
                if not b.get("tag"):
                    raise XrayError("infra/conf: empty balancer tag")
                if not b.get("selector"):
                    raise XrayError("infra/conf: empty selector list")
                st = ((b.get("strategy") or {}).get("type") or "").lower()
                if st not in ("", "random", "leastload", "leastping", "roundrobin"):
                    raise XrayError("infra/conf: unknown balancing strategy: " + st)
                model["balancers"][b["tag"]] = b
        except XrayError as e:
            raise XrayError(chain("infra/conf: failed to build routing configuration", str(e)))

    dns = cfg.get("dns")
    if dns is not None:  # infra/conf/dns.go DNSConfig.Build
        try:
            servers = []
            for s in dns.get("servers") or []:
                s = s or {}
                try:
                    if s.get("address") is None:
                        raise XrayError("infra/conf: nameserver address is not specified")
                    domains = _domain_rules(s.get("domains"), geo, [])
                    expected = s.get("expectedIPs") or s.get("expectIPs") or []
                    _ip_rules([x for x in expected if x != "*"], geo, [])
                    _ip_rules([x for x in (s.get("unexpectedIPs") or []) if x != "*"], geo, [])
                except XrayError as e:
                    raise XrayError(chain("infra/conf: failed to build nameserver", str(e)))
                servers.append({"address": s["address"], "port": s.get("port") or 0, "domains": domains,
                                "tag": s.get("tag") or "", "skipFallback": bool(s.get("skipFallback"))})
            model["dns"] = {"servers": servers, "tag": dns.get("tag") or ""}
        except XrayError as e:
            raise XrayError(chain("infra/conf: failed to build DNS configuration", str(e)))

    if cfg.get("transport"):
        raise _removed("Global transport config", "streamSettings in inbounds and outbounds")

    in_table = inbound_settings(version)
    for ib in cfg.get("inbounds") or []:
        ib = ib or {}
        tag = ib.get("tag") or ""
        try:
            model["inbounds"].append(_build_inbound(ib, in_table))
        except XrayError as e:
            raise XrayError(chain("infra/conf: failed to build inbound config with tag " + tag, str(e)))

    for ob in cfg.get("outbounds") or []:
        ob = ob or {}
        tag = ob.get("tag") or ""
        try:
            model["outbounds"].append(_build_outbound(ob))
        except XrayError as e:
            raise XrayError(chain("infra/conf: failed to build outbound config with tag " + tag, str(e)))
    _check_tags(model)
    return model


def _offset(text, offset):
    # infra/conf/serial/loader.go findOffset: 1-based line, 0-based character in it.
    data = text.encode("utf-8")
    before = data[:min(offset, len(data))]
    line = before.count(b"\n") + 1
    return line, len(before) - (before.rfind(b"\n") + 1)


def _build_inbound(ib, table):
    """infra/conf/xray.go InboundDetourConfig.Build."""
    proto = ib.get("protocol") or ""
    if proto.lower() != "tun":
        if ib.get("listen") is None and ib.get("port") is None:
            raise XrayError("infra/conf: Listen on AnyIP but no Port(s) set in InboundDetour.")
        listen = ib.get("listen")
        if listen is not None:
            is_ip = _is_ip(listen) or listen == "localhost"
            is_ds = listen.startswith("/") or listen.startswith("@")
            if is_ip and ib.get("port") is None:
                raise XrayError("infra/conf: Listen on specific ip without port in InboundDetour.")
            if not is_ip and not is_ds:
                raise XrayError("infra/conf: unable to listen on domain address: " + listen)
    if ib.get("streamSettings") is not None:
        _build_stream(ib["streamSettings"])
    sniff = ib.get("sniffing")
    protocols = []
    if sniff is not None:
        for p in sniff.get("destOverride") or []:
            lp = p.lower()
            mapped = {"http": "http", "tls": "tls", "https": "tls", "ssl": "tls", "quic": "quic",
                      "fakedns": "fakedns", "fakedns+others": "fakedns"}.get(lp)
            if mapped is None:
                raise XrayError(chain("infra/conf: failed to build sniffing config",
                                      "infra/conf: unknown protocol: " + p))
            protocols.append(mapped)
    pid, settings = _build_settings("inbound", proto, ib.get("settings"), table)
    return {"tag": ib.get("tag") or "", "protocol": pid, "settings": settings, "listen": ib.get("listen"),
            "port": ib.get("port"), "raw_settings": to_plain(ib.get("settings")) or {},
            "sniffing": {"enabled": bool(sniff and sniff.get("enabled")), "destOverride": protocols,
                         "routeOnly": bool(sniff and sniff.get("routeOnly")),
                         "metadataOnly": bool(sniff and sniff.get("metadataOnly"))}}


def _is_ip(text):
    try:
        ipaddress.ip_address(text)
        return True
    except ValueError:
        return False


def _build_outbound(ob):
    """infra/conf/xray.go OutboundDetourConfig.Build and the protocol Build()s it calls."""
    if (ob.get("targetStrategy") or "").lower() not in _STRATEGIES:
        raise XrayError("infra/conf: unsupported target domain strategy: " + ob["targetStrategy"])
    stream = ob.get("streamSettings")
    proxy = ob.get("proxySettings")
    if stream and proxy and proxy.get("tag") and (stream.get("sockopt") or {}).get("dialerProxy"):
        raise XrayError("infra/conf: proxySettings.tag is conflicted with sockopt.dialerProxy")
    if stream is not None:
        try:
            _build_stream(stream)
        except XrayError as e:
            raise XrayError(chain("infra/conf: failed to build stream settings for outbound detour", str(e)))
    mux = ob.get("mux")
    if mux is not None and (mux.get("xudpProxyUDP443") or "") not in ("", "reject", "allow", "skip"):
        raise XrayError(chain("infra/conf: failed to build Mux config",
                              'infra/conf: unknown "xudpProxyUDP443": ' + mux["xudpProxyUDP443"]))
    proto = ob.get("protocol") or ""
    pid, s = _build_settings("outbound", proto, ob.get("settings"), OUTBOUND_SETTINGS)
    server = None
    try:
        if pid in ("freedom", "direct"):
            strategy = s.get("targetStrategy") or s.get("domainStrategy") or ""
            if strategy.lower() not in _STRATEGIES:
                raise XrayError("infra/conf: unsupported domain strategy: " + strategy)
        elif pid == "dns":
            if (s.get("nonIPQuery") or "") not in ("", "reject", "drop", "skip"):
                raise XrayError('infra/conf: unknown "nonIPQuery": ' + s["nonIPQuery"])
        elif pid in ("blackhole", "block") and s.get("response") is not None:
            resp = to_plain(s["response"])
            if not isinstance(resp, dict) or "type" not in resp or not isinstance(resp["type"], str) \
                    or resp["type"].lower() not in ("none", "http"):
                raise XrayError("infra/conf: Config: Failed to parse Blackhole response config.")
        elif pid == "vless":
            server = _build_vless(s)
    except XrayError as e:
        raise XrayError(chain("infra/conf: failed to build outbound handler for protocol " + proto, str(e)))
    kind = {"direct": "freedom", "block": "blackhole"}.get(pid, pid)
    return {"tag": ob.get("tag") or "", "protocol": kind, "settings": s, "server": server,
            "dialerProxy": ((stream or {}).get("sockopt") or {}).get("dialerProxy") or "",
            "proxyTag": (proxy or {}).get("tag") or ""}


def _check_tags(model):
    # app/proxyman/inbound/inbound.go, app/proxyman/outbound/outbound.go: AddHandler refuses a tag twice.
    for what, items in (("inbound", model["inbounds"]), ("outbound", model["outbounds"])):
        seen = set()
        for item in items:
            if item["tag"] and item["tag"] in seen:
                raise XrayError("app/proxyman/%s: existing tag found: %s" % (what, item["tag"]))
            seen.add(item["tag"])
    out_tags = {o["tag"] for o in model["outbounds"]}
    # Stricter than Xray, which only warns "non existing outTag" when a connection takes the rule:
    # a dangling tag is always a configuration fault here.
    for o in model["outbounds"]:
        for ref in (o["dialerProxy"], o["proxyTag"]):
            if ref and ref not in out_tags:
                raise XrayError("infra/conf: failed to build outbound config with tag %s > outbound not found: %s"
                                % (o["tag"], ref))
    for rule in model["rules"]:
        if rule.get("outbound") and rule["outbound"] not in out_tags:
            raise XrayError("infra/conf: failed to build routing configuration > app/router: "
                            "outbound tag not found: %s" % rule["outbound"])
        if rule.get("balancer") and rule["balancer"] not in model["balancers"]:
            raise XrayError("app/router: balancer %s not found" % rule["balancer"])
