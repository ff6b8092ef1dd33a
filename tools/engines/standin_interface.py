"""The tunnel interface row a running engine keeps in the guard stand-in's interface table, and
the watcher that removes it when the engine is gone."""

import fcntl
import json
import os
import signal
import tempfile
import time

IF_TYPE_TUNNEL = 131
GUARD_ROOT_DEFAULT = "/run/kiv-guard"


# ---------------------------------------------------------------------------------------------
# Interface table of the guard stand-in: $KIV_GUARD_ROOT/interfaces.json.

class InterfaceTable:
    def __init__(self, root=None):
        self.root = root if root is not None else os.environ.get("KIV_GUARD_ROOT", GUARD_ROOT_DEFAULT)
        self.path = os.path.join(self.root, "interfaces.json")

    def available(self):
        return bool(self.root) and os.path.isdir(self.root)

    def _modify(self, change):
        fd = os.open(self.path + ".lock", os.O_RDWR | os.O_CREAT, 0o644)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            try:
                with open(self.path, "rb") as f:
                    raw = f.read()
                rows = json.loads(raw.decode("utf-8")) if raw.strip() else []
            except FileNotFoundError:
                rows = []
            if not isinstance(rows, list):
                raise ValueError("interfaces.json is not a JSON array")
            result, new_rows = change(rows)
            if new_rows is not None:
                tmp_fd, tmp = tempfile.mkstemp(prefix=".interfaces.json.", dir=self.root)
                try:
                    with os.fdopen(tmp_fd, "wb") as f:
                        f.write(json.dumps(new_rows, indent=1).encode("utf-8") + b"\n")
                        f.flush()
                        os.fsync(f.fileno())
                    os.chmod(tmp, 0o644)
                    os.replace(tmp, self.path)
                except BaseException:
                    try:
                        os.unlink(tmp)
                    except OSError:
                        pass
                    raise
            return result
        finally:
            os.close(fd)  # releases the lock

    def add(self, alias, if_type=IF_TYPE_TUNNEL, up=True):
        def change(rows):
            luids = [r.get("luid") for r in rows if isinstance(r, dict)]
            highest = max([l for l in luids if isinstance(l, int)], default=0)
            # Fresh per creation, like a new adapter: never reuses a value seen before.
            luid = max(highest + 1, time.time_ns() // 1000)
            return luid, rows + [{"alias": alias, "luid": luid, "type": if_type, "up": up}]
        return self._modify(change)

    def update(self, luid, **fields):
        def change(rows):
            out, hit = [], False
            for r in rows:
                if isinstance(r, dict) and r.get("luid") == luid:
                    r = dict(r, **fields)
                    hit = True
                out.append(r)
            return hit, (out if hit else None)
        return self._modify(change)

    def remove(self, luid):
        def change(rows):
            out = [r for r in rows if not (isinstance(r, dict) and r.get("luid") == luid)]
            return len(out) != len(rows), (out if len(out) != len(rows) else None)
        return self._modify(change)


def start_exit_watcher(cleanup):
    """Fork a watcher that runs cleanup() once this process is gone, however it ended (also
    SIGKILL), the way a real tunnel adapter disappears with its engine. Call before any thread
    starts. Returns the pipe end whose closing (by process exit) wakes the watcher."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(w)
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
            signal.signal(signal.SIGINT, signal.SIG_IGN)
            null = os.open(os.devnull, os.O_RDWR)
            for fd in (0, 1, 2):
                os.dup2(null, fd)
            keep = {0, 1, 2, r}
            for fd in range(3, _max_fd()):
                if fd not in keep:
                    try:
                        os.close(fd)
                    except OSError:
                        pass
            while True:
                try:
                    if not os.read(r, 64):
                        break
                except InterruptedError:
                    continue
                except OSError:
                    break
            try:
                cleanup()
            except Exception:
                pass
        finally:
            os._exit(0)
    os.close(r)
    return w


def _max_fd():
    try:
        return min(os.sysconf("SC_OPEN_MAX"), 4096)
    except (ValueError, OSError):
        return 1024
