"""Xray 26.x configuration loading as `xray run -test` does it: Go encoding/json decoding into the
infra/conf structs (unknown members ignored, member names matched case-insensitively, wrong JSON
types refused with Go's text), then the Build() checks of infra/conf and common/geodata, with
Xray's error chains ("pkg: message > cause").

Python standard library only; the rules are written from the Xray-core sources named beside them.
"""

import ipaddress
import os
import re

MAX_DEPTH = 128
MAX_DATA_BYTES = 128 << 20
TUN_FIRST = (26, 1, 13)       # infra/conf/tun.go first appears in v26.1.13
TUN_ADDRESSING = (26, 4, 13)  # gateway/dns/autoSystemRoutingTable arrive in v26.4.13 (Windows only)


class XrayError(Exception):
    """The text after "main: failed to load config files: [FILE] > "."""


def chain(*parts):
    return " > ".join(p for p in parts if p)


def parse_version(text):
    m = re.match(r"^v?(\d+)\.(\d+)(?:\.(\d+))?", text or "")
    return tuple(int(g or 0) for g in m.groups()) if m else (0, 0, 0)


# ---------------------------------------------------------------------------------------------
# JSON with value end offsets (Go reports a type error's position at the end of the value).

class Node:
    __slots__ = ("kind", "value", "end", "text")

    def __init__(self, kind, value, end, text):
        self.kind, self.value, self.end, self.text = kind, value, end, text


_NUM = re.compile(r"-?(?:0|[1-9]\d*)(?:\.\d+)?(?:[eE][+-]?\d+)?")
_STR = re.compile(r'"(?:[^"\\\x00-\x1f]|\\(?:["\\/bfnrt]|u[0-9a-fA-F]{4}))*"')
_WS = re.compile(r"[ \t\r\n]*")


def parse_positions(text):
    """Parses already-valid JSON into Nodes; objects keep every member in order (duplicates too)."""
    import json as _json

    def value(i, depth):
        if depth > MAX_DEPTH:
            raise XrayError("infra/conf/serial: failed to read config file > exceeded max depth")
        i = _WS.match(text, i).end()
        c = text[i]
        if c == "{":
            # Go reports a type error on a container just after its opening bracket.
            members, opened, i = [], i + 1, _WS.match(text, i + 1).end()
            if text[i] == "}":
                return Node("object", members, opened, None), i + 1
            while True:
                m = _STR.match(text, i)
                key = _json.loads(m.group(0))
                i = _WS.match(text, m.end()).end() + 1  # the colon
                node, i = value(i, depth + 1)
                members.append((key, node))
                i = _WS.match(text, i).end()
                if text[i] == "}":
                    return Node("object", members, opened, None), i + 1
                i = _WS.match(text, i + 1).end()
        if c == "[":
            items, opened, i = [], i + 1, _WS.match(text, i + 1).end()
            if text[i] == "]":
                return Node("array", items, opened, None), i + 1
            while True:
                node, i = value(i, depth + 1)
                items.append(node)
                i = _WS.match(text, i).end()
                if text[i] == "]":
                    return Node("array", items, opened, None), i + 1
                i += 1
        if c == '"':
            m = _STR.match(text, i)
            return Node("string", _json.loads(m.group(0)), m.end(), m.group(0)), m.end()
        for lit, kind, v in (("true", "bool", True), ("false", "bool", False), ("null", "null", None)):
            if text.startswith(lit, i):
                return Node(kind, v, i + len(lit), lit), i + len(lit)
        m = _NUM.match(text, i)
        return Node("number", m.group(0), m.end(), m.group(0)), m.end()

    return value(0, 0)[0]


def to_plain(node):
    if node is None:
        return None
    if node.kind == "object":
        return {k: to_plain(v) for k, v in node.value}
    if node.kind == "array":
        return [to_plain(v) for v in node.value]
    if node.kind == "number":
        return float(node.value) if any(c in node.value for c in ".eE") else int(node.value)
    return node.value


# ---------------------------------------------------------------------------------------------
# Go encoding/json decoding into the infra/conf types.

class TypeErr(Exception):
    """encoding/json UnmarshalTypeError; offset is the end of the offending value."""

    def __init__(self, value, gotype, struct, fields, offset):
        self.offset = offset
        if struct or fields:
            text = "json: cannot unmarshal %s into Go struct field %s.%s of type %s" % (
                value, struct, ".".join(fields), gotype)
        else:
            text = "json: cannot unmarshal %s into Go value of type %s" % (value, gotype)
        Exception.__init__(self, text)


class CustomErr(Exception):
    """An error returned by an UnmarshalJSON method: no position."""


def _fold(name):
    # encoding/json fold.go: ASCII to upper, other runes to the smallest rune of their fold set, so
    # "ſettings" matches "settings" and "\u212a" (Kelvin) matches "k".
    out = []
    for ch in name:
        if ch < "\x80":
            out.append(ch.upper())
            continue
        cands = {ch, ch.upper(), ch.lower(), ch.upper().lower(), ch.lower().upper()}
        if ch == "\u017f":
            cands.add("S")
        out.append(min((c for c in cands if len(c) == 1), key=ord))
    return "".join(out)


STR, BOOL, RAW = ("str",), ("bool",), ("raw",)
U8, U16, U32, U64 = ("uint", 8), ("uint", 16), ("uint", 32), ("uint", 64)
I16, I32, I64 = ("int", 16), ("int", 32), ("int", 64)


def LIST(t):
    return ("list", t)


def MAP(t):
    return ("map", t)


def STRUCT(name, fields):
    return ("struct", name, fields, {_fold(k): k for k in fields})


def CUSTOM(fn):
    return ("custom", fn)


def gotype(t):
    k = t[0]
    if k == "str":
        return "string"
    if k == "bool":
        return "bool"
    if k in ("uint", "int"):
        return "%s%d" % (k, t[1])
    if k == "list":
        return "[]" + gotype(t[1])
    if k == "map":
        return "map[string]" + gotype(t[1])
    if k == "struct":
        return "conf." + t[1]
    return "json.RawMessage"


def _kindname(node):
    return {"object": "object", "array": "array", "string": "string", "bool": "bool"}.get(node.kind, "number")


def decode(node, t, struct="", fields=()):
    """Returns the plain value (dicts keyed by the Go json names) or raises TypeErr / CustomErr."""
    if node is None or node.kind == "null":
        return None
    k = t[0]
    if k == "raw":
        return node
    if k == "custom":
        return t[1](node)
    if k == "struct":
        if node.kind != "object":
            raise TypeErr(_kindname(node), gotype(t), struct, fields, node.end)
        out = {}
        for key, child in node.value:
            name = key if key in t[2] else t[3].get(_fold(key))
            if name is None:
                continue  # unknown members are ignored: no DisallowUnknownFields in infra/conf/serial/loader.go
            out[name] = decode(child, t[2][name], t[1], tuple(fields) + (name,))
        return out
    if k == "list":
        if node.kind != "array":
            raise TypeErr(_kindname(node), gotype(t), struct, fields, node.end)
        return [decode(c, t[1], struct, fields) for c in node.value]
    if k == "map":
        if node.kind != "object":
            raise TypeErr(_kindname(node), gotype(t), struct, fields, node.end)
        return {key: decode(c, t[1], struct, tuple(fields) + (key,)) for key, c in node.value}
    want = {"str": "string", "bool": "bool", "uint": "number", "int": "number"}[k]
    if node.kind != want:
        raise TypeErr(_kindname(node), gotype(t), struct, fields, node.end)
    if k in ("uint", "int"):
        lit = node.value
        ok = re.fullmatch(r"-?\d+", lit) is not None
        n = int(lit) if ok else 0
        lo, hi = (0, (1 << t[1]) - 1) if k == "uint" else (-(1 << (t[1] - 1)), (1 << (t[1] - 1)) - 1)
        if not ok or not lo <= n <= hi:
            raise TypeErr("number " + lit, gotype(t), struct, fields, node.end)
        return n
    return node.value


def _raw(node):
    return node.text if node.text is not None and node.kind not in ("object", "array") else "<%s>" % node.kind


# infra/conf/common.go: StringList takes an array of strings or one comma-separated string.
def _string_list(node):
    if node.kind == "array" and all(c.kind in ("string", "null") for c in node.value):
        return [c.value or "" for c in node.value]
    if node.kind == "string":
        return node.value.split(",")
    raise CustomErr("infra/conf: unknown format of a string list: " + _raw(node))


# infra/conf/common.go: Address takes a string ("env:NAME" reads the environment).
def _address(node):
    if node.kind != "string":
        raise CustomErr(chain("infra/conf: invalid address: " + _raw(node),
                              "json: cannot unmarshal %s into Go value of type string" % _kindname(node)))
    value = node.value
    if value.startswith("env:"):
        value = os.environ.get(value[4:], "")
    return value


def _port_from_string(text):
    if not re.fullmatch(r"\d+", text or "") or not 0 <= int(text) <= 65535:
        raise CustomErr("common/net: invalid port range: " + text)
    return int(text)


# infra/conf/common.go: PortList takes a number or a string "53,443,1000-2000".
def _port_list(node):
    ranges = []
    if node.kind == "number":
        if not re.fullmatch(r"\d+", node.value) or int(node.value) > 0xFFFFFFFF:
            raise CustomErr(chain("infra/conf: invalid port: " + node.value,
                                  "json: cannot unmarshal number %s into Go value of type uint32" % node.value))
        if int(node.value):
            ranges.append((int(node.value), int(node.value)))
        return ranges
    if node.kind != "string":
        raise CustomErr(chain("infra/conf: invalid port: " + _raw(node),
                              "json: cannot unmarshal %s into Go value of type uint32" % _kindname(node)))
    for part in node.value.split(","):
        part = part.strip()
        if not part:
            continue
        if "-" in part:
            a, _, b = part.partition("-")
            try:
                ranges.append((_port_from_string(a), _port_from_string(b)))
            except CustomErr as e:
                raise CustomErr(chain("infra/conf: invalid port range: " + part, str(e)))
        else:
            if not re.fullmatch(r"\d+", part) or int(part) > 65535:
                raise CustomErr("infra/conf: invalid port: " + part)
            ranges.append((int(part), int(part)))
    return ranges


# infra/conf/common.go: NetworkList takes an array or a comma-separated string.
def _network_list(node):
    if node.kind == "array" and all(c.kind == "string" for c in node.value):
        return [c.value for c in node.value]
    if node.kind == "string":
        return node.value.split(",")
    raise CustomErr("infra/conf: unknown format of a string list: " + _raw(node))


# infra/conf/common.go: Int32Range takes "1-2", "7" or 7.
def _int32_range(node):
    if node.kind == "string":
        m = re.fullmatch(r"(-?\d+)(?:-(-?\d+))?", node.value)
        if node.value == "" or m:
            return node.value
    elif node.kind == "number" and re.fullmatch(r"-?\d+", node.value):
        return node.value
    raise CustomErr('infra/conf: Invalid integer range, expected either string of form "1-2" or plain integer.')


STRING_LIST, ADDRESS, PORT_LIST = CUSTOM(_string_list), CUSTOM(_address), CUSTOM(_port_list)
NETWORK_LIST, INT32_RANGE = CUSTOM(_network_list), CUSTOM(_int32_range)

# infra/conf/xray.go: SniffingConfig
SNIFFING = STRUCT("SniffingConfig", {
    "enabled": BOOL, "destOverride": STRING_LIST, "domainsExcluded": STRING_LIST,
    "ipsExcluded": STRING_LIST, "metadataOnly": BOOL, "routeOnly": BOOL})

# infra/conf/transport_internet.go: SocketConfig (the members the client may use are typed; the rest pass)
SOCKOPT = STRUCT("SocketConfig", {
    "mark": I32, "tcpFastOpen": RAW, "tproxy": STR, "acceptProxyProtocol": BOOL, "domainStrategy": STR,
    "dialerProxy": STR, "tcpKeepAliveInterval": I32, "tcpKeepAliveIdle": I32, "tcpCongestion": STR,
    "tcpWindowClamp": I32, "tcpMaxSeg": I32, "penetrate": BOOL, "tcpUserTimeout": I32, "v6only": BOOL,
    "interface": STR, "tcpMptcp": BOOL, "customSockopt": RAW, "addressPortStrategy": STR,
    "happyEyeballs": RAW, "trustedXForwardedFor": LIST(STR)})

XMUX = STRUCT("XmuxConfig", {
    "maxConcurrency": INT32_RANGE, "maxConnections": INT32_RANGE, "cMaxReuseTimes": INT32_RANGE,
    "hMaxRequestTimes": INT32_RANGE, "hMaxReusableSecs": INT32_RANGE, "hKeepAlivePeriod": I64})

_XHTTP_FIELDS = {
    "host": STR, "path": STR, "mode": STR, "headers": MAP(STR), "xPaddingBytes": INT32_RANGE,
    "xPaddingObfsMode": BOOL, "xPaddingKey": STR, "xPaddingHeader": STR, "xPaddingPlacement": STR,
    "xPaddingMethod": STR, "uplinkHTTPMethod": STR, "sessionPlacement": STR, "sessionKey": STR,
    "seqPlacement": STR, "seqKey": STR, "uplinkDataPlacement": STR, "uplinkDataKey": STR,
    "uplinkChunkSize": INT32_RANGE, "noGRPCHeader": BOOL, "noSSEHeader": BOOL,
    "scMaxEachPostBytes": INT32_RANGE, "scMinPostsIntervalMs": INT32_RANGE, "scMaxBufferedPosts": I64,
    "scStreamUpServerSecs": INT32_RANGE, "serverMaxHeaderBytes": I32, "xmux": XMUX, "extra": RAW}

REALITY = STRUCT("REALITYConfig", {
    "masterKeyLog": STR, "show": BOOL, "target": RAW, "dest": RAW, "type": STR, "xver": U64,
    "serverNames": LIST(STR), "privateKey": STR, "minClientVer": STR, "maxClientVer": STR,
    "maxTimeDiff": U64, "shortIds": LIST(STR), "mldsa65Seed": STR, "limitFallbackUpload": RAW,
    "limitFallbackDownload": RAW, "fingerprint": STR, "serverName": STR, "password": STR,
    "publicKey": STR, "shortId": STR, "mldsa65Verify": STR, "spiderX": STR})

TLS = STRUCT("TLSConfig", {
    "allowInsecure": BOOL, "certificates": RAW, "serverName": STR, "alpn": STRING_LIST,
    "enableSessionResumption": BOOL, "disableSystemRoot": BOOL, "minVersion": STR, "maxVersion": STR,
    "cipherSuites": STR, "fingerprint": STR, "rejectUnknownSni": BOOL, "curvePreferences": STRING_LIST,
    "masterKeyLog": STR, "pinnedPeerCertSha256": STR, "verifyPeerCertByName": STR,
    "verifyPeerCertInNames": LIST(STR), "echServerKeys": STR, "echConfigList": STR, "echForceQuery": STR,
    "echSockopt": SOCKOPT})


def _stream_struct():
    fields = {
        "address": ADDRESS, "port": U16, "network": STR, "security": STR, "finalmask": RAW,
        "tlsSettings": TLS, "realitySettings": REALITY, "rawSettings": RAW, "tcpSettings": RAW,
        "kcpSettings": RAW, "grpcSettings": RAW, "wsSettings": RAW, "httpupgradeSettings": RAW,
        "hysteriaSettings": RAW, "sockopt": SOCKOPT}
    stream = STRUCT("StreamConfig", fields)
    xhttp_fields = dict(_XHTTP_FIELDS, downloadSettings=stream)
    xhttp = STRUCT("SplitHTTPConfig", xhttp_fields)
    fields["xhttpSettings"] = xhttp
    fields["splithttpSettings"] = xhttp
    stream[3].update({_fold(k): k for k in ("xhttpSettings", "splithttpSettings")})
    return stream


STREAM = _stream_struct()

# infra/conf/xray.go: InboundDetourConfig / OutboundDetourConfig / Config
INBOUND = STRUCT("InboundDetourConfig", {
    "protocol": STR, "port": PORT_LIST, "listen": ADDRESS, "settings": RAW, "tag": STR,
    "streamSettings": STREAM, "sniffing": SNIFFING})
OUTBOUND = STRUCT("OutboundDetourConfig", {
    "protocol": STR, "sendThrough": STR, "tag": STR, "settings": RAW, "streamSettings": STREAM,
    "proxySettings": STRUCT("ProxyConfig", {"tag": STR, "transportLayer": BOOL}),
    "mux": STRUCT("MuxConfig", {"enabled": BOOL, "concurrency": I16, "xudpConcurrency": I16,
                                "xudpProxyUDP443": STR}),
    "targetStrategy": STR})


# infra/conf/dns.go: NameServerConfig.UnmarshalJSON: a string address, or the object form.
NAME_SERVER_OBJECT = STRUCT("", {
    "address": ADDRESS, "clientIp": ADDRESS, "port": U16, "skipFallback": BOOL, "domains": STRING_LIST,
    "expectedIPs": STRING_LIST, "expectIPs": STRING_LIST, "queryStrategy": STR, "tag": STR,
    "timeoutMs": U64, "disableCache": BOOL, "serveStale": BOOL, "serveExpiredTTL": U32,
    "finalQuery": BOOL, "unexpectedIPs": STRING_LIST})


def _name_server(node):
    if node.kind == "string":
        return {"address": _address(node)}
    try:
        return decode(node, NAME_SERVER_OBJECT)
    except (TypeErr, CustomErr):
        raise CustomErr("infra/conf: failed to parse name server: " + (node.text or "<%s>" % node.kind))


DNS = STRUCT("DNSConfig", {
    "servers": LIST(CUSTOM(_name_server)), "hosts": RAW, "clientIp": ADDRESS, "tag": STR,
    "queryStrategy": STR, "disableCache": BOOL, "serveStale": BOOL, "serveExpiredTTL": U32,
    "disableFallback": BOOL, "disableFallbackIfMatch": BOOL, "enableParallelQuery": BOOL,
    "useSystemHosts": BOOL})

CONFIG = STRUCT("Config", {
    "transport": MAP(RAW),
    "log": STRUCT("LogConfig", {"access": STR, "error": STR, "loglevel": STR, "dnsLog": BOOL,
                                "maskAddress": STR}),
    "routing": STRUCT("RouterConfig", {
        "rules": LIST(RAW), "domainStrategy": STR,
        "balancers": LIST(STRUCT("BalancingRule", {
            "tag": STR, "selector": STRING_LIST, "fallbackTag": STR,
            "strategy": STRUCT("StrategyConfig", {"type": STR, "settings": RAW})}))}),
    "dns": DNS, "inbounds": LIST(INBOUND), "outbounds": LIST(OUTBOUND), "policy": RAW, "api": RAW,
    "metrics": RAW, "stats": RAW, "reverse": RAW, "fakeDns": RAW, "observatory": RAW,
    "burstObservatory": RAW, "version": RAW})

# infra/conf/router.go: RouterRule, then parseFieldRule's RawFieldRule
ROUTER_RULE = STRUCT("RouterRule", {"ruleTag": STR, "outboundTag": STR, "balancerTag": STR})
FIELD_RULE = STRUCT("RawFieldRule", {
    "ruleTag": STR, "outboundTag": STR, "balancerTag": STR, "domain": STRING_LIST, "domains": STRING_LIST,
    "ip": STRING_LIST, "port": PORT_LIST, "network": NETWORK_LIST, "sourceIP": STRING_LIST,
    "source": STRING_LIST, "sourcePort": PORT_LIST, "user": STRING_LIST, "vlessRoute": PORT_LIST,
    "inboundTag": STRING_LIST, "protocol": STRING_LIST, "attrs": MAP(STR), "localIP": STRING_LIST,
    "localPort": PORT_LIST, "process": STRING_LIST, "webhook": RAW})


def tun_struct(version):
    if version >= TUN_ADDRESSING:  # infra/conf/tun.go v26.4.13+
        return STRUCT("TunConfig", {"name": STR, "mtu": U32, "gateway": LIST(STR), "dns": LIST(STR),
                                    "userLevel": U32, "autoSystemRoutingTable": LIST(STR),
                                    "autoOutboundsInterface": STR})
    return STRUCT("TunConfig", {"name": STR, "MTU": U32, "userLevel": U32})  # v26.1.13 .. v26.3.27


# infra/conf/xray.go: inboundConfigLoader / outboundConfigLoader; settings of the protocols the
# client writes are typed, the others are accepted as they come.
def inbound_settings(version):
    table = {p: None for p in ("tunnel", "dokodemo-door", "shadowsocks", "mixed", "socks", "vless", "vmess",
                               "trojan", "wireguard", "hysteria")}
    table["http"] = STRUCT("HTTPServerConfig", {
        "accounts": LIST(STRUCT("HTTPAccount", {"user": STR, "pass": STR})),
        "allowTransparent": BOOL, "userLevel": U32})
    if version >= TUN_FIRST:
        table["tun"] = tun_struct(version)
    return table


OUTBOUND_SETTINGS = {p: None for p in ("loopback", "http", "shadowsocks", "socks", "vmess", "trojan",
                                       "hysteria", "wireguard")}
OUTBOUND_SETTINGS.update({
    "block": STRUCT("BlackholeConfig", {"response": RAW}),
    "blackhole": STRUCT("BlackholeConfig", {"response": RAW}),
    "direct": None, "freedom": None,  # filled below
    "vless": STRUCT("VLessOutboundConfig", {
        "address": ADDRESS, "port": U16, "level": U32, "email": STR, "id": STR, "flow": STR, "seed": STR,
        "encryption": STR, "reverse": RAW, "testpre": U32, "testseed": LIST(U32),
        "vnext": LIST(STRUCT("VLessOutboundVnext", {"address": ADDRESS, "port": U16, "users": LIST(RAW)}))}),
    "dns": STRUCT("DNSOutboundConfig", {"network": STR, "address": ADDRESS, "port": U16, "userLevel": U32,
                                        "nonIPQuery": STR, "blockTypes": LIST(I32)}),
})
_FREEDOM = STRUCT("FreedomConfig", {
    "targetStrategy": STR, "domainStrategy": STR, "redirect": STR, "userLevel": U32, "fragment": RAW,
    "noise": RAW, "noises": RAW, "proxyProtocol": U32, "ipsBlocked": STRING_LIST})
OUTBOUND_SETTINGS["direct"] = OUTBOUND_SETTINGS["freedom"] = _FREEDOM
# proxy/vless/account.proto as read by json.Unmarshal in VLessOutboundConfig.Build (protocol.User + Account)
VLESS_USER = STRUCT("User", {"level": U32, "email": STR})
VLESS_ACCOUNT = STRUCT("Account", {"id": STR, "flow": STR, "encryption": STR, "xorMode": U32, "seconds": U32,
                                   "padding": STR, "reverse": RAW, "testpre": U32, "testseed": LIST(U32)})


# ---------------------------------------------------------------------------------------------
# Data files: common/platform/others.go GetAssetLocation, common/geodata/geodat_loader.go find().

def asset_path(name, exe_dir):
    base = os.environ.get("xray.location.asset")
    if base is None:
        base = os.environ.get("XRAY_LOCATION_ASSET")
    return os.path.join(base if base is not None else exe_dir, name)


def _varint(data, i):
    x, shift = 0, 0
    while shift < 64:
        if i >= len(data):
            raise XrayError("EOF")
        b = data[i]
        i += 1
        x |= (b & 0x7F) << shift
        if not b & 0x80:
            return x, i
        shift += 7
    raise XrayError("common/geodata: varint overflow")


def find_entry(data, code):
    """The body of the top-level entry whose code is `code`, read the way find() reads the file:
    a tag byte, a length, then the code as the entry's first field; the errors are its errors."""
    need = 2 + len(code)
    i = 0
    while True:
        if i >= len(data):
            raise XrayError("EOF")
        i += 1
        n, i = _varint(data, i)
        if n <= 0:
            raise XrayError("common/geodata: invalid body length: %d" % n)
        prefix = min(n, need)
        if i + prefix > len(data):
            raise XrayError("unexpected EOF" if i < len(data) else "EOF")
        if n >= need and data[i + 1] == len(code) and data[i + 2:i + need] == code:
            if i + n > len(data):
                raise XrayError("unexpected EOF")
            return data[i:i + n]
        if i + n > len(data):
            raise XrayError("EOF")
        i += n


def _fields(body):
    """Protobuf wire fields (number, wire type, value) of one message."""
    i = 0
    while i < len(body):
        key, i = _varint(body, i)
        num, wt = key >> 3, key & 7
        if wt == 0:
            v, i = _varint(body, i)
        elif wt == 2:
            n, i = _varint(body, i)
            if i + n > len(body):
                raise XrayError("proto: cannot parse invalid wire-format data")
            v, i = body[i:i + n], i + n
        elif wt == 5:
            v, i = body[i:i + 4], i + 4
        elif wt == 1:
            v, i = body[i:i + 8], i + 8
        else:
            raise XrayError("proto: cannot parse invalid wire-format data")
        yield num, wt, v


KINDS = {0: "plain", 1: "regex", 2: "domain", 3: "full"}


def decode_geoip_entry(body):
    nets = []
    for num, wt, v in _fields(body):
        if num == 2 and wt == 2:
            ip, prefix = b"", 0
            for n2, w2, v2 in _fields(v):
                if n2 == 1 and w2 == 2:
                    ip = v2
                elif n2 == 2 and w2 == 0:
                    prefix = v2
            if len(ip) not in (4, 16):
                raise XrayError("common/geodata: invalid IP length %d" % len(ip))
            nets.append(ipaddress.ip_network((bytes(ip), prefix), strict=False).with_prefixlen)
    return nets


def decode_geosite_entry(body):
    out = []
    for num, wt, v in _fields(body):
        if num == 2 and wt == 2:
            kind, value = 0, ""
            for n2, w2, v2 in _fields(v):
                if n2 == 1 and w2 == 0:
                    kind = v2
                elif n2 == 2 and w2 == 2:
                    value = bytes(v2).decode("utf-8", "replace")
            out.append((KINDS.get(kind, "plain"), value))
    return out


class GeoData:
    """Opens geoip.dat / geosite.dat once; codes are checked and loaded as Xray does. Contents come
    from engine_data's readers when present, else from the entry found by find_entry."""

    def __init__(self, exe_dir):
        self.exe_dir = exe_dir
        self._files = {}
        self.ip = {}
        self.site = {}

    def _data(self, name):
        if name not in self._files:
            path = asset_path(name, self.exe_dir)
            try:
                if os.path.getsize(path) > MAX_DATA_BYTES:
                    raise XrayError("common/geodata: %s is larger than %d bytes" % (name, MAX_DATA_BYTES))
                with open(path, "rb") as f:
                    self._files[name] = (path, f.read())
            except OSError as e:
                self._files[name] = (path, OSError("open %s: %s" % (path, (e.strerror or str(e)).lower())))
        return self._files[name]

    def check(self, name, code, what):
        path, data = self._data(name)
        if isinstance(data, OSError):
            raise XrayError(chain("common/geodata: failed to open " + name, str(data)))
        try:
            body = find_entry(data, code.encode("utf-8"))
        except XrayError as e:
            raise XrayError(chain("common/geodata: failed to check code %s from %s" % (code, name), str(e)))
        try:
            if what == "ip":
                self.ip[(name, code)] = self._contents(path, code, "ip", body)
            else:
                self.site[(name, code)] = self._contents(path, code, "site", body)
        except XrayError as e:
            kind = "IP" if what == "ip" else "Site"
            raise XrayError(chain("common/geodata: error unmarshal %s in %s:%s" % (kind, name, code), str(e)))

    @staticmethod
    def _contents(path, code, what, body):
        try:
            import engine_data
            reader = getattr(engine_data, "read_geoip" if what == "ip" else "read_geosite", None)
        except ImportError:
            reader = None
        if reader is not None:
            try:
                table = reader(path)
            except Exception:  # another entry is damaged; Xray reads only this one
                table = {}
            if code in table:
                return list(table[code])
        return decode_geoip_entry(body) if what == "ip" else decode_geosite_entry(body)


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


# ---------------------------------------------------------------------------------------------
# Traffic path (app/router/router.go pickRouteInternal, condition.go; app/dns nameserver choice).

def _domain_hit(entries, host, geo):
    h = host.lower()
    for e in entries:
        if e[0] == "geosite":
            if _domain_hit(geo.site.get((e[1], e[2]), []), h, geo):
                return True
            continue
        kind, value = e[0], e[1].lower()
        if kind == "full" and h == value:
            return True
        if kind == "domain" and (h == value or h.endswith("." + value)):
            return True
        if kind == "plain" and value in h:
            return True
        if kind == "regex" and re.search(e[1], h):
            return True
    return False


def _ip_hit(entries, ips, geo):
    for ip in ips:
        addr = ipaddress.ip_address(ip)
        for e in entries:
            if e[0] == "cidr":
                hit = addr.version == e[1].version and addr in e[1]
            else:
                nets = [ipaddress.ip_network(n, strict=False) for n in geo.ip.get((e[1], e[2]), [])]
                hit = any(addr.version == n.version and addr in n for n in nets) != e[3]
            if hit:
                return True
    return False


def _port_hit(ranges, port):
    return any(a <= port <= b for a, b in ranges)


def _rule_hit(rule, ctx, geo):
    raw = rule["raw"]
    if "domain" in rule and not (ctx["domain"] and _domain_hit(rule["domain"], ctx["domain"], geo)):
        return False
    if "ip" in rule and not _ip_hit(rule["ip"], ctx["ips"], geo):
        return False
    if raw.get("port") is not None and not _port_hit(raw["port"], ctx["port"]):
        return False
    if raw.get("network") is not None and ctx["network"] not in [n.strip().lower() for n in raw["network"]]:
        return False
    if raw.get("inboundTag") is not None and ctx["inbound"] not in raw["inboundTag"]:
        return False
    if raw.get("protocol") is not None and (ctx["protocol"] or "") not in raw["protocol"]:
        return False
    for key in ("sourceIP", "localIP"):
        if key in rule:
            return False  # not modelled: no match
    if raw.get("user") is not None or raw.get("sourcePort") is not None or raw.get("process") is not None:
        return False
    return True


def pick_route(model, ctx):
    geo = model["geo"]
    for rule in model["rules"]:
        if _rule_hit(rule, ctx, geo):
            return rule
    if model["domainStrategy"] == "ipifnonmatch" and ctx["domain"] and not ctx["ips"] and ctx.get("resolved"):
        ctx = dict(ctx, ips=ctx["resolved"])
        for rule in model["rules"]:
            if _rule_hit(rule, ctx, geo):
                return rule
    return None


def _target(model, rule):
    if rule is None:
        ob = model["outbounds"][0] if model["outbounds"] else None
    elif rule.get("outbound"):
        ob = next((o for o in model["outbounds"] if o["tag"] == rule["outbound"]), None)
    else:
        sel = model["balancers"][rule["balancer"]].get("selector") or []
        ob = next((o for o in model["outbounds"] if any(o["tag"].startswith(p) for p in sel)), None)
    return ob


def route_report(model, ctx):
    rule = pick_route(model, ctx)
    ob = _target(model, rule)
    return {"rule": rule["index"] if rule else None, "outbound": ob["tag"] if ob else None,
            "protocol": ob["protocol"] if ob else None}


def _server_endpoint(address, port):
    m = re.match(r"^([a-z+]+)://([^/]+)", address)
    scheme, host = (m.group(1), m.group(2)) if m else ("udp", address)
    default = {"https": 443, "https+local": 443, "h2c": 80, "quic+local": 853, "tcp": 53, "tcp+local": 53}
    if ":" in host and not host.startswith("["):
        if host.count(":") == 1:
            host, _, p = host.partition(":")
            port = int(p) if p.isdigit() else port
    host = host.strip("[]")
    return scheme, host, port or default.get(scheme, 53)


def trace(model, domain, ip, port, network, protocol, dns_ip=None):
    tun = next((i for i in model["inbounds"] if i["protocol"] == "tun"), None)
    inbound = tun or (model["inbounds"][0] if model["inbounds"] else {"tag": "", "sniffing": {}})
    sn = inbound["sniffing"]
    settings = inbound.get("settings") or {}
    dns_ip = dns_ip or (settings.get("dns") or ["1.1.1.1"])[0]
    report = {"inbound": inbound["tag"]}
    if tun is not None:
        known = set(tun_struct(model["version"])[2])
        folded = {_fold(k) for k in known}
        report["tun"] = {"name": settings.get("name") or "xray0",
                         "mtu": settings.get("mtu") or settings.get("MTU") or 1500,
                         "ignored_members": sorted(k for k in tun["raw_settings"] if _fold(k) not in folded)}

    # The application's lookup: a UDP packet to port 53 entering through the inbound; no domain sniffed.
    ctx = {"inbound": inbound["tag"], "domain": "", "ips": [dns_ip], "port": 53, "network": "udp",
           "protocol": None}
    q = route_report(model, ctx)
    q.update(server=None, server_outbound=None, plaintext_outside=q["protocol"] == "freedom")
    if q["protocol"] == "dns" and model["dns"] and model["dns"]["servers"]:
        servers = model["dns"]["servers"]
        srv = next((s for s in servers if s["domains"] and _domain_hit(s["domains"], domain, model["geo"])),
                   servers[0])
        q["server"] = srv["address"]
        scheme, host, sport = _server_endpoint(srv["address"], srv["port"])
        if srv["address"] in ("localhost", "fakedns"):
            q["plaintext_outside"] = srv["address"] == "localhost"
        elif scheme.endswith("+local"):
            q["server_outbound"], q["plaintext_outside"] = None, scheme == "tcp+local"
        else:
            sctx = {"inbound": srv["tag"] or model["dns"]["tag"], "domain": "" if _is_ip(host) else host,
                    "ips": [host] if _is_ip(host) else [], "port": sport,
                    "network": "tcp" if scheme in ("tcp", "https", "h2c") else "udp", "protocol": None}
            leg = route_report(model, sctx)
            q["server_outbound"] = leg["outbound"]
            q["plaintext_outside"] = leg["protocol"] == "freedom" and scheme in ("udp", "tcp")
    report["dns"] = q

    # The connection to ip:port; a domain exists only when the sniffer sees the protocol.
    sniffable = protocol in ("tls", "http") and network == "tcp" or protocol == "quic" and network == "udp"
    sniffed = bool(sn.get("enabled") and not sn.get("metadataOnly") and sniffable)
    visible = sniffed and protocol in sn.get("destOverride", [])
    ctx = {"inbound": inbound["tag"], "domain": domain if visible else "", "port": port, "network": network,
           "protocol": protocol if sniffed else None, "resolved": [ip],
           "ips": [ip] if (not visible or sn.get("routeOnly") or model["domainStrategy"] == "ipondemand") else []}
    r = route_report(model, ctx)
    r["sniffed"] = visible
    report["route"] = r
    return report
