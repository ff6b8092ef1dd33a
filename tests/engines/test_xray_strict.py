"""The Xray stand-in refuses what Xray 26.4.15 refuses, answers `version` like it, and reports the path
of a lookup and a connection (kiv-trace).

Run: KIV_ENGINES_SRC=<repo>/tools/engines python3 test_xray_strict.py
"""

import copy
import ipaddress
import json
import os
import subprocess
import sys
import tempfile
import unittest

SRC = os.environ.get("KIV_ENGINES_SRC", os.path.join(os.path.dirname(__file__), "..", "..", "tools", "engines"))
XRAY = os.path.join(SRC, "xray_standin.py")
UUID = "3f1c2b8e-4d5a-4e6f-8a7b-9c0d1e2f3a4b"


# Protobuf writer for geoip.dat / geosite.dat (common/geodata/geodat.proto).
def _varint(n):
    out = b""
    while True:
        b, n = n & 0x7F, n >> 7
        out += bytes([b | (0x80 if n else 0)])
        if not n:
            return out


def _field(num, payload):
    return _varint(num << 3 | 2) + _varint(len(payload)) + payload


def geoip_dat(table):
    out = b""
    for code, cidrs in table.items():
        body = _field(1, code.encode())
        for c in cidrs:
            net = ipaddress.ip_network(c)
            body += _field(2, _field(1, net.network_address.packed) + _varint(2 << 3) + _varint(net.prefixlen))
        out += _field(1, body)
    return out


def geosite_dat(table):
    kinds = {"plain": 0, "regex": 1, "domain": 2, "full": 3}
    out = b""
    for code, domains in table.items():
        body = _field(1, code.encode())
        for kind, value in domains:
            body += _field(2, _varint(1 << 3) + _varint(kinds[kind]) + _field(2, value.encode()))
        out += _field(1, body)
    return out


GEOIP = {"PRIVATE": ["10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "127.0.0.0/8", "fc00::/7"],
         "RU": ["5.8.0.0/16"]}
GEOSITE = {"CATEGORY-ADS-ALL": [("domain", "ads.example"), ("full", "tracker.example.net")],
           "CATEGORY-RU": [("domain", "ru")]}


def config():
    """The shape the client writes for an XHTTP server."""
    return {
        "log": {"loglevel": "warning"},
        "dns": {"servers": [{"address": "8.8.8.8", "tag": "dns-proxy"},
                            {"address": "1.1.1.1", "domains": ["geosite:category-ru"], "tag": "dns-direct"}]},
        "inbounds": [{"tag": "tun-in", "port": 0, "protocol": "tun",
                      "sniffing": {"enabled": True, "destOverride": ["http", "tls", "quic"], "routeOnly": True},
                      "settings": {"name": "Kiv B2B XHTTP", "mtu": 1400, "gateway": ["172.19.0.1/30"],
                                   "dns": ["172.19.0.2"], "autoSystemRoutingTable": ["0.0.0.0/0", "::/0"],
                                   "autoOutboundsInterface": "auto"}}],
        "outbounds": [
            {"tag": "proxy", "protocol": "vless",
             "settings": {"vnext": [{"address": "203.0.113.10", "port": 443,
                                     "users": [{"id": UUID, "encryption": "none"}]}]},
             "streamSettings": {"network": "xhttp", "security": "reality",
                                "realitySettings": {"serverName": "www.example.com", "fingerprint": "chrome",
                                                    "password": "A" * 43, "shortId": "0123abcd"},
                                "xhttpSettings": {"path": "/x", "mode": "auto"}}},
            {"tag": "direct", "protocol": "freedom"},
            {"tag": "block", "protocol": "blackhole"},
            {"tag": "dns-out", "protocol": "dns"},
        ],
        "routing": {"domainStrategy": "IPIfNonMatch", "rules": [
            {"inboundTag": ["tun-in"], "port": 53, "network": "udp", "outboundTag": "dns-out"},
            {"inboundTag": ["dns-direct"], "outboundTag": "direct"},
            {"inboundTag": ["dns-proxy"], "outboundTag": "proxy"},
            {"domain": ["geosite:category-ads-all"], "outboundTag": "block"},
            {"ip": ["geoip:private"], "outboundTag": "direct"},
            {"domain": ["geosite:category-ru"], "ip": ["geoip:ru"], "outboundTag": "direct"},
        ]},
    }


class XrayStrictTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="kiv-xray-")
        self.dir = self._tmp.name
        self.write_dat(geoip_dat(GEOIP), geosite_dat(GEOSITE))

    def tearDown(self):
        self._tmp.cleanup()

    def write_dat(self, geoip, geosite):
        for name, data in (("geoip.dat", geoip), ("geosite.dat", geosite)):
            with open(os.path.join(self.dir, name), "wb") as f:
                f.write(data)

    def xray(self, args, version=None, cfg=None):
        env = {k: v for k, v in os.environ.items() if not k.startswith("KIV_STANDIN_")}
        env["XRAY_LOCATION_ASSET"] = self.dir
        if version:
            env["KIV_STANDIN_XRAY_VERSION"] = version
        if cfg is not None:
            path = os.path.join(self.dir, "xray.json")
            with open(path, "w") as f:
                f.write(cfg if isinstance(cfg, str) else json.dumps(cfg, indent=1))
            args = [a.replace("CFG", path) for a in args]
        return subprocess.run([sys.executable, XRAY] + args, cwd=self.dir, env=env, capture_output=True,
                              text=True, timeout=20)

    def check(self, cfg, version=None):
        return self.xray(["run", "-test", "-c", "CFG"], version, cfg)

    def trace(self, cfg, domain, *extra):
        r = self.xray(["kiv-trace", "-c", "CFG", "--domain", domain] + list(extra), cfg=cfg)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return json.loads(r.stdout)

    def test_version_line(self):
        for version, line in (("26.4.15", "Xray 26.4.15 (Xray, Penetrates Everything.) c5edc12 (go1."),
                              ("25.8.3", "Xray 25.8.3 (Xray, Penetrates Everything.) bd86732 (go1.")):
            r = self.xray(["version"], version)
            self.assertEqual(r.returncode, 0)
            first, second = r.stdout.splitlines()
            self.assertTrue(first.startswith(line), first)
            self.assertRegex(first, r" \(go1\.\d+\.\d+ linux/amd64\)$")
            self.assertEqual(second, "A unified platform for anti-censorship.")

    def test_client_shape_is_accepted_and_unknown_members_ignored(self):
        cfg = config()
        cfg["available_servers"] = [1]  # Go's decoder ignores members it does not know
        cfg["outbounds"][1]["settings"] = {"domainStrategy": "UseIPv4", "someFutureMember": True}
        r = self.check(cfg)
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertIn("Configuration OK.", r.stdout)

    def test_refused_configurations(self):
        def tun(c):
            return c["inbounds"][0]

        cases = [
            ("wrong type at the top level", lambda c: c.update(inbounds={}),
             None, "infra/conf/serial: failed to read config file at line 1 char 14 > json: cannot unmarshal "
                   "object into Go struct field Config.inbounds of type []conf.InboundDetourConfig"),
            ("wrong type in tun settings", lambda c: tun(c)["settings"].update(mtu="1400"),
             None, "infra/conf: failed to build inbound config with tag tun-in > infra/conf: failed to load "
                   "inbound detour config for protocol tun > json: cannot unmarshal string into Go struct field "
                   "TunConfig.mtu of type uint32"),
            ("member names fold case", lambda c: tun(c)["settings"].update(MTU=-1),
             None, "into Go struct field TunConfig.mtu of type uint32"),
            ("sniffing flag as text", lambda c: tun(c)["sniffing"].update(enabled="true"),
             None, "Go struct field SniffingConfig.inbounds.sniffing.enabled of type bool"),
            ("unknown outbound protocol", lambda c: c["outbounds"][1].update(protocol="freedon"),
             None, "infra/conf: failed to build outbound config with tag direct > infra/conf: failed to load "
                   "outbound detour config for protocol freedon > infra/conf: unknown config id: freedon"),
            ("tun before its release", lambda c: None,
             "25.8.3", "infra/conf: failed to build inbound config with tag tun-in > infra/conf: failed to load "
                       "inbound detour config for protocol tun > infra/conf: unknown config id: tun"),
            ("unknown geosite code", lambda c: c["routing"]["rules"][3].update(domain=["geosite:category-nope"]),
             None, "infra/conf: failed to build routing configuration > infra/conf: invalid field rule > "
                   "common/geodata: illegal domain rule: geosite:category-nope > common/geodata: failed to "
                   "check code CATEGORY-NOPE from geosite.dat > EOF"),
            ("unknown geoip code in dns", lambda c: c["dns"]["servers"][1].update(expectIPs=["geoip:xx"]),
             None, "infra/conf: failed to build DNS configuration > infra/conf: failed to build nameserver > "
                   "common/geodata: illegal ip rule: geoip:xx > common/geodata: failed to check code XX from "
                   "geoip.dat > EOF"),
            ("vless without users", lambda c: c["outbounds"][0]["settings"]["vnext"][0].pop("users"),
             None, 'VLESS vnext: "users" should have one and only one member'),
            ("vless without encryption", lambda c: c["outbounds"][0]["settings"]["vnext"][0]["users"][0]
             .pop("encryption"), None, 'please add/set "encryption":"none" for every user'),
            ("unknown transport", lambda c: c["outbounds"][0]["streamSettings"].update(network="xhtp"),
             None, "failed to build stream settings for outbound detour > infra/conf: Config: unknown "
                   "transport protocol: xhtp"),
            ("bad xhttp mode", lambda c: c["outbounds"][0]["streamSettings"]["xhttpSettings"].update(mode="x"),
             None, "infra/conf: Failed to build XHTTP config. > infra/conf: unsupported mode: x"),
            ("reality short id", lambda c: c["outbounds"][0]["streamSettings"]["realitySettings"]
             .update(shortId="xyz"), None, 'infra/conf: invalid "shortId": xyz'),
            ("unknown sniffer", lambda c: tun(c)["sniffing"].update(destOverride=["dns"]),
             None, "infra/conf: failed to build sniffing config > infra/conf: unknown protocol: dns"),
            ("name server of a wrong type", lambda c: c["dns"]["servers"].append(53),
             None, "infra/conf/serial: failed to read config file > infra/conf: failed to parse name server: 53"),
            ("dangling outbound tag", lambda c: c["routing"]["rules"][4].update(outboundTag="nope"),
             None, "app/router: outbound tag not found: nope"),
            ("duplicate tag", lambda c: c["outbounds"][2].update(tag="direct"),
             None, "app/proxyman/outbound: existing tag found: direct"),
        ]
        for name, mutate, version, message in cases:
            with self.subTest(name):
                cfg = copy.deepcopy(config())
                mutate(cfg)
                r = self.check(cfg if name != "wrong type at the top level" else
                               json.dumps({"inbounds": {}}), version)
                self.assertEqual(r.returncode, 23, r.stdout)
                self.assertIn("Failed to start: main: failed to load config files: [", r.stdout)
                self.assertIn(message, r.stdout)

    def test_data_files(self):
        cases = [
            ("placeholder text", b"\x00stand-in data", geosite_dat(GEOSITE),
             "common/geodata: failed to check code PRIVATE from geoip.dat > EOF"),
            ("codes missing", geoip_dat({"CN": ["1.0.1.0/24"]}), geosite_dat(GEOSITE),
             "failed to check code PRIVATE from geoip.dat > EOF"),
            ("truncated", geoip_dat(GEOIP)[:-3], geosite_dat(GEOSITE),
             "failed to check code RU from geoip.dat > unexpected EOF"),
            ("damaged entry", _field(1, _field(1, b"PRIVATE") + b"\x0f") + geoip_dat({"RU": []}),
             geosite_dat(GEOSITE), "illegal ip rule: geoip:private > common/geodata: error unmarshal IP in "
                                   "geoip.dat:PRIVATE > proto: cannot parse invalid wire-format data"),
        ]
        for name, geoip, geosite, message in cases:
            with self.subTest(name):
                self.write_dat(geoip, geosite)
                r = self.check(config())
                self.assertEqual(r.returncode, 23, r.stdout)
                self.assertIn(message, r.stdout)
        os.remove(os.path.join(self.dir, "geosite.dat"))
        r = self.check(config())
        self.assertIn("common/geodata: failed to open geosite.dat > open %s: no such file or directory"
                      % os.path.join(self.dir, "geosite.dat"), r.stdout)
        cfg = config()
        cfg["routing"]["rules"] = [r for r in cfg["routing"]["rules"] if "geosite" not in json.dumps(r)]
        cfg["dns"]["servers"][1].pop("domains")
        self.write_dat(geoip_dat(GEOIP), b"")
        self.assertEqual(self.check(cfg).returncode, 0, "a file no rule names is never opened")

    def test_traces(self):
        cfg = config()
        t = self.trace(cfg, "printer.lan", "--ip", "192.168.1.20")
        self.assertEqual(t["route"], {"rule": 4, "outbound": "direct", "protocol": "freedom", "sniffed": True})
        t = self.trace(cfg, "ads.example", "--ip", "198.51.100.7")
        self.assertEqual((t["route"]["outbound"], t["route"]["sniffed"]), ("block", True))
        self.assertEqual((t["dns"]["outbound"], t["dns"]["server"], t["dns"]["server_outbound"]),
                         ("dns-out", "8.8.8.8", "proxy"))
        self.assertFalse(t["dns"]["plaintext_outside"])
        t = self.trace(cfg, "yandex.ru", "--ip", "5.8.1.1")
        self.assertEqual((t["dns"]["server"], t["dns"]["server_outbound"], t["dns"]["plaintext_outside"]),
                         ("1.1.1.1", "direct", True))
        self.assertEqual(t["tun"]["ignored_members"], [])

        unsniffed = copy.deepcopy(cfg)
        unsniffed["inbounds"][0].pop("sniffing")
        t = self.trace(unsniffed, "ads.example", "--ip", "198.51.100.7")
        self.assertEqual(t["route"], {"rule": None, "outbound": "proxy", "protocol": "vless", "sniffed": False})
        t = self.trace(cfg, "ads.example", "--ip", "198.51.100.7", "--protocol", "quic")
        self.assertFalse(t["route"]["sniffed"], "QUIC over TCP is not sniffed")

    def test_early_tun_ignores_addressing(self):
        cfg = config()
        r = self.xray(["kiv-trace", "-c", "CFG", "--domain", "example.com"], "26.3.27", cfg)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        tun = json.loads(r.stdout)["tun"]
        self.assertEqual(tun["ignored_members"], ["autoOutboundsInterface", "autoSystemRoutingTable", "dns",
                                                  "gateway"])
        r = self.xray(["kiv-trace", "-c", "CFG", "--domain", "x"], None, "{\"inbounds\": 1}")
        self.assertEqual(r.returncode, 23)


if __name__ == "__main__":
    unittest.main(verbosity=2)
