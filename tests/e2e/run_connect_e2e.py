#!/usr/bin/env python3
"""Connect and disconnect end to end: the real client with the local panel on 443/9443, the
probe endpoint, the guard stand-in and the engine stand-ins. Three client runs on one profile:

  connect.json  enroll, accept, connect, disconnect; then kill switch on, connect, disconnect
  blocked.json  kill switch on with the tunnel down: connected but "Internet blocked"
  error.json    the engine refuses its configuration: the red error line
  unsupported.json  the engine binary is of an unsupported version: the red error line names both

While the first run is connected with the kill switch on, the guard's filter table must hold the
forwarding permits 2000-2007; after it, they must be gone while the blocking filters 100-135
remain. Screenshots land in the work folder. Needs root for the guard's pipe (exit 77 = skipped).
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kivtest  # noqa: E402
from kivtest import BLOCKING, FORWARDING, check  # noqa: E402

SHOTS = ("idle", "connecting", "connected", "connected-kill-switch", "internet-blocked", "error",
         "unsupported-engine")


def body(w):
    with kivtest.FilterWatch(w.guard_root) as watch:
        w.run_client("connect.json")
    check(watch.saw_forwarding, "the forwarding permits 2000-2007 never appeared while connected")
    left = w.filters()
    check(not left & FORWARDING, "forwarding permits left after the disconnect: %s" % sorted(left & FORWARDING))
    check(BLOCKING <= left, "blocking filters missing after the disconnect: %s" % sorted(BLOCKING - left))

    w.run_client("blocked.json", {"KIV_STANDIN_TUNNEL_DOWN": "1"})
    w.run_client("error.json", {"KIV_STANDIN_CHECK_FAIL": "outbound[0]: refused by the test"})
    # An engine binary of a version the client does not write for is refused before any start.
    w.run_client("unsupported.json", {"KIV_STANDIN_SINGBOX_VERSION": "1.11.4"})

    missing = kivtest.shot_missing(w.workdir, SHOTS)
    check(missing is None, "missing screenshot %s" % missing)
    print("screenshots in " + w.workdir)


def main():
    args = kivtest.parse_args(client_timeout=120)
    if not kivtest.is_root():
        return kivtest.skip("the guard stand-in's pipe is root-only; run this test as root")
    return kivtest.run(args, "connect", body)


if __name__ == "__main__":
    sys.exit(main())
