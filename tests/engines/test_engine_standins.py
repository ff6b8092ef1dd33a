"""Engine stand-ins against their contract: check, run, Clash API, health proxy, tunnel row, hooks.

Run: python3 test_engine_standins.py  with KIV_ENGINES_BIN (dir holding sing-box and xray) and
optionally KIV_DEV_CA_DIR (ca.crt, probe.crt, probe.key) and KIV_PROBE_HOST.
"""

import base64
import copy
import http.client
import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BIN = os.environ.get("KIV_ENGINES_BIN", "")
PROBE_HOST = os.environ.get("KIV_PROBE_HOST", "connectivitycheck.gstatic.com")
SECRET = "s3cr3t-Secret_value-0123456789abcdefghijklmno"
TOKEN = "tok_ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnop"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(pred, timeout=5.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = pred()
        if value:
            return value
        time.sleep(0.03)
    return pred()


class ProbeServer:
    """TLS server standing in for the probe host: 204 at /generate_204."""

    def __init__(self, workdir):
        ca_dir = os.environ.get("KIV_DEV_CA_DIR", "")
        files = [os.path.join(ca_dir, n) for n in ("ca.crt", "probe.crt", "probe.key")]
        if ca_dir and all(os.path.isfile(f) for f in files):
            self.ca, cert, key = files
        else:
            cert, key = os.path.join(workdir, "probe.crt"), os.path.join(workdir, "probe.key")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                            "-nodes", "-days", "1", "-subj", "/CN=" + PROBE_HOST,
                            "-addext", "subjectAltName=DNS:" + PROBE_HOST, "-keyout", key, "-out", cert],
                           check=True, capture_output=True)
            self.ca = cert
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        self.ctx = ctx
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.hits = 0
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._one, args=(conn,), daemon=True).start()

    def _one(self, conn):
        try:
            with self.ctx.wrap_socket(conn, server_side=True) as tls:
                tls.settimeout(5)
                data = b""
                while b"\r\n\r\n" not in data:
                    chunk = tls.recv(4096)
                    if not chunk:
                        return
                    data += chunk
                self.hits += 1
                if data.startswith(b"GET /generate_204 "):
                    tls.sendall(b"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                else:
                    tls.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        except (OSError, ssl.SSLError):
            pass

    def close(self):
        self.sock.close()


def probe_through(port, host, target_port, ca, user="kivhealth", password=TOKEN):
    """CONNECT through the health inbound, then GET /generate_204 over TLS. Returns the proxy's
    status line and the probe's HTTP status (None when the tunnel was closed)."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=5)
    try:
        auth = base64.b64encode(("%s:%s" % (user, password)).encode()).decode()
        sock.sendall(("CONNECT %s:%d HTTP/1.1\r\nHost: %s:%d\r\nProxy-Authorization: Basic %s\r\n\r\n"
                      % (host, target_port, host, target_port, auth)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = sock.recv(1)
            if not chunk:
                return head.decode(errors="replace"), None
            head += chunk
        status_line = head.split(b"\r\n")[0].decode()
        if " 200 " not in status_line + " ":
            return status_line, None
        ctx = ssl.create_default_context(cafile=ca)
        try:
            with ctx.wrap_socket(sock, server_hostname=host) as tls:
                tls.sendall(("GET /generate_204 HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % host).encode())
                reply = b""
                while True:
                    chunk = tls.recv(4096)
                    if not chunk:
                        break
                    reply += chunk
            return status_line, int(reply.split(b" ")[1]) if reply else None
        except (OSError, ssl.SSLError):
            return status_line, None
    finally:
        sock.close()


def singbox_config(api_port, health_port):
    return {
        "log": {"level": "info", "timestamp": True},
        "inbounds": [
            {"type": "tun", "tag": "tun-in", "interface_name": "Kiv B2B", "auto_route": True, "strict_route": True,
             "stack": "gvisor", "sniff": True, "mtu": 1400},
            {"tag": "kiv-health", "type": "http", "listen": "127.0.0.1", "listen_port": health_port,
             "users": [{"username": "kivhealth", "password": TOKEN}]},
        ],
        "outbounds": [
            {"type": "selector", "tag": "select", "outbounds": ["nl-amsterdam", "de-frankfurt"],
             "default": "nl-amsterdam"},
            {"type": "vless", "tag": "nl-amsterdam", "server": "203.0.113.10", "server_port": 443,
             "uuid": "00000000-0000-4000-8000-000000000001", "flow": "xtls-rprx-vision"},
            {"type": "vless", "tag": "de-frankfurt", "server": "203.0.113.11", "server_port": 443,
             "uuid": "00000000-0000-4000-8000-000000000002", "detour": "direct"},
            {"type": "direct", "tag": "direct"},
            {"type": "block", "tag": "block"},
        ],
        "route": {
            "rules": [
                {"inbound": ["kiv-health"], "domain": [PROBE_HOST], "port": [443], "network": "tcp",
                 "outbound": "nl-amsterdam"},
                {"inbound": ["kiv-health"], "action": "reject"},
                {"type": "logical", "mode": "or", "rules": [{"protocol": "dns"}, {"port": 53}],
                 "action": "hijack-dns"},
                {"rule_set": "geoip-ru", "outbound": "direct"},
            ],
            "rule_set": [{"type": "local", "tag": "geoip-ru", "format": "binary", "path": "geoip-ru.srs"}],
            "final": "select",
        },
        "dns": {
            "servers": [{"type": "udp", "tag": "proxy-dns", "server": "1.1.1.1", "detour": "select"},
                        {"type": "udp", "tag": "direct-dns", "server": "77.88.8.8"}],
            "rules": [{"rule_set": "geoip-ru", "server": "direct-dns"}],
            "final": "proxy-dns",
        },
        "experimental": {"cache_file": {"enabled": True, "path": "cache.db"},
                         "clash_api": {"external_controller": "127.0.0.1:%d" % api_port, "secret": SECRET}},
    }


def singbox_rule_set(rule):
    """A binary rule set (.srs) made by the project's own writer, scripts/build-rule-data."""
    import importlib.machinery
    import importlib.util
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "build-rule-data")
    sys.dont_write_bytecode = True  # no __pycache__ beside the script
    loader = importlib.machinery.SourceFileLoader("build_rule_data", path)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    import ipaddress
    rule = dict(rule, ip_cidr=[ipaddress.ip_network(n) for n in rule.get("ip_cidr", [])])
    return module.srs_bytes(rule)


def xray_config(health_port):
    return {
        "log": {"loglevel": "info"},
        "inbounds": [
            {"tag": "tun-in", "port": 0, "protocol": "tun",
             "settings": {"name": "Kiv B2B XHTTP", "MTU": 1400}},
            {"tag": "kiv-health", "listen": "127.0.0.1", "port": health_port, "protocol": "http",
             "settings": {"accounts": [{"user": "kivhealth", "pass": TOKEN}]}},
        ],
        "outbounds": [
            {"tag": "xhttp-nl-out", "protocol": "vless",
             "settings": {"vnext": [{"address": "203.0.113.10", "port": 443,
                                     "users": [{"id": "3f1c2b8e-4d5a-4e6f-8a7b-9c0d1e2f3a4b",
                                                "encryption": "none"}]}]},
             "streamSettings": {"network": "xhttp"}},
            {"tag": "direct", "protocol": "freedom"},
            {"tag": "kiv-health-deny", "protocol": "blackhole"},
        ],
        "routing": {"rules": [
            {"type": "field", "inboundTag": ["kiv-health"], "domain": ["full:" + PROBE_HOST], "port": "443",
             "network": "tcp", "outboundTag": "xhttp-nl-out"},
            {"type": "field", "inboundTag": ["kiv-health"], "outboundTag": "kiv-health-deny"},
            {"type": "field", "domain": ["geosite:category-ads-all"], "outboundTag": "kiv-health-deny"},
            {"type": "field", "outboundTag": "xhttp-nl-out", "network": "tcp,udp"},
        ]},
    }


class StandinTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.path.isfile(os.path.join(BIN, "sing-box")), "KIV_ENGINES_BIN must hold sing-box")
        self._tmp = tempfile.TemporaryDirectory(prefix="kiv-engines-")
        self.dir = self._tmp.name
        self.guard_root = os.path.join(self.dir, "guard")
        os.mkdir(self.guard_root)
        self.dat = os.path.join(self.dir, "dat")
        os.mkdir(self.dat)
        for name in ("geoip.dat", "geosite.dat"):
            with open(os.path.join(self.dat, name), "wb") as f:
                f.write(b"\x00stand-in data")
        # The sing-box stand-in reads its rule sets at check and run, as the engine does.
        with open(os.path.join(self.dir, "geoip-ru.srs"), "wb") as f:
            f.write(singbox_rule_set({"ip_cidr": ["77.88.0.0/18"]}))
        self.procs = []
        self.probe = None

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                os.kill(p.pid, signal.SIGKILL)
                p.wait(5)
        if self.probe:
            self.probe.close()
        self._tmp.cleanup()

    def env(self, **extra):
        env = dict(os.environ)
        for k in list(env):
            if k.startswith("KIV_STANDIN_"):
                del env[k]
        env.update(KIV_GUARD_ROOT=self.guard_root, ENABLE_DEPRECATED_SPECIAL_OUTBOUNDS="true",
                   XRAY_LOCATION_ASSET=self.dat)
        if self.probe:
            env["KIV_PROBE_CONNECT_TO"] = "%s:443:127.0.0.1:%d" % (PROBE_HOST, self.probe.port)
        env.update(extra)
        return env

    def write(self, name, obj):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(obj if isinstance(obj, str) else json.dumps(obj))
        return path

    def run_tool(self, args, env=None):
        return subprocess.run([os.path.join(BIN, args[0])] + args[1:], cwd=self.dir, env=env or self.env(),
                              capture_output=True, timeout=20)

    def start(self, args, **env):
        out = open(os.path.join(self.dir, "out-%d.log" % len(self.procs)), "wb")
        err = open(os.path.join(self.dir, "err-%d.log" % len(self.procs)), "wb")
        p = subprocess.Popen([os.path.join(BIN, args[0])] + args[1:], cwd=self.dir, env=self.env(**env),
                             stdout=out, stderr=err)
        p.out_path, p.err_path = out.name, err.name
        out.close()
        err.close()
        self.procs.append(p)
        return p

    @staticmethod
    def output(p):
        with open(p.out_path, "rb") as f:
            out = f.read()
        with open(p.err_path, "rb") as f:
            return out, f.read()

    def rows(self):
        try:
            with open(os.path.join(self.guard_root, "interfaces.json")) as f:
                return json.load(f)
        except FileNotFoundError:
            return []

    def wait_port(self, port, proc):
        def ready():
            if proc.poll() is not None:
                self.fail("engine exited early (%s): %r" % (proc.returncode, self.output(proc)))
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                return True
            except OSError:
                return False
        self.assertTrue(wait_until(ready), "port %d never opened" % port)

    def api(self, port, method, path, body=None, secret=SECRET, raw=False):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        try:
            headers = {"Authorization": "Bearer " + secret} if secret is not None else {}
            if body is not None:
                headers["Content-Type"] = "application/json; charset=utf-8"
            conn.request(method, path, body=json.dumps(body) if body is not None else None, headers=headers)
            r = conn.getresponse()
            data = r.read()
            if raw:
                return r.status, data
            return r.status, (json.loads(data) if data else None)
        finally:
            conn.close()

    def stop(self, p, sig=signal.SIGTERM):
        p.send_signal(sig)
        return p.wait(5)

    # -----------------------------------------------------------------------------------------

    def test_singbox_check_accepts_good_and_names_each_broken_reference(self):
        good = singbox_config(19090, 0)
        path = self.write("sing-box.json", good)
        r = self.run_tool(["sing-box", "check", "-D", self.dir, "-c", path])
        self.assertEqual((r.returncode, r.stderr), (0, b""))

        def broken(mutate):
            cfg = copy.deepcopy(good)
            mutate(cfg)
            return cfg

        cases = [
            ("route.final", lambda c: c["route"].update(final="missing-final"), "missing-final"),
            ("rule outbound", lambda c: c["route"]["rules"].append({"domain": ["a.b"], "outbound": "ghost-out"}),
             "ghost-out"),
            ("rule_set ref", lambda c: c["route"]["rules"].append({"rule_set": "geosite-ads", "outbound": "block"}),
             "geosite-ads"),
            ("selector member", lambda c: c["outbounds"][0]["outbounds"].append("fr-paris"), "fr-paris"),
            ("selector default", lambda c: c["outbounds"][0].update(default="direct"), "direct"),
            ("dns rule server", lambda c: c["dns"]["rules"].append({"domain": ["x.y"], "server": "block-dns"}),
             "block-dns"),
            ("dns final", lambda c: c["dns"].update(final="gone-dns"), "gone-dns"),
            ("detour", lambda c: c["outbounds"][2].update(detour="nowhere"), "nowhere"),
            ("dns detour", lambda c: c["dns"]["servers"][0].update(detour="no-such-out"), "no-such-out"),
            ("duplicate tag", lambda c: c["outbounds"].append({"type": "direct", "tag": "direct"}), "direct"),
            ("nested logical rule_set", lambda c: c["route"]["rules"].append(
                {"type": "logical", "mode": "and", "rules": [{"rule_set": "nested-set"}, {"port": 1}],
                 "action": "reject"}), "nested-set"),
        ]
        # The cases run side by side: each is a separate engine process on its own file.
        running = []
        for i, (name, mutate, needle) in enumerate(cases):
            path = self.write("broken-%d.json" % i, broken(mutate))
            running.append((name, needle, subprocess.Popen(
                [os.path.join(BIN, "sing-box"), "check", "-D", self.dir, "-c", path], cwd=self.dir, env=self.env(),
                stdout=subprocess.PIPE, stderr=subprocess.PIPE)))
        for name, needle, proc in running:
            _, err = proc.communicate(timeout=20)
            with self.subTest(name):
                self.assertNotEqual(proc.returncode, 0)
                err = err.decode()
                self.assertEqual(err.count("\n"), 1, err)
                self.assertIn(needle, err)

        with self.subTest("special outbound needs the deprecation switch"):
            # option/outbound.go (1.12): only the `dns` type is reported; `block` is still accepted.
            path = self.write("sing-box.json", broken(lambda c: c["outbounds"].append({"type": "dns", "tag": "dns-out"})))
            env = self.env()
            del env["ENABLE_DEPRECATED_SPECIAL_OUTBOUNDS"]
            r = self.run_tool(["sing-box", "check", "-c", path], env=env)
            self.assertNotEqual(r.returncode, 0)
            self.assertIn(b"deprecated", r.stderr)
        with self.subTest("malformed JSON"):
            path = self.write("sing-box.json", '{"outbounds": [')
            r = self.run_tool(["sing-box", "check", "-c", path])
            self.assertNotEqual(r.returncode, 0)
            self.assertIn(b"decode config", r.stderr)

    def write_xray_data(self):
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        from test_xray_strict import geosite_dat
        with open(os.path.join(self.dat, "geosite.dat"), "wb") as f:
            f.write(geosite_dat({"CATEGORY-ADS-ALL": [("domain", "ads.example")]}))

    def test_xray_test_mode_and_missing_geodata(self):
        self.write_xray_data()
        good = xray_config(free_port())
        path = self.write("xray.json", good)
        r = self.run_tool(["xray", "run", "-test", "-c", path])
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertIn(b"Configuration OK.", r.stdout)

        bad = copy.deepcopy(good)
        bad["routing"]["rules"][0]["outboundTag"] = "xhttp-de-out"
        r = self.run_tool(["xray", "run", "-test", "-c", self.write("bad.json", bad)])
        self.assertEqual(r.returncode, 23)
        self.assertIn(b"xhttp-de-out", r.stdout)

        os.remove(os.path.join(self.dat, "geosite.dat"))
        r = self.run_tool(["xray", "run", "-c", path])
        self.assertEqual(r.returncode, 23)
        self.assertIn(b"Failed to start", r.stdout)
        self.assertIn(os.path.join(self.dat, "geosite.dat").encode(), r.stdout)

    def test_singbox_run_api_health_proxy_and_tunnel_row(self):
        self.probe = ProbeServer(self.dir)
        api_port, health_port = free_port(), free_port()
        path = self.write("sing-box.json", singbox_config(api_port, health_port))
        p = self.start(["sing-box", "run", "-D", self.dir, "-c", path])
        self.wait_port(api_port, p)
        self.wait_port(health_port, p)

        rows = self.rows()
        self.assertEqual(len(rows), 1)
        self.assertEqual((rows[0]["alias"], rows[0]["type"], rows[0]["up"]), ("Kiv B2B", 131, True))
        self.assertIsInstance(rows[0]["luid"], int)

        # Clash API: the secret is required.
        self.assertEqual(self.api(api_port, "GET", "/connections", secret=None)[0], 401)
        self.assertEqual(self.api(api_port, "GET", "/connections", secret="wrong")[0], 401)
        status, first = self.api(api_port, "GET", "/connections")
        self.assertEqual(status, 200)
        time.sleep(0.35)
        _, second = self.api(api_port, "GET", "/connections")
        self.assertGreater(second["uploadTotal"], first["uploadTotal"])
        self.assertGreater(second["downloadTotal"], first["downloadTotal"])

        self.assertEqual(self.api(api_port, "PUT", "/proxies/select", {"name": "de-frankfurt"}), (204, None))
        self.assertEqual(self.api(api_port, "GET", "/proxies/select")[1]["now"], "de-frankfurt")
        self.assertEqual(self.api(api_port, "PUT", "/proxies/select", {"name": "fr-paris"})[0], 404)
        self.assertEqual(self.api(api_port, "PUT", "/proxies/nope", {"name": "direct"})[0], 404)
        status, delay = self.api(api_port, "GET", "/proxies/nl-amsterdam/delay?timeout=3000&url=http%3A%2F%2F"
                                 + PROBE_HOST + "%2Fgenerate_204")
        self.assertEqual(status, 200)
        self.assertIsInstance(delay["delay"], int)

        # Health inbound: the probe host on 443 goes through; everything else is cut.
        self.assertEqual(probe_through(health_port, PROBE_HOST, 443, self.probe.ca)[1], 204)
        self.assertIsNone(probe_through(health_port, "example.com", 443, self.probe.ca)[1])
        self.assertIsNone(probe_through(health_port, PROBE_HOST, 8443, self.probe.ca)[1])
        self.assertIn("407", probe_through(health_port, PROBE_HOST, 443, self.probe.ca, password="wrong")[0])
        self.assertEqual(self.probe.hits, 1)

        # A second engine on the same API port fails to start and leaves no tunnel row behind.
        r = self.run_tool(["sing-box", "run", "-D", self.dir, "-c", path])
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"address already in use", r.stderr)
        self.assertEqual(len(self.rows()), 1)

        self.assertEqual(self.stop(p), 0)
        self.assertEqual(self.rows(), [])
        _, err = self.output(p)
        text = err.decode("utf-8")  # all output is valid UTF-8
        self.assertRegex(text, r"(?m)^[+-]\d{4} \d{4}-\d\d-\d\d \d\d:\d\d:\d\d INFO sing-box started")

    def test_singbox_group_delay_counts_and_select_failure(self):
        api_port = free_port()
        path = self.write("sing-box.json", singbox_config(api_port, free_port()))
        p = self.start(["sing-box", "run", "-D", self.dir, "-c", path],
                       KIV_STANDIN_DELAYS="nl-amsterdam=5,de-frankfurt=timeout")
        self.wait_port(api_port, p)
        query = "?timeout=300&url=http%3A%2F%2F" + PROBE_HOST + "%2Fgenerate_204"
        # One group request probes every member; a member that times out is left out.
        self.assertEqual(self.api(api_port, "GET", "/group/select/delay" + query), (200, {"nl-amsterdam": 5}))
        self.assertEqual(self.api(api_port, "GET", "/group/nl-amsterdam/delay" + query)[0], 404)
        self.assertEqual(self.api(api_port, "GET", "/group/nope/delay" + query)[0], 404)
        self.assertEqual(self.api(api_port, "GET", "/group/select/delay?timeout=3s")[0], 400)
        self.assertEqual(self.api(api_port, "GET", "/proxies/nl-amsterdam/delay" + query), (200, {"delay": 5}))
        self.assertEqual(self.api(api_port, "GET", "/kiv-standin/stats")[1],
                         {"delay_requests": 2, "delay_probes": 3, "select_requests": 0})
        self.assertEqual(self.api(api_port, "GET", "/kiv-standin/stats", secret=None)[0], 401)
        # A switch that fails keeps the member and says why.
        self.write("standin-hooks.json", {"KIV_STANDIN_SELECT_FAIL": "write: broken pipe"})
        time.sleep(0.05)
        self.assertEqual(self.api(api_port, "PUT", "/proxies/select", {"name": "de-frankfurt"}),
                         (503, {"message": "write: broken pipe"}))
        self.assertEqual(self.api(api_port, "GET", "/proxies/select")[1]["now"], "nl-amsterdam")
        self.assertEqual(self.api(api_port, "GET", "/kiv-standin/stats")[1]["select_requests"], 1)
        self.assertEqual(self.stop(p), 0)

    def test_xray_run_health_proxy_and_tunnel_row(self):
        self.probe = ProbeServer(self.dir)
        health_port = free_port()
        self.write_xray_data()
        path = self.write("xray.json", xray_config(health_port))
        p = self.start(["xray", "run", "-c", path])
        self.wait_port(health_port, p)
        self.assertEqual([(r["alias"], r["type"], r["up"]) for r in self.rows()], [("Kiv B2B XHTTP", 131, True)])
        self.assertEqual(probe_through(health_port, PROBE_HOST, 443, self.probe.ca)[1], 204)
        self.assertIsNone(probe_through(health_port, "example.com", 443, self.probe.ca)[1])
        self.assertEqual(self.stop(p, signal.SIGINT), 0)
        self.assertEqual(self.rows(), [])
        out, _ = self.output(p)
        self.assertRegex(out.decode(), r"(?m)^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} \[Warning\] core: Xray .* started$")

    def test_hooks_fault_a_running_engine(self):
        api_port = free_port()
        cfg = singbox_config(api_port, free_port())
        path = self.write("sing-box.json", cfg)

        # Output faults, a hooks file that stalls download and refuses the API, then a crash.
        p = self.start(["sing-box", "run", "-c", path], KIV_STANDIN_INVALID_UTF8="1",
                       KIV_STANDIN_EMIT_LINES="FATAL[0000] engine exploded\nsecond line")
        self.wait_port(api_port, p)
        self.write("standin-hooks.json", {"KIV_STANDIN_STALL": "download"})
        time.sleep(0.25)
        _, a = self.api(api_port, "GET", "/connections")
        time.sleep(0.3)
        _, b = self.api(api_port, "GET", "/connections")
        self.assertGreater(b["uploadTotal"], a["uploadTotal"])
        self.assertEqual(b["downloadTotal"], a["downloadTotal"])
        self.write("standin-hooks.json", {"KIV_STANDIN_API": "refuse"})
        with self.assertRaises((http.client.HTTPException, OSError)):
            self.api(api_port, "GET", "/connections")
        self.write("standin-hooks.json", {"KIV_STANDIN_API": "500"})
        self.assertEqual(self.api(api_port, "GET", "/connections", raw=True)[0], 500)
        self.write("standin-hooks.json", {"KIV_STANDIN_API": "garbage"})
        status, body = self.api(api_port, "GET", "/connections", raw=True)
        self.assertEqual(status, 200)
        self.assertRaises(ValueError, lambda: json.loads(body.decode("utf-8")))
        with open(os.path.join(self.dir, "standin-emit.log"), "w") as f:
            f.write("ERROR late line\n")
        wait_until(lambda: b"late line" in self.output(p)[1])
        self.write("standin-hooks.json", {"KIV_STANDIN_CRASH_AFTER_MS": "0", "KIV_STANDIN_CRASH_CODE": "3"})
        self.assertEqual(p.wait(5), 3)
        self.assertEqual(self.rows(), [])
        _, err = self.output(p)
        self.assertIn(b"\xff\xfe", err)
        for line in (b"FATAL[0000] engine exploded", b"second line", b"ERROR late line"):
            self.assertIn(line + b"\n", err)

        # SIGTERM ignored until a forced kill; the tunnel row still goes with the process.
        os.remove(os.path.join(self.dir, "standin-hooks.json"))
        p = self.start(["sing-box", "run", "-c", path], KIV_STANDIN_IGNORE_SIGTERM="1",
                       KIV_STANDIN_SLOW_START_MS="200")
        self.wait_port(api_port, p)
        p.send_signal(signal.SIGTERM)
        time.sleep(0.3)
        self.assertIsNone(p.poll())
        self.assertEqual(len(self.rows()), 1)
        self.assertEqual(self.stop(p, signal.SIGKILL), -signal.SIGKILL)
        self.assertTrue(wait_until(lambda: self.rows() == []), self.rows())


if __name__ == "__main__":
    unittest.main(verbosity=2)
