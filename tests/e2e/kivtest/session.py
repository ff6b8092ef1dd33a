"""A desktop session of a runner's own: an X server (xvfb-run) and a session bus
(dbus-run-session) with a runtime folder of its own, in which the runner's script runs again with
--inside-session to drive the client and read it as a tray host or a screen reader would."""
import os
import shutil
import subprocess
import sys
import tempfile

INSIDE_SESSION = "--inside-session"
SYSTEM_PYTHON = "/usr/bin/python3"
# What a failed check inside the session ends in (a bug in the runner still shows its traceback).
SESSION_FAILURES = (RuntimeError, subprocess.SubprocessError, OSError, ValueError, KeyError)


def system_python():
    """The system interpreter: the one Debian's python3-dbus and python3-pyatspi belong to."""
    return SYSTEM_PYTHON if os.path.exists(SYSTEM_PYTHON) else sys.executable


def session_missing(modules=(), tools=()):
    """Why a session cannot run here (a sentence for skip()), or None."""
    needed = ("xvfb-run", "dbus-run-session") + tuple(tools)
    missing = [t for t in needed if not shutil.which(t)]
    for module in modules:
        if subprocess.run([system_python(), "-c", "import " + module], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode != 0:
            missing.append("python module " + module)
    return ("needs " + ", ".join(missing)) if missing else None


def run_in_session(script, argv, env, timeout, screen="1280x1024x24"):
    """Runs `script` again inside a session of its own with INSIDE_SESSION and `argv` (the
    namespace flag dropped); returns its exit code. `env` is the environment it starts from."""
    from .world import INSIDE_NAMESPACE
    runtime = tempfile.mkdtemp(prefix="kiv-session-")
    try:
        cmd = ["xvfb-run", "-a", "-s", "-screen 0 " + screen, "dbus-run-session", "--", system_python(),
               os.path.abspath(script), INSIDE_SESSION] + [a for a in argv if a != INSIDE_NAMESPACE]
        return subprocess.run(cmd, env=dict(env, XDG_RUNTIME_DIR=runtime), timeout=timeout).returncode
    finally:
        shutil.rmtree(runtime, ignore_errors=True)


def inside_session(body, args):
    """The part inside the session: 0 when body(args) returns, 1 with the reason when it fails."""
    try:
        body(args)
        return 0
    except SESSION_FAILURES as e:
        print("FAILED: %s" % e, file=sys.stderr)
        return 1
