"""Child processes of a runner: waiting for them to come up, ending them, and signals."""
import os
import signal
import subprocess
import time

SKIP = 77  # the exit code CTest reads as "skipped"


class Interrupted(BaseException):
    """SIGTERM or SIGINT arrived; raised so that every cleanup on the way out runs."""


def is_root():
    return os.geteuid() == 0


def skip(reason):
    print("SKIPPED: " + reason)
    return SKIP


def wait_for_file(path, proc, what, seconds=20):
    deadline = time.time() + seconds
    while not (os.path.exists(path) and os.path.getsize(path) > 0):
        if (proc is not None and proc.poll() is not None) or time.time() > deadline:
            raise RuntimeError(what + " did not start")
        time.sleep(0.1)


def stop(proc, sig=signal.SIGTERM, timeout=10):
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(sig)
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def kill_group(proc):
    """Ends a child started in a session of its own, with everything it started."""
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass
    proc.wait()


class InterruptsRaise:
    """While active, SIGTERM and SIGINT raise Interrupted in the main thread."""

    def __enter__(self):
        def on_signal(signum, _frame):
            raise Interrupted("signal %d" % signum)
        self._old = {s: signal.signal(s, on_signal) for s in (signal.SIGTERM, signal.SIGINT)}
        return self

    def __exit__(self, *exc):
        for s, handler in self._old.items():
            signal.signal(s, handler)
        return False
