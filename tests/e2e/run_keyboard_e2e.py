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
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_connect_e2e as base  # noqa: E402

INSIDE = "--inside-namespace"
SHOTS = ("kb-activation-420", "kb-privacy-420", "kb-locations-420", "kb-home-420", "kb-settings-420",
         "kb-diagnostics-420", "focus-activation", "focus-privacy")


def inside(args):
    # A fresh namespace starts with loopback down.
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=10)
    shutil.rmtree(args.workdir, ignore_errors=True)
    os.makedirs(os.path.join(args.workdir, "profile"))
    guard_root = os.path.join(args.workdir, "guard")
    os.makedirs(guard_root, mode=0o700)
    guard = os.path.join(os.path.dirname(os.path.abspath(args.kivvpn)), "kiv-guard")
    tmp = tempfile.mkdtemp(prefix="kiv-e2e-keyboard-")
    panel = probe = None
    guard_installed = False
    env = dict(os.environ)
    try:
        panel, _ = base.start_panel(args, tmp)
        probe, probe_port = base.start_probe(args, tmp)
        base.install_guard(args, guard, guard_root, env, probe_port)
        guard_installed = True
        base.run_client(args, "keyboard.json", {}, args.workdir, env)
        for shot in SHOTS:
            path = os.path.join(args.workdir, shot + ".png")
            if not os.path.isfile(path) or os.path.getsize(path) == 0:
                raise RuntimeError("missing screenshot " + path)
        print("keyboard walk passed; screenshots in " + args.workdir)
        return 0
    except (RuntimeError, subprocess.SubprocessError, OSError) as e:
        print("FAILED: %s" % e, file=sys.stderr)
        return 1
    finally:
        if guard_installed:
            subprocess.run([guard, "--uninstall"], env=env, timeout=60, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        base.stop(probe)
        base.stop(panel)
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    for name in ("--kivvpn", "--panel", "--probe", "--dev-ca", "--probe-host", "--scenarios", "--workdir"):
        ap.add_argument(name, required=True)
    ap.add_argument("--client-timeout", type=int, default=240)
    ap.add_argument(INSIDE, action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    args.workdir = os.path.abspath(args.workdir)
    if args.inside_namespace:
        return inside(args)
    if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("ip"):
        print("SKIPPED: needs root, unshare and ip for a network namespace of its own")
        return base.SKIP
    # The namespace ends with the last process in it; the runner inside stops what it started.
    cmd = ["unshare", "--net", "--", sys.executable, os.path.abspath(__file__), INSIDE] + sys.argv[1:]
    return subprocess.run(cmd, timeout=args.client_timeout + 60).returncode


if __name__ == "__main__":
    sys.exit(main())
