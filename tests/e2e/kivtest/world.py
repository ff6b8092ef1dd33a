"""One end-to-end run's world: its folders, the panel, the probe endpoint, the guard stand-in and
the client runs, all ended when the run ends however it ends."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

from . import guard as guard_mod
from .client import run_client
from .panel import PanelAdmin, start_panel, start_probe
from .processes import SKIP, Interrupted, InterruptsRaise, is_root, stop
from .session import INSIDE_SESSION, run_in_session

INSIDE_NAMESPACE = "--inside-namespace"
# What a failed check, a child that did not start or a bad file ends in (a bug in the runner
# itself still shows its traceback).
FAILURES = (RuntimeError, subprocess.SubprocessError, OSError, ValueError, KeyError)


def check(condition, message):
    if not condition:
        raise RuntimeError(message)


def parse_args(client_timeout, probe=True, argv=None, extra=()):
    """The runners' common command line, as tests/e2e/CMakeLists.txt passes it, with the `extra`
    options a runner needs besides (each required, one value)."""
    ap = argparse.ArgumentParser()
    names = ["--kivvpn", "--panel", "--dev-ca", "--scenarios", "--workdir"]
    if probe:
        names += ["--probe", "--probe-host"]
    for name in names + list(extra):
        ap.add_argument(name, required=True)
    ap.add_argument("--client-timeout", type=int, default=client_timeout)
    ap.add_argument(INSIDE_NAMESPACE, action="store_true", help=argparse.SUPPRESS)
    ap.add_argument(INSIDE_SESSION, action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    args.workdir = os.path.abspath(args.workdir)
    return args


def in_network_namespace(args, script, slack=60):
    """Inside the namespace: brings loopback up and returns None. Outside: runs `script` again in
    a network namespace of its own and returns its exit code (SKIP without root, unshare or ip);
    it may take the client's time and `slack` seconds more."""
    if args.inside_namespace:
        # A fresh namespace starts with loopback down.
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=10)
        return None
    if not is_root() or not shutil.which("unshare") or not shutil.which("ip"):
        print("SKIPPED: needs root, unshare and ip for a network namespace of its own")
        return SKIP
    # The namespace ends with the last process in it; the runner inside stops what it started.
    cmd = ["unshare", "--net", "--", sys.executable, os.path.abspath(script), INSIDE_NAMESPACE] + sys.argv[1:]
    inner = subprocess.Popen(cmd)
    try:
        with InterruptsRaise():
            return inner.wait(timeout=args.client_timeout + slack)
    except (Interrupted, subprocess.TimeoutExpired) as e:
        # The runner inside (unshare hands it its own process) stops what it started.
        stop(inner, timeout=90)
        print("INTERRUPTED (%s): the runner in the namespace was stopped" % e, file=sys.stderr)
        return 1


def shot_missing(workdir, names):
    """The first of the screenshots <name>.png that is missing or empty, else None."""
    for name in names:
        path = os.path.join(workdir, name + ".png")
        if not os.path.isfile(path) or os.path.getsize(path) == 0:
            return path
    return None


class World:
    """A fresh work folder with <workdir>/profile, and on entry the local panel (443/9443), the
    probe endpoint and the guard stand-in (under <workdir>/guard) as asked; on exit the guard is
    uninstalled, the children stopped and the temporary folder removed, in that order."""

    def __init__(self, args, name, panel=True, probe=True, guard=True, panel_bind=None):
        self.args = args
        self.name = name
        self.want_panel, self.want_probe, self.want_guard = panel, probe, guard
        self.panel_bind = panel_bind
        self.workdir = args.workdir
        self.profile = os.path.join(self.workdir, "profile")
        self.guard_root = os.path.join(self.workdir, "guard")
        self.bin_dir = os.path.dirname(os.path.abspath(args.kivvpn))
        self.guard = os.path.join(self.bin_dir, "kiv-guard")
        self.env = dict(os.environ)
        self.tmp = None
        self.panel = self.probe = None
        self.ready = self.admin = self.probe_port = None
        self.guard_installed = False
        self._signals = InterruptsRaise()

    def __enter__(self):
        self._signals.__enter__()
        try:
            shutil.rmtree(self.workdir, ignore_errors=True)
            os.makedirs(self.profile)
            if self.want_guard:
                os.makedirs(self.guard_root, mode=0o700)
            self.tmp = tempfile.mkdtemp(prefix="kiv-e2e-%s-" % self.name)
            if self.want_panel:
                self.panel, self.ready = start_panel(self.args.panel, self.args.dev_ca, self.tmp, self.panel_bind)
                self.admin = PanelAdmin(self.ready["admin_port"])
            if self.want_probe:
                self.probe, self.probe_port = start_probe(self.args.probe, self.args.dev_ca, self.tmp)
            if self.want_guard:
                self.install_guard()
        except BaseException:
            self.__exit__(*sys.exc_info())
            raise
        return self

    def __exit__(self, *exc):
        try:
            self.uninstall_guard()
            stop(self.probe)
            stop(self.panel)
            if self.tmp:
                shutil.rmtree(self.tmp, ignore_errors=True)
        finally:
            self._signals.__exit__(*exc)
        return False

    def install_guard(self):
        guard_mod.install(self.guard, self.guard_root, self.args.dev_ca, getattr(self.args, "probe_host", None),
                          self.probe_port, self.env)
        self.guard_installed = True

    def uninstall_guard(self):
        if self.guard_installed:
            self.guard_installed = False
            guard_mod.uninstall(self.guard, self.env)

    def filters(self):
        return guard_mod.filters_in_force(self.guard_root)

    def run_client(self, scenario, env_extra=None, extra_args=()):
        run_client(self.args.kivvpn, self.args.scenarios, scenario, env_extra or {}, self.workdir, self.env,
                   self.args.client_timeout, extra_args)

    def run_in_session(self, script, screen="1280x1024x24", slack=60):
        """`script` again inside an X server and session bus of its own, with this world's
        environment (the guard's root, the probe's mapping); raises unless it ends with 0."""
        rc = run_in_session(script, sys.argv[1:], self.env, self.args.client_timeout + slack, screen)
        check(rc == 0, "the part inside the session failed (%s)" % rc)

    def guard_events(self):
        events = os.path.join(self.guard_root, "events.log")
        if not os.path.exists(events):
            return None
        with open(events, encoding="utf-8", errors="replace") as f:
            return f.read()[-3000:]


def run(args, name, body, **world):
    """Runs body(world) inside a World: 0 when it returns, 1 with the reason (and the guard's
    last events) when a check fails or the run is interrupted."""
    w = World(args, name, **world)
    events = None
    try:
        with w:
            try:
                body(w)
            except FAILURES:
                # Read before the guard is uninstalled.
                events = w.guard_events() if w.want_guard else None
                raise
        return 0
    except FAILURES as e:
        print("FAILED: %s" % e, file=sys.stderr)
        if events:
            print("guard events:\n" + events, file=sys.stderr)
        return 1
    except Interrupted as e:
        print("INTERRUPTED (%s): everything started was stopped" % e, file=sys.stderr)
        return 1
