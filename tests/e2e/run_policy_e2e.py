#!/usr/bin/env python3
"""The organisation's policy end to end: the real client with --policy, the local panel on
443/9443, the guard stand-in and the engine stand-ins. Two client runs on one profile:

  policy.json          a root-owned policy with an enrollment code, the notice accepted, the kill
                       switch on and locked and a bypass domain: the first start enrolls without
                       typing, the guard blocks, the switch is disabled with the managed text
                       (screenshot managed-settings) and setKillSwitch(false) by automation is refused
  policy_refused.json  the same file made world-writable: refused as a whole, the reason on the
                       home screen, and the client usable (the kill switch may be turned off)

Needs root for the guard's pipe and the file's ownership (exit 77 = skipped).
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_connect_e2e import (SKIP, BLOCKING, filters_in_force, install_guard, run_client,  # noqa: E402
                             start_panel, start_probe, stop)

POLICY = {
    "enrollment_code": "demo-1234",
    "privacy_notice_accepted": True,
    "kill_switch": True,
    "locked": ["kill_switch"],
    "bypass_domains": ["corp.example"],
}


def check(condition, message):
    if not condition:
        raise RuntimeError(message)


def main():
    ap = argparse.ArgumentParser()
    for name in ("--kivvpn", "--panel", "--probe", "--dev-ca", "--probe-host", "--scenarios", "--workdir"):
        ap.add_argument(name, required=True)
    ap.add_argument("--client-timeout", type=int, default=150)
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("SKIPPED: the guard stand-in's pipe and the policy's owner need root")
        return SKIP

    shutil.rmtree(args.workdir, ignore_errors=True)
    guard_root = os.path.join(args.workdir, "guard")
    policy_dir = os.path.join(args.workdir, "policy")
    os.makedirs(os.path.join(args.workdir, "profile"))
    os.makedirs(guard_root, mode=0o700)
    os.makedirs(policy_dir, mode=0o755)
    os.chmod(policy_dir, 0o755)
    policy = os.path.join(policy_dir, "policy.json")
    with open(policy, "w", encoding="utf-8") as f:
        json.dump(POLICY, f)
    os.chmod(policy, 0o644)
    guard = os.path.join(os.path.dirname(os.path.abspath(args.kivvpn)), "kiv-guard")
    tmp = tempfile.mkdtemp(prefix="kiv-e2e-policy-")
    panel = probe = None
    guard_installed = False
    env = dict(os.environ)
    try:
        panel, _ = start_panel(args, tmp)
        probe, probe_port = start_probe(args, tmp)
        install_guard(args, guard, guard_root, env, probe_port)
        guard_installed = True

        run_client(args, "policy.json", {}, args.workdir, env, ["--policy", policy])
        check(BLOCKING <= filters_in_force(guard_root), "the locked kill switch left no blocking filters")

        os.chmod(policy, 0o666)
        run_client(args, "policy_refused.json", {}, args.workdir, env, ["--policy", policy])
        check(not (BLOCKING & filters_in_force(guard_root)), "the kill switch stayed on after the lock was refused")

        for shot in ("managed-settings", "home-policy-refused"):
            path = os.path.join(args.workdir, shot + ".png")
            check(os.path.isfile(path) and os.path.getsize(path) > 0, "missing screenshot " + path)
        print("screenshots in " + args.workdir)
        return 0
    except (RuntimeError, subprocess.SubprocessError, OSError, ValueError, KeyError) as e:
        print("FAILED: %s" % e, file=sys.stderr)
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
