"""The life of a running stand-in: simulated traffic totals and the run loop (signals, ticks, and
the hooks that act on a running engine)."""

import os
import signal
import threading
import time

from standin_common import EMIT_FILE, HOOK_PREFIX
from standin_interface import IF_TYPE_TUNNEL, InterfaceTable, start_exit_watcher


# ---------------------------------------------------------------------------------------------
# Traffic totals: simulated tunnel traffic plus what the proxy inbounds relay.

class Traffic:
    UP_PER_SEC = 12_000
    DOWN_PER_SEC = 90_000

    def __init__(self, hooks):
        self.hooks = hooks
        self.lock = threading.Lock()
        self.up = 0
        self.down = 0
        self.connections = {}
        self._next_id = 1

    def _mode(self):
        return self.hooks.get("STALL", "").strip().lower()

    def add(self, up, down):
        mode = self._mode()
        with self.lock:
            if mode in ("all", "1", "true", "both"):
                return
            self.up += up
            if mode != "download":
                self.down += down

    def tick(self, seconds):
        self.add(int(self.UP_PER_SEC * seconds), int(self.DOWN_PER_SEC * seconds))

    def totals(self):
        with self.lock:
            return self.up, self.down

    def open_connection(self, meta):
        with self.lock:
            cid = "%08x-0000-4000-8000-%012x" % (os.getpid(), self._next_id)
            self._next_id += 1
            self.connections[cid] = dict(meta, id=cid, upload=0, download=0,
                                         start=time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()))
            return cid

    def count(self, cid, up, down):
        with self.lock:
            c = self.connections.get(cid)
            if c:
                c["upload"] += up
                c["download"] += down
        self.add(up, down)

    def close_connection(self, cid):
        with self.lock:
            self.connections.pop(cid, None)

    def snapshot(self):
        with self.lock:
            return [dict(c) for c in self.connections.values()]


# ---------------------------------------------------------------------------------------------
# Run loop shared by both engines: signals, ticks, hooks that act on a running engine.

class Runner:
    """Owns the running engine's life: call start() pieces from the engine, then loop()."""

    def __init__(self, hooks, sink, log_stream, config_dir):
        self.hooks = hooks
        self.sink = sink
        self.log_stream = log_stream
        self.config_dir = config_dir
        self.stop = threading.Event()
        self.started_at = time.monotonic()
        self.cleanups = []
        self.interface = None  # (table, luid)
        self._if_state = None
        self._emit_offset = 0
        self._emit_partial = b""
        self._term_ignored = None
        self.tick_hooks = []

    def install_signals(self):
        def on_signal(signum, frame):
            self.stop.set()
        signal.signal(signal.SIGINT, on_signal)
        signal.signal(signal.SIGTERM, on_signal)
        signal.signal(signal.SIGPIPE, signal.SIG_IGN)
        self._apply_sigterm_hook()

    def _apply_sigterm_hook(self):
        ignore = self.hooks.flag("IGNORE_SIGTERM")
        if ignore == self._term_ignored:
            return
        self._term_ignored = ignore
        if ignore:
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
        else:
            signal.signal(signal.SIGTERM, lambda s, f: self.stop.set())

    def sleep(self, ms):
        """Interruptible by SIGTERM/SIGINT; returns False when asked to stop."""
        return not self.stop.wait(max(ms, 0) / 1000.0)

    def register_interface(self, alias):
        table = InterfaceTable()
        if not table.available():
            return
        try:
            luid = table.add(alias, self._if_type(), self._if_up())
        except (OSError, ValueError) as e:
            self.sink.write("stderr", "stand-in: interface table not updated: %s" % e)
            return
        self.interface = (table, luid)
        self._if_state = (self._if_type(), self._if_up())
        # The watcher keeps its pipe end until we exit; ours must stay open until then too.
        self._watch_fd = start_exit_watcher(lambda: table.remove(luid))

    def _if_type(self):
        return self.hooks.get_int("IF_TYPE", IF_TYPE_TUNNEL)

    def _if_up(self):
        return self.hooks.get("IF_UP", "1").strip().lower() not in ("0", "false", "no", "off")

    def unregister_interface(self):
        if self.interface:
            table, luid = self.interface
            self.interface = None
            try:
                table.remove(luid)
            except (OSError, ValueError):
                pass

    def emit_startup_hooks(self):
        if self.hooks.flag("INVALID_UTF8"):
            self.sink.write(self._emit_stream(), b"ERROR bad bytes \xff\xfe\xc3\x28 in output")
        lines = self.hooks.get("EMIT_LINES", "")
        delay = self.hooks.get_int("EMIT_AFTER_MS", 0)
        if lines:
            def later():
                if self.stop.wait(delay / 1000.0):
                    return
                for line in lines.split("\n"):
                    if line:
                        self.sink.write(self._emit_stream(), line)
            threading.Thread(target=later, daemon=True).start()

    def _emit_stream(self):
        s = self.hooks.get("EMIT_STREAM", "").strip().lower()
        return s if s in ("stdout", "stderr") else self.log_stream

    def _emit_file(self):
        path = os.environ.get(HOOK_PREFIX + "EMIT_FILE", "")
        if path:
            return path
        return os.path.join(self.config_dir, EMIT_FILE) if self.config_dir else None

    def _tail_emit_file(self):
        path = self._emit_file()
        if not path:
            return
        try:
            with open(path, "rb") as f:
                f.seek(self._emit_offset)
                data = f.read()
        except OSError:
            return
        if not data:
            return
        self._emit_offset += len(data)
        data = self._emit_partial + data
        *complete, self._emit_partial = data.split(b"\n")
        for line in complete:
            if line.strip():
                self.sink.write(self._emit_stream(), line.rstrip(b"\r"))

    def _crash_due(self):
        after = self.hooks.get_int("CRASH_AFTER_MS")
        if after is None:
            return None
        if (time.monotonic() - self.started_at) * 1000 >= after:
            return self.hooks.get_int("CRASH_CODE", 1)
        return None

    def crash(self, code):
        line = self.hooks.get("CRASH_LINE", "")
        if line:
            self.sink.write(self._emit_stream(), line)
        self.unregister_interface()
        os._exit(code)

    def _sync_interface(self):
        if not self.interface:
            return
        state = (self._if_type(), self._if_up())
        if state != self._if_state:
            self._if_state = state
            table, luid = self.interface
            try:
                table.update(luid, type=state[0], up=state[1])
            except (OSError, ValueError):
                pass

    def loop(self, traffic):
        last = time.monotonic()
        while not self.stop.is_set():
            code = self._crash_due()
            if code is not None:
                self.crash(code)
            self._apply_sigterm_hook()
            self._sync_interface()
            self._tail_emit_file()
            for hook in self.tick_hooks:
                hook()
            now = time.monotonic()
            if traffic is not None:
                traffic.tick(now - last)
            last = now
            self.stop.wait(0.1)

    def shutdown(self):
        for fn in reversed(self.cleanups):
            try:
                fn()
            except Exception:
                pass
        self.unregister_interface()
