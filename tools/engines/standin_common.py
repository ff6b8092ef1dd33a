"""Shared machinery of the sing-box and xray stand-ins: test hooks, whole-line output, the
configuration error, and the small readers both engines use.

The stand-ins replace the real tunnel engines in tests and the demo. They honour the engines'
command lines, exit codes, log formats, the Clash API (sing-box), the health proxy inbound and
the tunnel interface row in the guard stand-in's interface table. Nothing here leaves loopback
unless KIV_STANDIN_ALLOW_NONLOOPBACK is set.
"""

import ipaddress
import json
import os
import sys
import threading

HOOK_PREFIX = "KIV_STANDIN_"
HOOKS_FILE = "standin-hooks.json"
EMIT_FILE = "standin-emit.log"


class ConfigError(Exception):
    """A configuration the engine refuses; the text is the engine's one-line reason."""


# ---------------------------------------------------------------------------------------------
# Test hooks: environment variables, overridden by <config dir>/standin-hooks.json (re-read
# whenever it changes, so a test can flip behaviour of a running engine).

class Hooks:
    def __init__(self, config_dir):
        self._path = os.path.join(config_dir, HOOKS_FILE) if config_dir else None
        self._stamp = None
        self._values = {}
        self._lock = threading.Lock()

    def _refresh(self):
        if not self._path:
            return
        try:
            st = os.stat(self._path)
            stamp = (st.st_mtime_ns, st.st_size, st.st_ino)
        except OSError:
            stamp = None
        if stamp == self._stamp:
            return
        if stamp is None:
            self._stamp, self._values = None, {}
            return
        try:
            with open(self._path, "rb") as f:
                loaded = json.loads(f.read().decode("utf-8"))
        except (OSError, ValueError):
            return  # half-written: keep the previous values and look again next time
        self._stamp = stamp
        self._values = {}
        if isinstance(loaded, dict):
            for k, v in loaded.items():
                if v is None or v is False:
                    v = ""
                elif v is True:
                    v = "1"
                self._values[str(k)] = str(v)

    def get(self, name, default=""):
        key = HOOK_PREFIX + name
        with self._lock:
            self._refresh()
            if key in self._values:
                return self._values[key]
        return os.environ.get(key, default)

    def get_int(self, name, default=None):
        raw = self.get(name, "").strip()
        if not raw:
            return default
        try:
            return int(raw)
        except ValueError:
            return default

    def flag(self, name):
        return self.get(name, "").strip().lower() not in ("", "0", "false", "no", "off")


# ---------------------------------------------------------------------------------------------
# Output: whole lines, written with one system call each so that stdout/stderr never interleave
# mid-line; a reader that went away is not our problem.

class LineSink:
    def __init__(self):
        self._lock = threading.Lock()
        self._files = {}

    def write(self, target, data):
        """target: "stdout", "stderr" or a file path (appended)."""
        if isinstance(data, str):
            data = data.encode("utf-8", "replace")
        if not data.endswith(b"\n"):
            data += b"\n"
        with self._lock:
            try:
                if target == "stdout":
                    _write_all(1, data)
                elif target == "stderr":
                    _write_all(2, data)
                else:
                    fd = self._files.get(target)
                    if fd is None:
                        fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
                        self._files[target] = fd
                    _write_all(fd, data)
            except OSError:
                pass


def _write_all(fd, data):
    view = memoryview(data)
    while view:
        n = os.write(fd, view)
        view = view[n:]


def load_json_file(path):
    """Returns (object, error text). Errors read like Go's JSON decoder."""
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except OSError as e:
        return None, "open %s: %s" % (path, (e.strerror or str(e)).lower())
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError:
        return None, "invalid UTF-8 in configuration"
    try:
        return json.loads(text), None
    except ValueError as e:
        line = getattr(e, "lineno", 0)
        col = getattr(e, "colno", 0)
        msg = getattr(e, "msg", str(e))
        return None, "row %d, column %d: %s" % (line, col, msg)


def as_list(value):
    if value is None:
        return []
    if isinstance(value, list):
        return value
    return [value]


def port_matches(value, port):
    """xray/sing-box port forms: 443, "443", "53,443", "1000-2000"."""
    if isinstance(value, bool):
        return False
    if isinstance(value, int):
        return value == port
    if isinstance(value, list):
        return any(port_matches(s, port) for s in value)
    if isinstance(value, str):
        for item in value.split(","):
            item = item.strip()
            if not item:
                continue
            if "-" in item or ":" in item:
                lo, _, hi = item.replace(":", "-").partition("-")
                try:
                    if int(lo) <= port <= int(hi):
                        return True
                except ValueError:
                    continue
            else:
                try:
                    if int(item) == port:
                        return True
                except ValueError:
                    continue
    return False


def ip_in(cidrs, host):
    try:
        ip = ipaddress.ip_address(host)
    except ValueError:
        return False
    for c in cidrs:
        if not isinstance(c, str):
            continue
        try:
            if ip in ipaddress.ip_network(c, strict=False):
                return True
        except ValueError:
            continue
    return False


def exit_now(code):
    try:
        sys.stdout.flush()
        sys.stderr.flush()
    finally:
        os._exit(code)
