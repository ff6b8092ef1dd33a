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
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kivtest  # noqa: E402
from kivtest import BLOCKING, check  # noqa: E402

POLICY = {
    "enrollment_code": "demo-1234",
    "privacy_notice_accepted": True,
    "kill_switch": True,
    "locked": ["kill_switch"],
    "bypass_domains": ["corp.example"],
}


def body(w):
    policy_dir = os.path.join(w.workdir, "policy")
    os.makedirs(policy_dir, mode=0o755)
    os.chmod(policy_dir, 0o755)
    policy = os.path.join(policy_dir, "policy.json")
    with open(policy, "w", encoding="utf-8") as f:
        json.dump(POLICY, f)
    os.chmod(policy, 0o644)

    w.run_client("policy.json", extra_args=["--policy", policy])
    check(BLOCKING <= w.filters(), "the locked kill switch left no blocking filters")

    os.chmod(policy, 0o666)
    w.run_client("policy_refused.json", extra_args=["--policy", policy])
    check(not (BLOCKING & w.filters()), "the kill switch stayed on after the lock was refused")

    missing = kivtest.shot_missing(w.workdir, ("managed-settings", "home-policy-refused"))
    check(missing is None, "missing screenshot %s" % missing)
    print("screenshots in " + w.workdir)


def main():
    args = kivtest.parse_args(client_timeout=150)
    if not kivtest.is_root():
        return kivtest.skip("the guard stand-in's pipe and the policy's owner need root")
    return kivtest.run(args, "policy", body)


if __name__ == "__main__":
    sys.exit(main())
