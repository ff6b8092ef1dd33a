#!/usr/bin/env python3
"""Settings and diagnostics end to end: the real client with the local panel on 443/9443, the
probe endpoint, the guard stand-in and the engine stand-ins. Four client runs on one profile:

  settings.json  enroll; kill switch on from the settings screen (row inert while it is applied,
                 guard reaches blocked, then forwarding once connected); three bypass-domain
                 additions within 3 s while connected; a second session; the diagnostics screen
                 with two history cards; the report copied to the clipboard and saved
  restore.json   the panel holds a newer copy: taken at start; then a local change, and the client
                 quits before its push
  dirty.json     the panel holds an even newer copy, but the local change is not pushed yet: the
                 local list stays and the client does not even ask; the empty-list notice
  refuse.json    the guard is gone: the kill switch stays off with "The protection service did not answer ..." on the home screen

The panel's request log must show exactly one settings write for the three additions. Needs root
for the guard's pipe (exit 77 = skipped).
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_connect_e2e import (SKIP, BLOCKING, FORWARDING, filters_in_force, install_guard, run_client,  # noqa: E402
                             start_panel, start_probe, stop)

TOKEN = "k7f3a9d2e41b8c60"  # the account of DEMO-1234
SETTINGS_PATH = "/api/settings/" + TOKEN


class PhaseWatch(threading.Thread):
    """Samples the guard's filter table: did the blocking set and the forwarding permits appear."""

    def __init__(self, guard_root):
        super().__init__(daemon=True)
        self.guard_root = guard_root
        self.saw_blocking = False
        self.saw_forwarding = False
        self.stop = threading.Event()

    def run(self):
        while not self.stop.is_set():
            table = filters_in_force(self.guard_root)
            self.saw_blocking |= BLOCKING <= table
            self.saw_forwarding |= FORWARDING <= table
            self.stop.wait(0.1)


class Admin:
    def __init__(self, port):
        self.base = "http://127.0.0.1:%d" % port

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"content-type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as reply:
            text = reply.read().decode()
        return json.loads(text) if text else None

    def settings_requests(self):
        log = self.call("GET", "/admin/requests?path_prefix=" + SETTINGS_PATH)
        return log if isinstance(log, list) else log.get("requests", [])


def check(condition, message):
    if not condition:
        raise RuntimeError(message)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kivvpn", required=True)
    ap.add_argument("--panel", required=True)
    ap.add_argument("--probe", required=True)
    ap.add_argument("--dev-ca", required=True)
    ap.add_argument("--probe-host", required=True)
    ap.add_argument("--scenarios", required=True)
    ap.add_argument("--workdir", required=True)
    ap.add_argument("--client-timeout", type=int, default=150)
    args = ap.parse_args()

    if os.geteuid() != 0:
        print("SKIPPED: the guard stand-in's pipe is root-only; run this test as root")
        return SKIP

    shutil.rmtree(args.workdir, ignore_errors=True)
    guard_root = os.path.join(args.workdir, "guard")
    os.makedirs(os.path.join(args.workdir, "profile"))
    os.makedirs(guard_root, mode=0o700)
    guard = os.path.join(os.path.dirname(os.path.abspath(args.kivvpn)), "kiv-guard")
    tmp = tempfile.mkdtemp(prefix="kiv-e2e-settings-")
    panel = probe = None
    guard_installed = False
    env = dict(os.environ)
    try:
        panel, ready = start_panel(args, tmp)
        admin = Admin(ready["admin_port"])
        probe, probe_port = start_probe(args, tmp)
        install_guard(args, guard, guard_root, env, probe_port)
        guard_installed = True

        # 1. Kill switch, the burst of domain changes, two sessions, diagnostics and the report.
        watch = PhaseWatch(guard_root)
        watch.start()
        try:
            run_client(args, "settings.json", {}, args.workdir, env)
        finally:
            watch.stop.set()
            watch.join()
        check(watch.saw_blocking, "the blocking filters 100-135 never appeared after the kill switch went on")
        check(watch.saw_forwarding, "the forwarding permits 2000-2007 never appeared while connected")
        writes = [r for r in admin.settings_requests() if r.get("method") == "PUT"]
        check(len(writes) == 1, "expected one settings write for three changes, saw %d" % len(writes))
        pushed = json.loads(writes[0]["body"])
        check(pushed["bypass_domains"][-3:] == ["one.example", "two.example", "three.example"],
              "pushed list ends with %s" % pushed["bypass_domains"][-3:])
        check(pushed["ai_bypass"] is True, "pushed ai_bypass %r" % pushed["ai_bypass"])
        with open(os.path.join(args.workdir, "report.txt"), encoding="utf-8") as f:
            report = f.read()
        lines = report.split("\n")
        check(lines[:2] == ["Kiv B2B Diagnostics Report", "=" * 24], "report header: %r" % lines[:2])
        check(lines[2].startswith("Time: ") and lines[2].endswith("Z"), "report time line: %r" % lines[2])
        check(lines[3:6] == ["Status: Connected", "Server: Amsterdam", "Method: vless_reality"]
              and lines[6].startswith("Network: ") and lines[7] == "Bypass: direct",
              "report state lines: %r" % lines[3:8])
        check("Connectivity Tests:" not in report, "a report without a test run has no test block")
        tail = report[report.index("\nRecent Sessions:\n") + len("\nRecent Sessions:\n"):].split("\n")
        sessions = [l for l in tail if l]
        check(len(sessions) == 2 and all(l.startswith("  ") and " vless_reality nl-amsterdam " in l for l in sessions),
              "report sessions: %r" % sessions)
        check(report.endswith("\n"), "the report ends with a line break")

        # 2. A newer copy on the panel is taken at start; a local change is left unpushed.
        admin.call("PUT", "/admin/settings/" + TOKEN,
                   {"settings": {"ai_bypass": True, "bypass_domains": ["server-a.example", "server-b.example"]},
                    "updated_at": "2099-01-01T00:00:00Z"})
        run_client(args, "restore.json", {}, args.workdir, env)
        check(len([r for r in admin.settings_requests() if r.get("method") == "PUT"]) == 1,
              "the client pushed although it quit within the push delay")

        # 3. An even newer copy, but local changes are not pushed yet: local wins, no fetch at all.
        admin.call("PUT", "/admin/settings/" + TOKEN,
                   {"settings": {"ai_bypass": False, "bypass_domains": ["server-c.example"]},
                    "updated_at": "2099-02-01T00:00:00Z"})
        before = max((r["seq"] for r in admin.settings_requests()), default=0)
        run_client(args, "dirty.json", {}, args.workdir, env)
        fetches = [r for r in admin.settings_requests() if r["seq"] > before and r.get("method") == "GET"]
        check(not fetches, "the client fetched settings while local changes were not pushed")

        # 4. Without a guard the kill switch stays off with the reason on the home screen.
        subprocess.run([guard, "--uninstall"], env=env, timeout=60, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        guard_installed = False
        run_client(args, "refuse.json", {}, args.workdir, env)

        for shot in ("settings-bypass-chips", "settings-empty", "diagnostics-connected", "diagnostics-copied",
                     "home-refused"):
            path = os.path.join(args.workdir, shot + ".png")
            check(os.path.isfile(path) and os.path.getsize(path) > 0, "missing screenshot " + path)
        print("screenshots in " + args.workdir)
        return 0
    except (RuntimeError, subprocess.SubprocessError, OSError, ValueError, KeyError) as e:
        print("FAILED: %s" % e, file=sys.stderr)
        events = os.path.join(guard_root, "events.log")
        if os.path.exists(events):
            with open(events, encoding="utf-8", errors="replace") as f:
                print("guard events:\n" + f.read()[-3000:], file=sys.stderr)
        return 1
    finally:
        if guard_installed:
            subprocess.run([guard, "--uninstall"], env=env, timeout=60, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        stop(probe)
        stop(panel)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
