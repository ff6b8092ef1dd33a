"""The sing-box stand-in decodes as strictly as the version it claims (run as a child process)."""

import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

SRC = os.environ.get("KIV_ENGINES_SRC", os.path.join(os.path.dirname(__file__), "..", "..", "tools", "engines"))
STANDIN = os.path.join(SRC, "sing_box_standin.py")

BASE = {
    "log": {"level": "warn"},
    "dns": {"servers": [{"type": "udp", "tag": "proxy-dns", "server": "1.1.1.1", "detour": "select"},
                        {"type": "local", "tag": "local-dns"}],
            "final": "proxy-dns"},
    "inbounds": [{"type": "tun", "tag": "tun-in", "address": ["172.19.0.1/30"], "auto_route": True},
                 {"type": "http", "tag": "health", "listen": "127.0.0.1", "listen_port": 0,
                  "users": [{"username": "u", "password": "p"}]}],
    "outbounds": [{"type": "selector", "tag": "select", "outbounds": ["nl"], "default": "nl"},
                  {"type": "vless", "tag": "nl", "server": "203.0.113.10", "server_port": 443,
                   "uuid": "6d95d79c-7a57-4491-b15d-d0013c4548e3", "flow": "xtls-rprx-vision",
                   "tls": {"enabled": True, "server_name": "www.example.com",
                           "utls": {"enabled": True, "fingerprint": "chrome"},
                           "reality": {"enabled": True, "public_key": "k", "short_id": "a1"}}},
                  {"type": "direct", "tag": "direct"}],
    "route": {"rules": [{"action": "sniff"}, {"protocol": "dns", "action": "hijack-dns"},
                        {"ip_is_private": True, "outbound": "direct"}],
              "final": "select", "default_domain_resolver": "local-dns"},
    "experimental": {"cache_file": {"enabled": True}},
}


def mutate(fn):
    cfg = json.loads(json.dumps(BASE))
    fn(cfg)
    return cfg


def run(args, cfg, version=None, **env):
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "config.json")
        with open(path, "w") as f:
            json.dump(cfg, f)
        e = {k: v for k, v in os.environ.items() if not k.startswith(("KIV_STANDIN_", "ENABLE_DEPRECATED_"))}
        if version:
            e["KIV_STANDIN_SINGBOX_VERSION"] = version
        e.update(env)
        r = subprocess.run([sys.executable, STANDIN] + args + ["-c", "config.json"], cwd=d, env=e,
                           capture_output=True, timeout=20)
        return r.returncode, r.stderr.decode()


LEGACY_DNS = ("legacy DNS servers is deprecated in sing-box 1.12.0 and will be removed in sing-box 1.14.0, "
              "checkout documentation for migration: https://sing-box.sagernet.org/migration/"
              "#migrate-to-new-dns-server-formats")
SPECIAL = ("legacy special outbounds is deprecated in sing-box 1.11.0 and will be removed in sing-box 1.13.0, "
           "checkout documentation for migration: https://sing-box.sagernet.org/migration/"
           "#migrate-legacy-special-outbounds-to-rule-actions")


class StrictDecodeTest(unittest.TestCase):
    def test_base_config_passes_both_versions(self):
        for version in ("1.12.24", "1.13.2"):
            with self.subTest(version):
                self.assertEqual(run(["check"], BASE, version), (0, ""))

    def test_refusals(self):
        D = "FATAL[0000] decode config at config.json: "
        cases = [
            ("top-level member", lambda c: c.update(available_servers=[]), None,
             D + 'available_servers: json: unknown field "available_servers"'),
            ("nested member", lambda c: c["outbounds"][1]["tls"]["reality"].update(xhttp=1), None,
             D + 'outbounds[1].tls.reality.xhttp: json: unknown field "xhttp"'),
            ("case-folded member is accepted in a plain struct", lambda c: c["log"].update(LEVEL="info"), None, ""),
            ("case-folded type key reaches the options", lambda c: c["outbounds"][2].update(Tag="x"), None,
             D + 'outbounds[2].Tag: json: unknown field "Tag"'),
            ("rule member", lambda c: c["route"]["rules"][2].update(domain_sufix="ru"), None,
             D + 'route.rules[2].domain_sufix: json: unknown field "domain_sufix"'),
            ("hijack-dns takes no options", lambda c: c["route"]["rules"][1].update(outbound="direct"), None,
             D + 'route.rules[1].outbound: json: unknown field "outbound"'),
            ("wrong type", lambda c: c["inbounds"][0].update(mtu="9000"), None,
             D + "inbounds[0].mtu: json: cannot unmarshal string into Go value of type uint32"),
            ("listable wrong type", lambda c: c["route"]["rules"][2].update(port="x"), None,
             D + "route.rules[2].port: (json: cannot unmarshal string into Go value of type uint16 | "
                 "json: cannot unmarshal string into Go value of type []uint16)"),
            ("duration", lambda c: c["outbounds"][1].update(connect_timeout="5 sec"), None,
             D + 'outbounds[1].connect_timeout: time: invalid duration "5 sec"'),
            ("unknown outbound type", lambda c: c["outbounds"].append({"type": "vlesss", "tag": "v"}), None,
             D + "outbounds[3]: unknown outbound type: vlesss"),
            ("unknown action", lambda c: c["route"]["rules"].append({"action": "drop"}), None,
             D + "route.rules[3]: unknown rule action: drop"),
            ("rule-set missing tag", lambda c: c["route"].update(rule_set=[{"type": "local", "path": "a.srs"}]),
             None, D + "route.rule_set[0]: missing tag"),
            ("duplicate tag", lambda c: c["outbounds"].append({"type": "direct", "tag": "direct"}), None,
             D + "duplicate outbound/endpoint tag: direct"),
            ("dns outbound removed in 1.13", lambda c: c["outbounds"].append({"type": "dns", "tag": "dns-out"}),
             "1.13.2", D + "outbounds[3]: dns outbound is deprecated in sing-box 1.11.0 and removed in "
                           "sing-box 1.13.0, use rule actions instead"),
            ("dns outbound fatal in 1.12", lambda c: c["outbounds"].append({"type": "dns", "tag": "dns-out"}),
             "1.12.24", "ERROR[0000] " + SPECIAL + "\nFATAL[0000] to continuing using this feature, set "
                        "environment variable ENABLE_DEPRECATED_SPECIAL_OUTBOUNDS=true"),
            ("legacy dns server fatal in 1.13",
             lambda c: c["dns"]["servers"].append({"tag": "b", "address": "rcode://success"}), "1.13.2",
             "ERROR[0000] " + LEGACY_DNS + "\nFATAL[0000] to continuing using this feature, set environment "
                                           "variable ENABLE_DEPRECATED_LEGACY_DNS_SERVERS=true"),
            ("bypass is 1.13 only", lambda c: c["route"]["rules"].append({"action": "bypass"}), "1.12.24",
             D + "route.rules[3]: unknown rule action: bypass"),
            ("unsupported version uses 1.12 rules", lambda c: c["route"]["rules"].append({"action": "bypass"}),
             "1.11.4", D + "route.rules[3]: unknown rule action: bypass"),
        ]
        for name, fn, version, expected in cases:
            with self.subTest(name):
                code, err = run(["check"], mutate(fn), version)
                self.assertEqual(err.strip(), expected)
                self.assertEqual(code, 1 if expected else 0)

    def test_legacy_dns_warns_in_112_and_env_override(self):
        cfg = mutate(lambda c: c["dns"]["servers"].append({"tag": "b", "address": "rcode://success"}))
        self.assertEqual(run(["check"], cfg, "1.12.24"), (0, "WARN[0000] " + LEGACY_DNS + "\n"))
        self.assertEqual(run(["check"], cfg, "1.13.2", ENABLE_DEPRECATED_LEGACY_DNS_SERVERS="true"),
                         (0, "WARN[0000] " + LEGACY_DNS + "\n"))

    def test_inbound_sniff_is_accepted_silently(self):
        cfg = mutate(lambda c: c["inbounds"][0].update(sniff=True, sniff_override_destination=True))
        for version in ("1.12.24", "1.13.2"):
            self.assertEqual(run(["check"], cfg, version), (0, ""))

    def test_version_text(self):
        for version in ("1.12.24", "1.13.2", "1.11.4"):
            e = dict(os.environ, KIV_STANDIN_SINGBOX_VERSION=version)
            r = subprocess.run([sys.executable, STANDIN, "version"], env=e, capture_output=True, timeout=10)
            lines = r.stdout.decode().split("\n")
            self.assertEqual(r.returncode, 0)
            self.assertEqual(lines[0], "sing-box version " + version)
            self.assertEqual(lines[1], "")
            self.assertTrue(lines[2].startswith("Environment: go"))
            self.assertIn("CGO: disabled", lines)


def srs(rule):
    """A binary rule set from the project's writer (scripts/build-rule-data srs_bytes)."""
    import importlib.machinery
    import importlib.util
    sys.dont_write_bytecode = True
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "build-rule-data")
    loader = importlib.machinery.SourceFileLoader("build_rule_data", path)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module.srs_bytes(rule)


def in_dir(d, cfg, files=None, hooks=None):
    with open(os.path.join(d, "config.json"), "w") as f:
        json.dump(cfg, f)
    for name, data in (files or {}).items():
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)
    if hooks is not None:
        with open(os.path.join(d, "standin-hooks.json"), "w") as f:
            json.dump(hooks, f)


def clean_env(**extra):
    e = {k: v for k, v in os.environ.items() if not k.startswith(("KIV_STANDIN_", "ENABLE_DEPRECATED_"))}
    e.update(extra)
    return e


TRACE_BASE = {
    "dns": {"servers": [{"type": "udp", "tag": "plain", "server": "77.88.8.8"},
                        {"type": "https", "tag": "tunnelled", "server": "1.1.1.1", "detour": "select"}],
            "final": "tunnelled"},
    "inbounds": [{"type": "tun", "tag": "tun-in", "address": ["172.19.0.1/30"]}],
    "outbounds": [{"type": "selector", "tag": "select", "outbounds": ["auto", "nl"], "default": "auto"},
                  {"type": "urltest", "tag": "auto", "outbounds": ["nl"]},
                  {"type": "socks", "tag": "nl", "server": "203.0.113.10", "server_port": 1080},
                  {"type": "direct", "tag": "direct"}],
    "route": {"rules": [{"domain_suffix": "bank.example", "outbound": "direct"}, {"action": "sniff"},
                        {"protocol": "dns", "action": "hijack-dns"},
                        {"domain_suffix": "shop.example", "outbound": "direct"},
                        {"rule_set": "local-names", "outbound": "direct"},
                        {"ip_is_private": True, "outbound": "direct"}],
              "rule_set": [{"type": "local", "tag": "local-names", "format": "binary", "path": "names.srs"}],
              "final": "select"},
}
NAMES_SRS = srs({"domain": ["exact.example"], "domain_suffix": ["ru"]})


class TraceTest(unittest.TestCase):
    def trace(self, cfg, *args):
        with tempfile.TemporaryDirectory() as d:
            in_dir(d, cfg, {"names.srs": NAMES_SRS})
            r = subprocess.run([sys.executable, STANDIN, "kiv-trace", "-D", d, "-c", "config.json"] + list(args),
                               env=clean_env(), capture_output=True, timeout=20)
            if r.returncode != 0:
                return r.returncode, r.stderr.decode()
            return 0, json.loads(r.stdout)

    def test_route_rules_see_the_domain_only_after_sniff(self):
        cases = [
            # (name, args, expected route report)
            ("domain rule before sniff is blind", ["--domain", "www.bank.example"],
             {"rule": None, "action": "route", "outbound": "select", "concrete": "nl", "sniffed": True}),
            ("domain rule after sniff matches", ["--domain", "www.shop.example"],
             {"rule": 3, "action": "route", "outbound": "direct", "concrete": "direct", "sniffed": True}),
            ("no sniffable protocol hides the domain", ["--domain", "www.shop.example", "--protocol", "quic"],
             {"rule": None, "action": "route", "outbound": "select", "concrete": "nl", "sniffed": False}),
            ("rule set from a .srs file, suffix", ["--domain", "mail.yandex.ru"],
             {"rule": 4, "action": "route", "outbound": "direct", "concrete": "direct", "sniffed": True}),
            ("rule set from a .srs file, exact only", ["--domain", "sub.exact.example"],
             {"rule": None, "action": "route", "outbound": "select", "concrete": "nl", "sniffed": True}),
            ("private address", ["--domain", "nas", "--ip", "192.168.1.10", "--protocol", "http", "--port", "80"],
             {"rule": 5, "action": "route", "outbound": "direct", "concrete": "direct", "sniffed": True}),
        ]
        for name, args, expected in cases:
            with self.subTest(name):
                code, report = self.trace(TRACE_BASE, *args)
                self.assertEqual(code, 0, report)
                self.assertEqual(report["route"], expected)

    def test_dns_path(self):
        def dns_rules(rules):
            return lambda c: c["dns"].update(rules=rules)
        cases = [
            ("final server goes through the selector", lambda c: None,
             {"hijacked": True, "rule": None, "action": "route", "server": "tunnelled", "type": "https",
              "detour": "select", "outbound": "nl", "plaintext_outside": False}),
            ("server without detour is plaintext outside",
             dns_rules([{"rule_set": "local-names", "server": "plain"}]),
             {"hijacked": True, "rule": 0, "action": "route", "server": "plain", "type": "udp", "detour": None,
              "outbound": "direct", "plaintext_outside": True}),
            ("logical and inverted rules", dns_rules([
                {"type": "logical", "mode": "and", "rules": [{"domain_keyword": "yandex"},
                                                             {"domain": "x.example", "invert": True}],
                 "action": "reject"}]),
             {"hijacked": True, "rule": 0, "action": "reject", "server": None, "type": None, "detour": None,
              "outbound": None, "plaintext_outside": False}),
            ("no hijack: the packet follows the route rules",
             lambda c: c["route"]["rules"].pop(2),
             {"hijacked": False, "rule": 4, "outbound": "direct", "plaintext_outside": True}),
            ("hijack by port needs no sniff",
             lambda c: c["route"]["rules"].insert(0, {"port": 53, "inbound": "tun-in", "action": "hijack-dns"}),
             {"hijacked": True, "rule": None, "action": "route", "server": "tunnelled", "type": "https",
              "detour": "select", "outbound": "nl", "plaintext_outside": False}),
        ]
        for name, fn, expected in cases:
            with self.subTest(name):
                code, report = self.trace(mutate_of(TRACE_BASE, fn), "--domain", "mail.yandex.ru")
                self.assertEqual(code, 0, report)
                self.assertEqual(report["dns"], expected)

    def test_refusals(self):
        code, report = self.trace(mutate_of(TRACE_BASE, lambda c: c.update(inbounds=[])), "--domain", "a.example")
        self.assertEqual((code, report), (0, {"error": "no tun inbound"}))
        code, err = self.trace(mutate_of(TRACE_BASE, lambda c: c["route"].update(finall="x")), "--domain", "a")
        self.assertEqual((code, err.strip()), (1, 'FATAL[0000] decode config at config.json: route.finall: '
                                                  'json: unknown field "finall"'))
        for args in ([], ["--domain", "a", "--port", "0"], ["--domain", "a", "--network", "sctp"]):
            with self.subTest(args):
                self.assertEqual(self.trace(TRACE_BASE, *args)[0], 1)


def mutate_of(base, fn):
    cfg = json.loads(json.dumps(base))
    fn(cfg)
    return cfg


class RuleSetFileTest(unittest.TestCase):
    def test_local_rule_sets_are_read_at_check_and_run(self):
        cases = [
            ("not a rule set", b'{"version": 3}', "invalid sing-box rule-set file"),
            ("newer than the engine", b"SRS\x05" + NAMES_SRS[4:], "unsupported version: 5"),
            ("missing", None, "open %s: no such file or directory"),
        ]
        for name, data, message in cases:
            for command, prefix in (("check", ""), ("run", "create service: ")):
                with self.subTest(name, command=command), tempfile.TemporaryDirectory() as d:
                    d = os.path.realpath(d)
                    in_dir(d, TRACE_BASE, {"names.srs": data} if data is not None else {})
                    r = subprocess.run([sys.executable, STANDIN, command, "-D", d, "-c", "config.json"],
                                       env=clean_env(), capture_output=True, timeout=20)
                    self.assertEqual(r.returncode, 1)
                    expected = message % os.path.join(d, "names.srs") if "%s" in message else message
                    self.assertEqual(r.stderr.decode().strip(), "FATAL[0000] %sinitialize router: parse rule-set[0]: %s"
                                     % (prefix, expected))

    def test_version_from_hooks_file(self):
        cfg = mutate_of(TRACE_BASE, lambda c: c["route"]["rules"].append({"action": "bypass"}))
        for hooks, code in (({"KIV_STANDIN_SINGBOX_VERSION": "1.13.2"}, 0), ({}, 1)):
            with self.subTest(hooks), tempfile.TemporaryDirectory() as d:
                in_dir(d, cfg, {"names.srs": NAMES_SRS}, hooks)
                r = subprocess.run([sys.executable, STANDIN, "check", "-D", d, "-c", "config.json"],
                                   env=clean_env(), capture_output=True, timeout=20)
                self.assertEqual(r.returncode, code, r.stderr)
                r = subprocess.run([sys.executable, STANDIN, "version"], cwd=d, env=clean_env(),
                                   capture_output=True, timeout=20)
                self.assertEqual(r.stdout.decode().split("\n")[0],
                                 "sing-box version " + (hooks.get("KIV_STANDIN_SINGBOX_VERSION") or "1.12.24"))


class GroupDelayTest(unittest.TestCase):
    def test_delay_dedupe_and_url_rule(self):
        import http.client
        import socket
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        cfg = mutate_of(TRACE_BASE, lambda c: c.update(experimental={
            "clash_api": {"external_controller": "127.0.0.1:%d" % port}}))
        cfg["outbounds"][0]["outbounds"] = ["auto", "nl", "direct"]

        with tempfile.TemporaryDirectory() as d:
            in_dir(d, cfg, {"names.srs": NAMES_SRS}, {"KIV_STANDIN_DELAYS": "nl=7,direct=3"})
            p = subprocess.Popen([sys.executable, STANDIN, "run", "-D", d, "-c", "config.json"], env=clean_env(),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                def get(path):
                    for _ in range(200):
                        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
                        try:
                            conn.request("GET", path)
                            r = conn.getresponse()
                            return r.status, json.loads(r.read() or b"null")
                        except OSError:
                            if p.poll() is not None:
                                self.fail("engine exited")
                            time.sleep(0.05)
                        finally:
                            conn.close()
                    self.fail("no API")

                plain = "&url=http%3A%2F%2Fprobe.example%2Fgenerate_204"
                secure = "&url=https%3A%2F%2Fprobe.example%2Fgenerate_204"
                # "auto" is on "nl": nl is tested once and filed under "auto".
                self.assertEqual(get("/group/select/delay?timeout=1000" + plain), (200, {"auto": 7, "direct": 3}))
                self.assertEqual(get("/proxies/auto/delay?timeout=1000" + secure), (200, {"delay": 7}))
                self.assertEqual(get("/kiv-standin/probes")[1]["probes"], [
                    {"outbound": "nl", "url": "https://www.gstatic.com/generate_204"},
                    {"outbound": "direct", "url": "https://www.gstatic.com/generate_204"},
                    {"outbound": "auto", "url": "https://probe.example/generate_204"}])
                # strconv.ParseInt: 0 is a valid timeout that expires at once; the proxy test's is an int16.
                self.assertEqual(get("/group/select/delay?timeout=0"), (200, {}))
                self.assertEqual(get("/proxies/nl/delay?timeout=40000")[0], 400)
                self.assertEqual(get("/group/select/delay?timeout=40000")[0], 200)
            finally:
                p.terminate()
                p.wait(10)


if __name__ == "__main__":
    unittest.main()
