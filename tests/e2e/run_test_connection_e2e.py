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
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kivtest  # noqa: E402
from kivtest import check  # noqa: E402

SERVER_ADDRESS = "203.0.113.10"  # nl-amsterdam in the panel's subscription fixture


def body(w):
    w.run_client("test_connection.json")

    with open(os.path.join(w.workdir, "report.txt"), encoding="utf-8") as f:
        report = f.read()
    check("\nConnectivity Tests:\n" in report, "the report has no test block:\n" + report)
    block = report[report.index("\nConnectivity Tests:\n") + len("\nConnectivity Tests:\n"):].split("\n")
    check(re.fullmatch(r"  vless: OK \d+ms", block[0]) is not None, "vless line: %r" % block[0])
    check(block[1].startswith("  vkturn: FAIL ") and len(block[1]) > len("  vkturn: FAIL "),
          "vkturn line without a reason: %r" % block[1])
    shot = os.path.join(w.workdir, "diagnostics-tested.png")
    check(os.path.isfile(shot) and os.path.getsize(shot) > 0, "missing screenshot " + shot)
    print("report block: %r / %r" % (block[0], block[1]))
    print("screenshot in " + w.workdir)


def main():
    args = kivtest.parse_args(client_timeout=120, probe=False)
    outside = kivtest.in_network_namespace(args, __file__)
    if outside is not None:
        return outside
    # The server's address sits on the namespace's loopback as a host route.
    subprocess.run(["ip", "addr", "add", SERVER_ADDRESS + "/32", "dev", "lo"], check=True, timeout=10)
    # Every address of the namespace: loopback for the panel client, the server address for the test.
    return kivtest.run(args, "testconn", body, probe=False, guard=False, panel_bind="0.0.0.0")


if __name__ == "__main__":
    sys.exit(main())
