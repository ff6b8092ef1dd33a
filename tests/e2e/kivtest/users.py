"""Another user on this machine, for tests of what the client shares with others: a folder every
user can reach (never inside the checkout, which may sit in a home folder of mode 0700, Debian's
default) and a program run as that user."""
import os
import stat
import subprocess
import sys
import tempfile

NOBODY = 65534


def reachable_by_all(path):
    """Every folder from the root down to `path` lets others pass."""
    path = os.path.realpath(path)
    while True:
        if not os.stat(path).st_mode & stat.S_IXOTH:
            return False
        parent = os.path.dirname(path)
        if parent == path:
            return True
        path = parent


def shared_folder(prefix):
    """A new folder (0755) under a temporary folder that every user can reach; the caller removes it."""
    for base in (tempfile.gettempdir(), "/tmp", "/var/tmp"):
        if os.path.isdir(base) and reachable_by_all(base):
            folder = tempfile.mkdtemp(prefix=prefix, dir=base)
            os.chmod(folder, 0o755)
            return folder
    raise RuntimeError("no temporary folder that other users can reach")


def python_for_others():
    """An interpreter another user can run: the system's (one under root's home is out of reach)."""
    return "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable


def start_as(uid, cmd, **popen):
    """`cmd` as user and group `uid` with no supplementary groups (needs root)."""
    return subprocess.Popen(["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups"] + list(cmd),
                            **popen)
