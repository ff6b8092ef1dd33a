"""`kivvpn-config fetch` against the local panel: HTTPS works with the built-in CA (no --ca); hostile
replies (deeply nested JSON, bodies over the size cap) end in exit status 1 with the format message,
are not retried and leave nothing in the cache; the tool's peak memory stays bounded. Elapsed time
and peak memory are printed as figures.

Environment: KIVVPN_CONFIG (the tool), KIV_PANEL_SCRIPT, KIV_DEV_CA_DIR.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

TOOL = os.environ["KIVVPN_CONFIG"]
PANEL = os.environ["KIV_PANEL_SCRIPT"]
DEV_CA = os.environ["KIV_DEV_CA_DIR"]
ALICE = "k7f3a9d2e41b8c60"
CAP = 32 * 1024 * 1024
CHILD_LIMIT = 60  # seconds before a run counts as hung
# Sanitizer builds carry shadow memory and keep freed blocks in quarantine; there the bound applies
# to the growth over a plain fetch, with the quarantine off so freed buffers do not count.
SANITIZED = os.environ.get("KIV_SANITIZED") == "ON"


class Panel:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="kiv-fetch-limits-")
        ready = os.path.join(self.dir, "ready.json")
        self.proc = subprocess.Popen([sys.executable, PANEL, "--host-cert", DEV_CA, "--port", "0",
                                      "--ready-file", ready, "--quiet"])
        deadline = time.time() + 20
        while not os.path.exists(ready):
            if self.proc.poll() is not None or time.time() > deadline:
                self.stop()
                raise RuntimeError("local panel did not start")
            time.sleep(0.05)
        with open(ready, encoding="utf-8") as f:
            info = json.load(f)
        self.port = info["ports"][0]
        self.admin = "http://127.0.0.1:%d" % info["admin_port"]

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode("utf-8")
        req = urllib.request.Request(self.admin + path, data=data, method=method,
                                     headers={"content-type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read() or b"null")

    def url(self, token=ALICE):
        return "https://127.0.0.1:%d/subs/%s/config.json" % (self.port, token)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def run_tool(args):
    """Runs the tool; returns (exit status or None when killed, stdout, stderr, seconds, peak RSS bytes)."""
    start = time.monotonic()
    env = dict(os.environ)
    if SANITIZED:
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0"
    proc = subprocess.Popen([TOOL] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    out, err = [], []
    readers = [threading.Thread(target=lambda s=s, b=b: b.append(s.read())) for s, b in
               ((proc.stdout, out), (proc.stderr, err))]
    for r in readers:
        r.start()
    killer = threading.Timer(CHILD_LIMIT, proc.kill)
    killer.start()
    _, status, usage = os.wait4(proc.pid, 0)
    killer.cancel()
    elapsed = time.monotonic() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    for r in readers:
        r.join()
    proc.stdout.close()
    proc.stderr.close()
    code = proc.returncode if os.WIFEXITED(status) else None
    return code, out[0].decode("utf-8", "replace"), err[0].decode("utf-8", "replace"), elapsed, usage.ru_maxrss * 1024


class FetchLimits(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.panel = Panel()

    @classmethod
    def tearDownClass(cls):
        cls.panel.stop()

    def setUp(self):
        self.panel.call("POST", "/admin/reset", {})
        self.profile = tempfile.mkdtemp(prefix="kiv-fetch-profile-")
        self.addCleanup(shutil.rmtree, self.profile, True)

    def fetch(self, *extra):
        return run_tool(["fetch", self.panel.url(), "--profile", self.profile] + list(extra))

    def fetch_with_ca(self):
        return self.fetch("--ca", os.path.join(DEV_CA, "ca.crt"))

    def assert_refused_once(self, result, message, label):
        code, out, err, elapsed, peak = result
        print("%s: exit %s in %.2f s, peak memory %.1f MiB" % (label, code, elapsed, peak / 2**20))
        self.assertEqual(code, 1, "exit status (None: killed or crashed); stderr: " + err[-500:])
        # Log lines may come first; the error text is the last line of the tool's own. Qt's
        # category warnings ("qt.…") can follow it while an aborted transfer is torn down at exit.
        own = [line for line in err.splitlines() if not line.startswith("qt.")]
        self.assertEqual(own[-1:], [message], "stderr: " + err[-500:])
        self.assertEqual(out, "")
        requests = self.panel.call("GET", "/admin/requests?path_prefix=/subs/")
        self.assertEqual(len(requests), 1, "a malformed reply is not retried")
        prefs = os.path.join(self.profile, "preferences.ini")
        if os.path.exists(prefs):
            with open(prefs, encoding="utf-8") as f:
                self.assertNotIn("cached_sub_config", f.read())
        return peak

    def test_deeply_nested_bodies_are_malformed_replies(self):
        for depth in (128, 100_000, 1_000_000):  # plus the top-level object
            with self.subTest(depth=depth):
                self.setUp()
                self.panel.call("POST", "/admin/fault", {"path_prefix": "/subs/", "kind": "nested_json", "value": depth})
                self.assert_refused_once(self.fetch_with_ca(),
                                         "Exception: Invalid subscription response: body is not valid JSON",
                                         "nested %d" % depth)

    def test_bodies_over_the_cap_are_refused_while_they_download(self):
        code, _, err, _, baseline = self.fetch_with_ca()
        self.assertEqual(code, 0, err)
        print("plain fetch: peak memory %.1f MiB" % (baseline / 2**20))
        cases = (("announced 64 MiB", 2 * CAP), ("endless, no length", 0))
        for label, size in cases:
            with self.subTest(label):
                self.setUp()
                self.panel.call("POST", "/admin/fault", {"path_prefix": "/subs/", "kind": "large_body", "value": size})
                peak = self.assert_refused_once(
                    self.fetch_with_ca(),
                    "FormatException: Invalid subscription response: body larger than 32 MiB", label)
                print("%s: %.1f MiB over the plain fetch" % (label, (peak - baseline) / 2**20))
                self.assertLess(peak - baseline, 3 * CAP, "memory the refused body cost the tool")
                if not SANITIZED:
                    self.assertLess(peak, 3 * CAP, "peak memory of the tool")

    def test_https_without_ca_trusts_the_built_in_ca(self):
        code, out, err, _, _ = self.fetch()
        self.assertEqual(code, 0, err)
        self.assertIn('"outbounds"', out)

    def test_a_document_at_the_depth_limit_is_accepted(self):
        self.panel.call("POST", "/admin/fault", {"path_prefix": "/subs/", "kind": "nested_json", "value": 127})
        code, out, err, _, _ = self.fetch_with_ca()
        self.assertEqual(code, 0, err)
        self.assertEqual(json.loads(out)["_nested"], json.loads("[" * 127 + "]" * 127))


if __name__ == "__main__":
    unittest.main(verbosity=2)
