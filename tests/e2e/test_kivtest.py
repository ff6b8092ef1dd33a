#!/usr/bin/env python3
"""kivtest's World ends what it started however the run ends: a failed check, an error in the
runner itself, SIGTERM (CTest's time-out, a killed job) or Ctrl-C. A leaked child would hold its
port or guard root for every later test. Uses the probe endpoint (a free port), no root needed.

    test_kivtest.py --probe <probe_endpoint.py> --dev-ca <dir> --kivvpn <any path>
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import kivtest  # noqa: E402

OPTIONS = None

# A runner whose body waits until it is signalled; it writes the probe's pid and the temporary
# folder to a file (not a pipe: a leaked child would hold a pipe open and hang the test).
SLEEPER = r"""
import os, sys, time
sys.path.insert(0, %(here)r)
import kivtest
args = kivtest.parse_args(60, argv=sys.argv[2:])
def body(w):
    with open(sys.argv[1] + ".tmp", "w") as f:
        f.write("%%d %%s" %% (w.probe.pid, w.tmp))
    os.replace(sys.argv[1] + ".tmp", sys.argv[1])
    time.sleep(60)
sys.exit(kivtest.run(args, "sleeper", body, panel=False, guard=False))
"""


# A runner's part inside the session: notes what it got, then passes or fails as told.
INSIDE = r"""
import json, os, sys
sys.path.insert(0, %(here)r)
import kivtest
def read(argv):
    with open(argv[0], "w") as f:
        json.dump({"argv": sys.argv[1:], "display": os.environ.get("DISPLAY"),
                   "bus": os.environ.get("DBUS_SESSION_BUS_ADDRESS"),
                   "runtime": os.environ.get("XDG_RUNTIME_DIR")}, f)
    kivtest.check(argv[-1] == "pass", "told to fail")
sys.exit(kivtest.inside_session(read, [a for a in sys.argv[1:] if a != kivtest.INSIDE_SESSION]))
"""


def gone(pid, seconds=10):
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return True
        time.sleep(0.05)
    return False


class WorldEndsWhatItStarted(unittest.TestCase):
    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="kivtest-")
        self.argv = ["--kivvpn", OPTIONS.kivvpn, "--panel", "unused", "--dev-ca", OPTIONS.dev_ca,
                     "--scenarios", self.workdir, "--workdir", os.path.join(self.workdir, "run"),
                     "--probe", OPTIONS.probe, "--probe-host", "probe.invalid"]

    def tearDown(self):
        shutil.rmtree(self.workdir, ignore_errors=True)

    def test_a_failing_body(self):
        seen = {}

        def fail_check(w):
            seen["pid"], seen["tmp"] = w.probe.pid, w.tmp
            kivtest.check(False, "the check failed")

        def crash(w):
            seen["pid"], seen["tmp"] = w.probe.pid, w.tmp
            return {}["missing"]

        def runner_bug(w):
            seen["pid"], seen["tmp"] = w.probe.pid, w.tmp
            raise AssertionError("a bug in the runner")

        for body, outcome in ((fail_check, 1), (crash, 1), (runner_bug, AssertionError)):
            with self.subTest(body.__name__):
                args = kivtest.parse_args(60, argv=self.argv)
                if outcome is AssertionError:
                    with self.assertRaises(AssertionError):
                        kivtest.run(args, "t", body, panel=False, guard=False)
                else:
                    self.assertEqual(kivtest.run(args, "t", body, panel=False, guard=False), outcome)
                self.assertTrue(gone(seen["pid"]), "the probe endpoint outlived the run")
                self.assertFalse(os.path.exists(seen["tmp"]), "the temporary folder was left")

    def test_a_signal(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                started = os.path.join(self.workdir, "started-" + sig.name)
                log = os.path.join(self.workdir, "runner-" + sig.name + ".log")
                with open(log, "w") as out:
                    runner = subprocess.Popen([sys.executable, "-B", "-c", SLEEPER % {"here": HERE}, started]
                                              + self.argv, stdout=out, stderr=subprocess.STDOUT)
                try:
                    kivtest.wait_for_file(started, runner, "the sleeping runner")
                    with open(started) as f:
                        pid, tmp = f.read().split()
                    runner.send_signal(sig)
                    runner.wait(timeout=30)
                finally:
                    kivtest.stop(runner)
                with open(log) as f:
                    err = f.read()
                self.assertEqual(runner.returncode, 1, err)
                self.assertIn("INTERRUPTED", err)
                self.assertTrue(gone(int(pid)), "the probe endpoint outlived the runner")
                self.assertFalse(os.path.exists(tmp), "the temporary folder was left")


class SessionOfItsOwn(unittest.TestCase):
    def test_the_part_inside_gets_a_display_and_bus_and_its_outcome_comes_back(self):
        missing = kivtest.session_missing()
        if missing:
            self.skipTest(missing)
        with tempfile.TemporaryDirectory() as work:
            script = os.path.join(work, "inside.py")
            with open(script, "w") as f:
                f.write(INSIDE % {"here": HERE})
            for outcome, rc in (("pass", 0), ("fail", 1)):
                with self.subTest(outcome):
                    seen = os.path.join(work, outcome + ".json")
                    got = kivtest.run_in_session(script, [seen, "--inside-namespace", outcome], os.environ, timeout=60)
                    self.assertEqual(got, rc)
                    with open(seen) as f:
                        inside = json.load(f)
                    self.assertTrue(inside["display"] and inside["bus"], inside)
                    self.assertEqual(inside["argv"], [kivtest.INSIDE_SESSION, seen, outcome])
                    self.assertFalse(os.path.exists(inside["runtime"]), "the session's runtime folder was left")


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    for name in ("--probe", "--dev-ca", "--kivvpn"):
        ap.add_argument(name, required=True)
    OPTIONS, rest = ap.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
