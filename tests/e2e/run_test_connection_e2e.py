#!/usr/bin/env python3
"""Test Connection end to end, in a network namespace of its own: the real client enrolls against
the local panel, opens the diagnostics screen and presses "Test Connection".

The namespace has only its loopback interface, which also carries the selected server's address
(203.0.113.10, a documentation address): the VLESS test's TCP connection to port 443 reaches the
local panel there, and the VK test finds no route or name server, so it fails as it would on a
machine without Internet access. Nothing leaves the namespace. Checks the result rows and the
report's "Connectivity Tests:" block read back from the clipboard.

Needs root for the namespace (exit 77 = skipped).
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_connect_e2e import SKIP, run_client, start_panel, stop  # noqa: E402

SERVER_ADDRESS = "203.0.113.10"  # nl-amsterdam in the panel's subscription fixture
INSIDE = "--inside-namespace"


def check(condition, message):
    if not condition:
        raise RuntimeError(message)


def inside(args):
    # A fresh namespace starts with loopback down; the server's address sits on it as a host route.
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=10)
    subprocess.run(["ip", "addr", "add", SERVER_ADDRESS + "/32", "dev", "lo"], check=True, timeout=10)

    shutil.rmtree(args.workdir, ignore_errors=True)
    os.makedirs(os.path.join(args.workdir, "profile"))
    tmp = tempfile.mkdtemp(prefix="kiv-e2e-testconn-")
    panel = None
    try:
        # Every address of the namespace: loopback for the panel client, the server address for the test.
        panel, _ = start_panel(args, tmp, bind="0.0.0.0")
        env = dict(os.environ)
        run_client(args, "test_connection.json", {}, args.workdir, env)

        with open(os.path.join(args.workdir, "report.txt"), encoding="utf-8") as f:
            report = f.read()
        check("\nConnectivity Tests:\n" in report, "the report has no test block:\n" + report)
        block = report[report.index("\nConnectivity Tests:\n") + len("\nConnectivity Tests:\n"):].split("\n")
        check(re.fullmatch(r"  vless: OK \d+ms", block[0]) is not None, "vless line: %r" % block[0])
        check(block[1].startswith("  vkturn: FAIL ") and len(block[1]) > len("  vkturn: FAIL "),
              "vkturn line without a reason: %r" % block[1])
        shot = os.path.join(args.workdir, "diagnostics-tested.png")
        check(os.path.isfile(shot) and os.path.getsize(shot) > 0, "missing screenshot " + shot)
        print("report block: %r / %r" % (block[0], block[1]))
        print("screenshot in " + args.workdir)
        return 0
    except (RuntimeError, subprocess.SubprocessError, OSError, ValueError) as e:
        print("FAILED: %s" % e, file=sys.stderr)
        return 1
    finally:
        stop(panel)
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kivvpn", required=True)
    ap.add_argument("--panel", required=True)
    ap.add_argument("--dev-ca", required=True)
    ap.add_argument("--scenarios", required=True)
    ap.add_argument("--workdir", required=True)
    ap.add_argument("--client-timeout", type=int, default=120)
    ap.add_argument(INSIDE, action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.inside_namespace:
        return inside(args)

    if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("ip"):
        print("SKIPPED: needs root, unshare and ip for a network namespace of its own")
        return SKIP
    # The namespace ends with the last process in it; the runner inside stops what it started.
    cmd = ["unshare", "--net", "--", sys.executable, os.path.abspath(__file__), INSIDE] + sys.argv[1:]
    return subprocess.run(cmd, timeout=args.client_timeout + 60).returncode


if __name__ == "__main__":
    sys.exit(main())
