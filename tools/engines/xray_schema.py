"""Xray 26.x configuration loading as `xray run -test` does it: Go encoding/json decoding into the
infra/conf structs (unknown members ignored, member names matched case-insensitively, wrong JSON
types refused with Go's text), then the Build() checks of infra/conf and common/geodata, with
Xray's error chains ("pkg: message > cause"). This module holds the infra/conf types and their
custom decoders; xray_json decodes into them, xray_build checks the result.

Python standard library only; the rules are written from the Xray-core sources named beside them.
"""

import os
import re

from xray_json import (BOOL, CUSTOM, I16, I32, I64, LIST, MAP, RAW, STR, STRUCT, U16, U32, U64,
                       CustomErr, TypeErr, _fold, _kindname, chain, decode)

MAX_DATA_BYTES = 128 << 20
TUN_FIRST = (26, 1, 13)       # infra/conf/tun.go first appears in v26.1.13
TUN_ADDRESSING = (26, 4, 13)  # gateway/dns/autoSystemRoutingTable arrive in v26.4.13 (Windows only)


def parse_version(text):
    m = re.match(r"^v?(\d+)\.(\d+)(?:\.(\d+))?", text or "")
    return tuple(int(g or 0) for g in m.groups()) if m else (0, 0, 0)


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
