#!/usr/bin/env python3
"""The keyboard alone, end to end: the real client with the local panel, the guard stand-in and
the engine stand-ins enrolls, accepts the privacy notice, connects, and walks home -> locations
(choosing a server: a live switch) -> settings (switching the method to XHTTP: xray takes over) ->
diagnostics and back, then disconnects, with Tab, Backtab, Down, Return, Space and Escape only,
running the layout check on every screen at 420 px and 1000 px.

Everything runs inside a network namespace of this test's own (root, unshare and ip; exit 77 =
skipped otherwise), so the fixed ports (443, 9443, the Clash API's) never collide with other tests.
Every Tab on the enrollment and privacy screens checks the focus mark (focus_mark). Screenshots
kb-*.png and focus-*.png are left in the work folder.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kivtest  # noqa: E402
from kivtest import check  # noqa: E402

SHOTS = ("kb-activation-420", "kb-privacy-420", "kb-locations-420", "kb-home-420", "kb-settings-420",
         "kb-diagnostics-420", "focus-activation", "focus-privacy")


def body(w):
    w.run_client("keyboard.json")
    missing = kivtest.shot_missing(w.workdir, SHOTS)
    check(missing is None, "missing screenshot %s" % missing)
    print("keyboard walk passed; screenshots in " + w.workdir)


def main():
    args = kivtest.parse_args(client_timeout=240)
    outside = kivtest.in_network_namespace(args, __file__)
    if outside is not None:
        return outside
    return kivtest.run(args, "keyboard", body)


if __name__ == "__main__":
    sys.exit(main())
