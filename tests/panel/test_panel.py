"""Local panel: documents valid for the client, enrollment statuses, faults, telemetry, certificates."""

import gzip
import http.client
import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
PANEL = os.environ.get("KIV_PANEL_SCRIPT", os.path.join(ROOT, "tools", "panel", "kiv_panel.py"))
MAKE_CA = os.path.join(os.path.dirname(PANEL), "make-dev-ca")
HOST = "panel.kiv.test"

ALICE = "k7f3a9d2e41b8c60"
BORIS = "b52e0c9f7a1d4e38"
CHLOE = "d0c7e2a4f9b13856"
DANIEL = "e9a1f04c7b2d6583"
EVE = "f1e2d3c4b5a69788"
DEVICE = "0123456789abcdef0123456789abcdef"



# ---- the client's own validator (kivvpn-config validate) ------------------------------------------

KIVVPN_CONFIG = os.environ.get("KIVVPN_CONFIG")


def validate_config(doc):
    """Raises ValueError with the client's message when the client would refuse the document."""
    if not KIVVPN_CONFIG:
        raise unittest.SkipTest("KIVVPN_CONFIG (the kivvpn-config tool) is not set")
    run = subprocess.run([KIVVPN_CONFIG, "validate", "-"], input=json.dumps(doc).encode("utf-8"),
                         capture_output=True, timeout=30)
    if run.returncode != 0:
        raise ValueError(run.stderr.decode("utf-8", "replace").strip())
    if run.stdout.strip() != b"ok":
        raise AssertionError("kivvpn-config validate printed %r" % run.stdout)


def is_ip_literal(text):
    try:
        socket.inet_pton(socket.AF_INET6 if ":" in text else socket.AF_INET, text)
        return True
    except (OSError, TypeError):
        return False


# ---- running the panel ---------------------------------------------------------------------------

def ca_dir():
    d = os.environ.get("KIV_DEV_CA_DIR")
    if d:
        return d
    d = os.path.join(tempfile.gettempdir(), "kiv-panel-test-ca")
    subprocess.run([MAKE_CA, d, HOST], check=True)
    return d


class Panel:
    def __init__(self, ports=(0,)):
        self.dir = tempfile.TemporaryDirectory(prefix="kiv-panel-")
        ready = os.path.join(self.dir.name, "ready.json")
        cmd = [sys.executable, "-B", PANEL, "--host-cert", ca_dir(), "--ready-file", ready, "--quiet"]
        for p in ports:
            cmd += ["--port", str(p)]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not os.path.exists(ready):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("panel did not become ready")
            time.sleep(0.02)
        with open(ready) as f:
            info = json.load(f)
        self.ports, self.admin_port = info["ports"], info["admin_port"]
        self.ctx = ssl.create_default_context(cafile=os.path.join(ca_dir(), "ca.crt"))

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.dir.cleanup()
        return self.proc.returncode

    def connection(self, port=None, timeout=5):
        ctx = self.ctx
        port = port or self.ports[0]

        class Pinned(http.client.HTTPSConnection):
            def connect(self):
                sock = socket.create_connection(("127.0.0.1", self.port), self.timeout)
                self.sock = ctx.wrap_socket(sock, server_hostname=self.host)
        return Pinned(HOST, port, timeout=timeout, context=ctx)

    def call(self, method, path, body=None, headers=None, port=None):
        conn = self.connection(port)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, resp.read()
        finally:
            conn.close()

    def get_json(self, path, port=None):
        status, body = self.call("GET", path, port=port)
        return status, json.loads(body) if body else None

    def admin(self, method, path, obj=None):
        data = None if obj is None else json.dumps(obj).encode()
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.admin_port, path), data=data,
                                     method=method, headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=5) as r:
            return json.loads(r.read())


class PanelTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.panel = Panel(ports=(0, 0))

    @classmethod
    def tearDownClass(cls):
        cls.panel.stop()

    def setUp(self):
        self.panel.admin("POST", "/admin/reset", {})

    # ---- subscriptions ---------------------------------------------------------------------------
    def test_v1_documents_pass_the_client_rules(self):
        for token in (ALICE, BORIS, CHLOE, DANIEL):
            with self.subTest(token=token):
                status, doc = self.panel.get_json("/subs/%s/config.json" % token)
                self.assertEqual(status, 200)
                validate_config(doc)
                self.assertTrue(any(i.get("type") == "tun" for i in doc["inbounds"]))
                select = next(o for o in doc["outbounds"] if o.get("tag") == "select")
                self.assertEqual(select["type"], "selector")
                locations = [m for m in select["outbounds"] if m != "auto"]
                self.assertEqual(locations, ["nl-amsterdam", "de-frankfurt", "fi-helsinki"])
                self.assertEqual([s["id"] for s in doc["available_servers"]], locations)
                by_tag = {o["tag"]: o for o in doc["outbounds"]}
                for loc in locations:
                    out = by_tag[loc]
                    self.assertEqual(out["type"], "vless")
                    self.assertTrue(out["tls"]["reality"]["enabled"])
                    self.assertTrue(is_ip_literal(out["server"]), "guard needs a numeric endpoint")
        _, boris = self.panel.get_json("/subs/%s/config.json" % BORIS)
        self.assertNotIn("available_methods", boris)
        self.assertEqual(boris["_kiv_settings"]["settings_updated_at"], "2025-01-15T09:30:00.000000Z")
        _, daniel = self.panel.get_json("/subs/%s/config.json" % DANIEL)
        self.assertIn("_warning", daniel)

    def test_validator_refuses_broken_documents(self):
        # The check above is the client's own: broken panel documents must be caught with its message.
        _, doc = self.panel.get_json("/subs/%s/config.json" % ALICE)
        cases = [
            (lambda d: d["route"].update(final="gone"), 'route.final "gone" not found'),
            (lambda d: d["dns"].update(final="nope"), 'dns.final "nope" not found'),
            (lambda d: d["outbounds"][0]["outbounds"].append("xx"), 'select references unknown outbound "xx"'),
            (lambda d: d.update(outbounds=[o for o in d["outbounds"] if o["type"] != "vless"]),
             "no proxy outbounds found"),
            (lambda d: d.pop("dns"), "Invalid subscription config: missing dns"),
        ]
        for mutate, message in cases:
            d = json.loads(json.dumps(doc))
            mutate(d)
            with self.subTest(message=message), self.assertRaisesRegex(ValueError, message):
                validate_config(d)

    def test_v2_document_needs_device_id_and_passes_the_client_rules(self):
        status, _ = self.panel.get_json("/subs/v2/%s/config.json" % ALICE)
        self.assertEqual(status, 400)
        status, doc = self.panel.get_json("/subs/v2/%s/config.json?device_id=%s" % (ALICE, DEVICE))
        self.assertEqual(status, 200)
        validate_config(doc)
        xray = doc["engines"]["xray"]
        tags = {o["tag"] for o in xray["outbounds"]}
        self.assertEqual([s["id"] for s in doc["available_servers"]], ["nl-amsterdam", "de-frankfurt", "fi-helsinki"])
        self.assertLessEqual({"xhttp-nl-amsterdam-out", "xhttp-de-frankfurt-out", "xhttp-fi-helsinki-out"}, tags)
        for o in xray["outbounds"]:
            if o["protocol"] == "vless":
                self.assertTrue(is_ip_literal(o["settings"]["vnext"][0]["address"]))
        status, _ = self.panel.get_json("/subs/v2/%s/config.json?device_id=%s" % (CHLOE, DEVICE))
        self.assertEqual(status, 404)
        status, _ = self.panel.get_json("/subs/%s/config.json" % EVE)
        self.assertEqual(status, 403)

    # ---- enrollment -------------------------------------------------------------------------------
    def test_enrollment_statuses(self):
        self.panel.admin("POST", "/admin/account", {"token": "slashy01", "name": "Odd Code",
                                                     "v1": "singbox-v1.json", "code": "AB/CD?EF"})
        cases = [
            ("DEMO-1234", 200, "Alice Novak"),
            ("A1B2C3D4", 200, "Alice Novak"),
            ("AB%2FCD%3FEF", 200, "Odd Code"),
            ("DEMO-DISABLED", 403, "Account is disabled"),
            ("DEMO-EXPIRED", 410, "Activation code expired"),
            ("NO-SUCH-CODE", 404, "Invalid activation code"),
            ("AB/CD", 404, "Invalid activation code"),
        ]
        for code, status, text in cases:
            with self.subTest(code=code):
                got, reply = self.panel.get_json("/activate/" + code)
                self.assertEqual(got, status)
                self.assertIsInstance(reply, dict)
                if status == 200:
                    self.assertEqual(reply["name"], text)
                    url = urllib.parse.urlsplit(reply["subscription_url"])
                    self.assertEqual((url.scheme, url.hostname, url.port),
                                     ("https", HOST, self.panel.ports[0]))
                    got, doc = self.panel.get_json(url.path)
                    self.assertEqual(got, 200)
                    validate_config(doc)
                else:
                    self.assertEqual(reply["message"], text)

    # ---- settings and diagnostics -----------------------------------------------------------------
    def test_settings_round_trip_and_stamps(self):
        path = "/api/settings/" + ALICE
        self.assertEqual(self.panel.get_json(path)[0], 404)
        body = json.dumps({"ai_bypass": False, "bypass_domains": ["corp.example"]}).encode()
        hdr = {"content-type": "application/json"}
        s1, r1 = self.panel.call("PUT", path, body, hdr)
        s2, r2 = self.panel.call("PUT", path, body, hdr)
        self.assertEqual((s1, s2), (200, 200))
        t1, t2 = json.loads(r1)["updated_at"], json.loads(r2)["updated_at"]
        self.assertLess(t1, t2)
        status, got = self.panel.get_json(path)
        self.assertEqual(got, {"settings": {"bypass_domains": ["corp.example"], "ai_bypass": False},
                               "updated_at": t2})
        _, doc = self.panel.get_json("/subs/%s/config.json" % ALICE)
        self.assertEqual(doc["_kiv_settings"]["settings_updated_at"], t2)
        self.assertFalse(doc["_kiv_settings"]["ai_bypass"])
        for bad in (b"[]", b'{"ai_bypass": "yes", "bypass_domains": []}', b"\xff"):
            self.assertEqual(self.panel.call("PUT", path, bad, hdr)[0], 400, bad)
        self.assertEqual(self.panel.get_json("/api/settings/unknown")[0], 404)

    def test_diagnostics_are_stored_for_known_tokens(self):
        rec = {"user_token": BORIS, "connect_time_ms": 812, "session_duration_s": 60}
        status, _ = self.panel.call("POST", "/api/diagnostics", json.dumps(rec).encode(),
                                    {"content-type": "application/json"})
        self.assertEqual(status, 204)
        stored = self.panel.admin("GET", "/admin/diagnostics")
        self.assertEqual([d["record"] for d in stored], [rec])
        status, _ = self.panel.call("POST", "/api/diagnostics", b'{"user_token": "nobody"}')
        self.assertEqual(status, 403)

    # ---- telemetry --------------------------------------------------------------------------------
    def test_telemetry_gzip_events_and_heartbeat(self):
        lines = [{"event": "connect_requested", "level": "info"}, {"event": "client_event", "fields": {}}]
        body = gzip.compress("".join(json.dumps(e) + "\n" for e in lines).encode())
        auth = {"authorization": "Bearer " + ALICE, "content-type": "application/x-ndjson",
                "content-encoding": "gzip", "X-KivVPN-Platform": "windows"}
        self.assertEqual(self.panel.call("POST", "/api/telemetry/events", body, auth)[0], 200)
        hb = {"authorization": "Bearer " + ALICE, "content-type": "application/json"}
        self.assertEqual(self.panel.call("POST", "/api/telemetry/heartbeat",
                                         b'{"queue_depth": 3, "network_type": "ethernet"}', hb)[0], 204)
        t = self.panel.admin("GET", "/admin/telemetry")
        self.assertEqual(t["events"], lines)
        self.assertEqual(t["uploads"][0]["platform"], "windows")
        self.assertEqual(t["heartbeats"][0]["body"], {"queue_depth": 3, "network_type": "ethernet"})
        logged = self.panel.admin("GET", "/admin/requests?path_prefix=/api/telemetry/events")
        self.assertEqual(logged[0]["body"].splitlines()[0], json.dumps(lines[0]))
        bad_auth = dict(auth, authorization="Bearer wrong")
        self.assertEqual(self.panel.call("POST", "/api/telemetry/events", body, bad_auth)[0], 401)
        self.assertEqual(self.panel.call("POST", "/api/telemetry/events", b"not gzip", auth)[0], 400)

    # ---- faults -----------------------------------------------------------------------------------
    def test_each_fault_kind(self):
        subs = "/subs/%s/config.json" % ALICE

        def expect_error(exc):
            def check():
                with self.assertRaises(exc):
                    self.panel.call("GET", subs)
            return check

        def expect_status(code):
            return lambda: self.assertEqual(self.panel.call("GET", subs)[0], code)

        def expect_bad_utf8():
            status, body = self.panel.call("GET", subs)
            self.assertEqual(status, 200)
            self.assertRaises(UnicodeDecodeError, body.decode, "utf-8")

        def expect_non_object():
            status, body = self.panel.call("GET", subs)
            self.assertEqual(status, 200)
            self.assertNotIsInstance(json.loads(body), dict)

        def expect_nested():
            status, body = self.panel.call("GET", subs)
            self.assertEqual(status, 200)
            self.assertEqual(json.loads(body)["_nested"], [[[[[]]]]])

        def expect_large():
            status, body = self.panel.call("GET", subs)
            self.assertEqual((status, body), (200, b" " * 1000))

        def expect_delay():
            start = time.monotonic()
            self.assertEqual(self.panel.call("GET", subs)[0], 200)
            self.assertGreaterEqual(time.monotonic() - start, 0.3)

        cases = [
            ({"kind": "delay", "value": 0.3}, expect_delay),
            ({"kind": "status", "value": 503}, expect_status(503)),
            ({"kind": "reset"}, expect_error(ConnectionResetError)),
            ({"kind": "wrong_cert"}, expect_error(ssl.SSLCertVerificationError)),
            ({"kind": "close_after_headers"}, expect_error(http.client.IncompleteRead)),
            ({"kind": "invalid_utf8"}, expect_bad_utf8),
            ({"kind": "not_object"}, expect_non_object),
            ({"kind": "nested_json", "value": 5}, expect_nested),
            ({"kind": "large_body", "value": 1000}, expect_large),
        ]
        for fault, check in cases:
            with self.subTest(kind=fault["kind"]):
                self.panel.admin("POST", "/admin/fault", dict(fault, path_prefix="/subs/", count=1))
                check()
                # count=1: the next request is served normally again
                self.assertEqual(self.panel.call("GET", subs)[0], 200)

    def test_faults_are_scoped_by_prefix_and_port_and_cleared(self):
        subs = "/subs/%s/config.json" % ALICE
        self.panel.admin("POST", "/admin/fault", {"kind": "status", "value": 502, "path_prefix": "/subs/",
                                                  "port": self.panel.ports[0]})
        self.assertEqual(self.panel.call("GET", subs)[0], 502)
        self.assertEqual(self.panel.call("GET", subs)[0], 502)
        self.assertEqual(self.panel.call("GET", subs, port=self.panel.ports[1])[0], 200)
        self.assertEqual(self.panel.call("GET", "/activate/DEMO-1234")[0], 200)
        self.panel.admin("POST", "/admin/fault/clear", {})
        self.assertEqual(self.panel.call("GET", subs)[0], 200)

    def test_connectivity_probe_and_its_fault_switch(self):
        self.assertEqual(self.panel.call("GET", "/generate_204"), (204, b""))
        self.assertEqual(self.panel.call("HEAD", "/generate_204")[0], 204)
        self.assertEqual(self.panel.call("POST", "/generate_204")[0], 405)
        self.assertEqual(self.panel.admin("POST", "/admin/probe", {"fail": True}), {"fail": True})
        self.assertEqual(self.panel.call("GET", "/generate_204")[0], 500)
        self.assertEqual(self.panel.call("GET", "/generate_204", port=self.panel.ports[1])[0], 500)
        self.assertEqual(self.panel.admin("GET", "/admin/probe"), {"fail": True})
        with self.assertRaises(urllib.error.HTTPError) as bad:
            self.panel.admin("POST", "/admin/probe", {"fail": "yes"})
        self.assertEqual(bad.exception.code, 400)
        self.assertEqual(self.panel.admin("POST", "/admin/probe", {"fail": False}), {"fail": False})
        self.assertEqual(self.panel.call("GET", "/generate_204")[0], 204)
        # A reset turns the switch off again.
        self.panel.admin("POST", "/admin/probe", {"fail": True})
        self.panel.admin("POST", "/admin/reset", {})
        self.assertEqual(self.panel.call("GET", "/generate_204")[0], 204)

    def test_request_log_records_sni_port_and_path(self):
        self.panel.call("GET", "/activate/DEMO-1234", port=self.panel.ports[1])
        log = self.panel.admin("GET", "/admin/requests")
        self.assertEqual([(r["method"], r["path"], r["port"], r["sni"]) for r in log],
                         [("GET", "/activate/DEMO-1234", self.panel.ports[1], HOST)])


class LifecycleTest(unittest.TestCase):
    def test_sigterm_ends_cleanly(self):
        panel = Panel()
        self.assertEqual(panel.get_json("/activate/DEMO-1234")[0], 200)
        start = time.monotonic()
        self.assertEqual(panel.stop(), 0)
        self.assertLess(time.monotonic() - start, 5)

    def test_make_dev_ca_is_idempotent_and_chains(self):
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, "ca")
            subprocess.run([MAKE_CA, out, "panel.example.test", "probe.example.test"], check=True)
            stamps = {f: os.stat(os.path.join(out, f)).st_mtime_ns for f in os.listdir(out)}
            subprocess.run([MAKE_CA, out, "panel.example.test", "probe.example.test"], check=True)
            self.assertEqual(stamps, {f: os.stat(os.path.join(out, f)).st_mtime_ns for f in os.listdir(out)})

            def verify(ca, cert):
                return subprocess.run(["openssl", "verify", "-CAfile", os.path.join(out, ca),
                                       os.path.join(out, cert)], capture_output=True).returncode

            self.assertEqual(verify("ca.crt", "panel.crt"), 0)
            self.assertEqual(verify("ca.crt", "probe.crt"), 0)
            self.assertNotEqual(verify("ca.crt", "rogue.crt"), 0)
            self.assertEqual(verify("rogue-ca.crt", "rogue.crt"), 0)
            san = subprocess.run(["openssl", "x509", "-in", os.path.join(out, "probe.crt"), "-noout",
                                  "-ext", "subjectAltName"], capture_output=True, text=True).stdout
            self.assertIn("DNS:probe.example.test", san)
            self.assertIn("IP Address:127.0.0.1", san)
            self.assertEqual(os.stat(os.path.join(out, "panel.key")).st_mode & 0o077, 0)


if __name__ == "__main__":
    unittest.main()
