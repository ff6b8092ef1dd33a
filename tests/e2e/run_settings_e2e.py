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
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kivtest  # noqa: E402
from kivtest import check  # noqa: E402

TOKEN = "k7f3a9d2e41b8c60"  # the account of DEMO-1234
SETTINGS_PATH = "/api/settings/" + TOKEN


def settings_requests(w):
    return w.admin.requests(SETTINGS_PATH)


def body(w):
    # 1. Kill switch, the burst of domain changes, two sessions, diagnostics and the report.
    with kivtest.FilterWatch(w.guard_root) as watch:
        w.run_client("settings.json")
    check(watch.saw_blocking, "the blocking filters 100-135 never appeared after the kill switch went on")
    check(watch.saw_forwarding, "the forwarding permits 2000-2007 never appeared while connected")
    writes = [r for r in settings_requests(w) if r.get("method") == "PUT"]
    check(len(writes) == 1, "expected one settings write for three changes, saw %d" % len(writes))
    pushed = json.loads(writes[0]["body"])
    check(pushed["bypass_domains"][-3:] == ["one.example", "two.example", "three.example"],
          "pushed list ends with %s" % pushed["bypass_domains"][-3:])
    check(pushed["ai_bypass"] is True, "pushed ai_bypass %r" % pushed["ai_bypass"])
    with open(os.path.join(w.workdir, "report.txt"), encoding="utf-8") as f:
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
    w.admin.call("PUT", "/admin/settings/" + TOKEN,
                 {"settings": {"ai_bypass": True, "bypass_domains": ["server-a.example", "server-b.example"]},
                  "updated_at": "2099-01-01T00:00:00Z"})
    w.run_client("restore.json")
    check(len([r for r in settings_requests(w) if r.get("method") == "PUT"]) == 1,
          "the client pushed although it quit within the push delay")

    # 3. An even newer copy, but local changes are not pushed yet: local wins, no fetch at all.
    w.admin.call("PUT", "/admin/settings/" + TOKEN,
                 {"settings": {"ai_bypass": False, "bypass_domains": ["server-c.example"]},
                  "updated_at": "2099-02-01T00:00:00Z"})
    before = max((r["seq"] for r in settings_requests(w)), default=0)
    w.run_client("dirty.json")
    fetches = [r for r in settings_requests(w) if r["seq"] > before and r.get("method") == "GET"]
    check(not fetches, "the client fetched settings while local changes were not pushed")

    # 4. Without a guard the kill switch stays off with the reason on the home screen.
    w.uninstall_guard()
    w.run_client("refuse.json")

    missing = kivtest.shot_missing(w.workdir, ("settings-bypass-chips", "settings-empty", "diagnostics-connected",
                                               "diagnostics-copied", "home-refused"))
    check(missing is None, "missing screenshot %s" % missing)
    print("screenshots in " + w.workdir)


def main():
    args = kivtest.parse_args(client_timeout=150)
    if not kivtest.is_root():
        return kivtest.skip("the guard stand-in's pipe is root-only; run this test as root")
    return kivtest.run(args, "settings", body)


if __name__ == "__main__":
    sys.exit(main())
