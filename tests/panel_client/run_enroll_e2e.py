#!/usr/bin/env python3
"""Runs the real client against the local panel on 443/9443 (the client's build settings) with a
scenario that enrolls with a demo code and accepts the privacy notice; checks the screenshots."""
import argparse
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kivvpn", required=True)
    ap.add_argument("--panel", required=True)
    ap.add_argument("--dev-ca", required=True)
    ap.add_argument("--scenario", required=True)
    ap.add_argument("--workdir", required=True)
    args = ap.parse_args()

    shutil.rmtree(args.workdir, ignore_errors=True)
    os.makedirs(os.path.join(args.workdir, "profile"))
    with open(args.scenario, encoding="utf-8") as f:
        text = f.read().replace("${WORKDIR}", args.workdir)
    scenario = os.path.join(args.workdir, "scenario.json")
    with open(scenario, "w", encoding="utf-8") as f:
        f.write(text)

    ready = os.path.join(tempfile.mkdtemp(prefix="kiv-e2e-"), "ready.json")
    panel = subprocess.Popen([sys.executable, args.panel, "--host-cert", args.dev_ca, "--port", "443",
                              "--port", "9443", "--ready-file", ready, "--quiet"])
    try:
        deadline = time.time() + 15
        while not os.path.exists(ready):
            if panel.poll() is not None or time.time() > deadline:
                print("local panel did not start on 443/9443", file=sys.stderr)
                return 1
            time.sleep(0.1)

        env = dict(os.environ)
        cmd = [args.kivvpn, "--profile", os.path.join(args.workdir, "profile"), "--automation-scenario", scenario]
        # Screenshots under a virtual X server keep the Material shadows that offscreen drops.
        if shutil.which("xvfb-run") and not env.get("DISPLAY"):
            env.pop("QT_QPA_PLATFORM", None)
            # The X11 plugin's system libraries (dbus, and plugins unloaded at exit) keep allocations
            # LeakSanitizer cannot attribute; leaks of our own code are covered by the unit tests.
            env["ASAN_OPTIONS"] = "detect_leaks=0:" + env.get("ASAN_OPTIONS", "")
            cmd = ["xvfb-run", "-a", "-s", "-screen 0 1280x900x24"] + cmd
        elif not env.get("DISPLAY"):
            env["QT_QPA_PLATFORM"] = "offscreen"
        # The usual umask: files the client creates without care would come out group/other-readable.
        client = subprocess.Popen(cmd, env=env, preexec_fn=lambda: os.umask(0o022))
        try:
            rc = client.wait(timeout=90)
        except subprocess.TimeoutExpired:
            client.kill()
            client.wait()
            print("client did not finish the scenario", file=sys.stderr)
            return 1
        if rc != 0:
            print("scenario failed with status %d" % rc, file=sys.stderr)
            return 1
        # The profile holds the access token and the cached subscription: nothing in it may be
        # open to group or others (POSIX; on Windows the per-user folder restricts).
        if os.name == "posix":
            profile = os.path.join(args.workdir, "profile")
            exposed = []
            for folder, dirs, files in os.walk(profile):
                for entry in [folder] + [os.path.join(folder, f) for f in files]:
                    mode = os.lstat(entry).st_mode
                    if not stat.S_ISLNK(mode) and mode & 0o077:
                        exposed.append("%s %o" % (os.path.relpath(entry, args.workdir), mode & 0o7777))
            if exposed:
                print("profile entries readable by others: " + ", ".join(sorted(exposed)), file=sys.stderr)
                return 1
        for shot in ("activation.png", "privacy.png", "home.png"):
            path = os.path.join(args.workdir, shot)
            if not os.path.isfile(path) or os.path.getsize(path) == 0:
                print("missing screenshot " + path, file=sys.stderr)
                return 1
        print("screenshots in " + args.workdir)
        return 0
    finally:
        panel.terminate()
        try:
            panel.wait(timeout=10)
        except subprocess.TimeoutExpired:
            panel.kill()
            panel.wait()
        shutil.rmtree(os.path.dirname(ready), ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
