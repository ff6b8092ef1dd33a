#!/usr/bin/env python3
"""The real client pointed at a folder that holds the user's own files, with a listener of another
user squatting its instance name (when run as root): the client leaves the user's files as they
were, does not obey the listener (it runs its scenario instead of handing over), and tightens only
what it keeps in the folder."""
import argparse
import hashlib
import os
import shutil
import stat
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from kivtest import users  # noqa: E402

LISTENER = r"""
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(sys.argv[1]); s.listen(4)
print("ready", flush=True)
s.settimeout(60)
data = b""
try:
    c, _ = s.accept(); c.settimeout(5)
    while True:
        chunk = c.recv(64)
        if not chunk: break
        data += chunk
except socket.timeout:
    pass
print("received=" + repr(data), flush=True)
"""

SCENARIO = """{"id": "boundaries", "steps": [
  {"op": "wait", "property": "initialized", "equals": true, "timeout_ms": 60000},
  {"op": "quit", "status": 7}
]}"""


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kivvpn", required=True)
    ap.add_argument("--workdir", required=True)
    args = ap.parse_args()
    shutil.rmtree(args.workdir, ignore_errors=True)
    os.makedirs(args.workdir)
    # As under a checkout in a home folder of 0700 (Debian's default): no one else may pass.
    private = os.path.join(args.workdir, "private")
    os.makedirs(private, mode=0o700)
    os.chmod(private, 0o700)
    home = os.path.join(private, "home")
    os.makedirs(os.path.join(home, "photos"))
    # The shared temporary folder, where the other user's listener lives: a folder of its own
    # that everyone can reach, wherever the checkout is.
    shared = users.shared_folder("kiv-boundaries-")
    tmp = os.path.join(shared, "tmp")
    os.makedirs(tmp)
    os.chmod(tmp, 0o777)
    try:
        return run(args, home, tmp)
    finally:
        shutil.rmtree(shared, ignore_errors=True)


def run(args, home, tmp):
    foreign = {home: 0o755, os.path.join(home, "notes.txt"): 0o644,
               os.path.join(home, "photos"): 0o775, os.path.join(home, "photos", "cat.jpg"): 0o664}
    for path, m in foreign.items():
        if not os.path.exists(path):
            open(path, "w").close()
        os.chmod(path, m)
    scenario = os.path.join(args.workdir, "scenario.json")
    with open(scenario, "w") as f:
        f.write(SCENARIO)

    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", TMPDIR=tmp)
    env.setdefault("ASAN_OPTIONS", "detect_leaks=0")

    squatter = None
    if os.geteuid() == 0:
        name = "kivvpn-" + hashlib.sha256(home.encode()).hexdigest()[:16]
        squatter = users.start_as(users.NOBODY, [users.python_for_others(), "-c", LISTENER, os.path.join(tmp, name)],
                                  stdout=subprocess.PIPE, text=True, cwd=tmp)
        if squatter.stdout.readline().strip() != "ready":
            print("the other user's listener did not start")
            return 1
    else:
        print("not root: no listener of another user (the profile part still runs)")

    try:
        rc = subprocess.run([args.kivvpn, "--profile", home, "--automation-scenario", scenario],
                            env=env, timeout=120).returncode
    finally:
        received = None
        if squatter:
            try:
                out, _ = squatter.communicate(timeout=20)
            except subprocess.TimeoutExpired:
                squatter.kill()
                out, _ = squatter.communicate()
            received = out.strip()

    failures = []
    if rc != 7:
        failures.append("the client ended with %r instead of running its scenario (7)" % rc)
    if squatter and received != "received=b''":
        failures.append("the other user's listener was sent something: %s" % received)
    for path, m in foreign.items():
        if mode(path) != m:
            failures.append("%s changed from %o to %o" % (path, m, mode(path)))
    prefs = os.path.join(home, "preferences.ini")
    if os.path.exists(prefs) and mode(prefs) & 0o077:
        failures.append("preferences.ini is %o" % mode(prefs))
    for f in failures:
        print("FAIL:", f)
    if not failures:
        print("ok: user's files unchanged%s" % (", other user's listener not obeyed" if squatter else ""))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
