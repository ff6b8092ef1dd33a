"""Shared machinery of the sing-box and xray stand-ins.

The stand-ins replace the real tunnel engines in tests and the demo. They honour the engines'
command lines, exit codes, log formats, the Clash API (sing-box), the health proxy inbound and
the tunnel interface row in the guard stand-in's interface table. Nothing here leaves loopback
unless KIV_STANDIN_ALLOW_NONLOOPBACK is set.
"""

import base64
import fcntl
import hmac
import ipaddress
import json
import os
import re
import select
import signal
import socket
import socketserver
import sys
import tempfile
import threading
import time

HOOK_PREFIX = "KIV_STANDIN_"
HOOKS_FILE = "standin-hooks.json"
EMIT_FILE = "standin-emit.log"
IF_TYPE_TUNNEL = 131
GUARD_ROOT_DEFAULT = "/run/kiv-guard"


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


# ---------------------------------------------------------------------------------------------
# Outbound dialling: only loopback unless allowed; KIV_PROBE_CONNECT_TO maps HOST:PORT to a
# local ADDR:PORT2 so the probe host can be stood in for.

_MAP_ENTRY = re.compile(r"^(\[[^\]]+\]|[^:\[\]]+):(\d+):(\[[^\]]+\]|[^:\[\]]+):(\d+)$")


def parse_connect_to(text):
    table = {}
    for entry in (text or "").split(","):
        entry = entry.strip()
        if not entry:
            continue
        m = _MAP_ENTRY.match(entry)
        if not m:
            continue
        host, port, addr, port2 = m.group(1).strip("[]").lower(), int(m.group(2)), m.group(3).strip("[]"), int(m.group(4))
        table[(host, port)] = (addr, port2)
    return table


def is_ip_literal(text):
    try:
        ipaddress.ip_address(text)
        return True
    except ValueError:
        return False


class DialError(Exception):
    pass


class Dialer:
    def __init__(self, hooks):
        self.hooks = hooks

    def resolve(self, host, port):
        table = parse_connect_to(os.environ.get("KIV_PROBE_CONNECT_TO", ""))
        target = table.get((host.lower(), port))
        if target:
            addr, port = target
        elif is_ip_literal(host):
            addr = host
        elif host.lower() == "localhost":
            addr = "127.0.0.1"
        else:
            # No DNS from a stand-in: names reach only what KIV_PROBE_CONNECT_TO maps.
            raise DialError("lookup %s: no such host" % host)
        ip = ipaddress.ip_address(addr)
        if not ip.is_loopback and not self.hooks.flag("ALLOW_NONLOOPBACK"):
            raise DialError("dial tcp %s:%d: non-loopback destination refused by stand-in" % (addr, port))
        return addr, port

    def dial(self, host, port, through_tunnel):
        if through_tunnel and self.hooks.flag("TUNNEL_DOWN"):
            raise DialError("dial tcp %s:%d: i/o timeout" % (host, port))
        addr, port = self.resolve(host, port)
        try:
            return socket.create_connection((addr, port), timeout=8)
        except OSError as e:
            raise DialError("dial tcp %s:%d: %s" % (addr, port, e.strerror or e))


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
# HTTP proxy inbound (CONNECT and absolute-URI requests) with basic auth. The router callback
# decides per request: ("reject", tag) / ("direct", tag) / ("tunnel", tag).

class Route:
    def __init__(self, kind, outbound):
        self.kind = kind
        self.outbound = outbound


class _ProxyServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, addr, inbound):
        self.inbound = inbound
        family = socket.AF_INET6 if ":" in addr[0] else socket.AF_INET
        self.address_family = family
        super().__init__(addr, _ProxyHandler)


class HttpProxyInbound:
    def __init__(self, engine, tag, listen, port, users):
        self.engine = engine
        self.tag = tag
        self.users = users  # list of (user, password)
        self.server = _ProxyServer((listen, port), self)
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.2},
                                       name="inbound-" + tag, daemon=True)

    def start(self):
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()

    def authorized(self, header):
        if not self.users:
            return True
        if not header or not header.lower().startswith("basic "):
            return False
        try:
            decoded = base64.b64decode(header[6:].strip(), validate=True).decode("utf-8")
        except (ValueError, UnicodeDecodeError):
            return False
        user, _, password = decoded.partition(":")
        ok = False
        for u, p in self.users:
            ok |= hmac.compare_digest(user.encode(), u.encode()) & hmac.compare_digest(password.encode(), p.encode())
        return ok


_HEAD_LIMIT = 65536


class _ProxyHandler(socketserver.BaseRequestHandler):
    def handle(self):
        inbound = self.server.inbound
        engine = inbound.engine
        sock = self.request
        sock.settimeout(30)
        try:
            head, rest = _read_head(sock)
        except (OSError, ValueError):
            return
        lines = head.split("\r\n")
        parts = lines[0].split(" ")
        if len(parts) != 3:
            _send(sock, b"HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n")
            return
        method, target, _version = parts
        headers = []
        auth = ""
        for line in lines[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "proxy-authorization":
                auth = value.strip()
            elif name.strip().lower() not in ("proxy-connection", "connection", "keep-alive"):
                headers.append(line)
        if not inbound.authorized(auth):
            _send(sock, b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                        b"Proxy-Authenticate: Basic realm=\"proxy\"\r\nConnection: close\r\nContent-Length: 0\r\n\r\n")
            return
        if method.upper() == "CONNECT":
            host, port = _split_host_port(target, None)
            if host is None:
                _send(sock, b"HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n")
                return
            # Like the real engines: the tunnel is confirmed before the destination is dialled,
            # so a rejected or failed destination shows up as a closed connection.
            _send(sock, b"HTTP/1.1 200 Connection established\r\n\r\n")
            first = rest
        else:
            m = re.match(r"^http://([^/]+)(/.*)?$", target, re.I)
            if not m:
                _send(sock, b"HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n")
                return
            host, port = _split_host_port(m.group(1), 80)
            if host is None:
                _send(sock, b"HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n")
                return
            request = "%s %s HTTP/1.1\r\n" % (method, m.group(2) or "/")
            request += "".join(h + "\r\n" for h in headers if h) + "Connection: close\r\n\r\n"
            first = request.encode("latin-1") + rest
        route = engine.route(inbound.tag, host, port)
        if route.kind == "reject":
            engine.log_route(inbound.tag, host, port, route, None)
            return
        try:
            upstream = engine.dialer.dial(host, port, route.kind == "tunnel")
        except DialError as e:
            engine.log_route(inbound.tag, host, port, route, str(e))
            if method.upper() != "CONNECT":
                _send(sock, b"HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\nContent-Length: 0\r\n\r\n")
            return
        engine.log_route(inbound.tag, host, port, route, None)
        cid = engine.traffic.open_connection({
            "metadata": {"network": "tcp", "type": "HTTP", "host": host, "destinationPort": str(port),
                         "sourceIP": self.client_address[0], "sourcePort": str(self.client_address[1])},
            "chains": [route.outbound], "rule": inbound.tag, "rulePayload": ""})
        try:
            if first:
                upstream.sendall(first)
                engine.traffic.count(cid, len(first), 0)
            _relay(sock, upstream, lambda up, down: engine.traffic.count(cid, up, down))
        except OSError:
            pass
        finally:
            engine.traffic.close_connection(cid)
            upstream.close()


def _read_head(sock):
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(4096)
        if not chunk:
            raise ValueError("closed before request head")
        buf += chunk
        if len(buf) > _HEAD_LIMIT:
            raise ValueError("request head too large")
    head, _, rest = buf.partition(b"\r\n\r\n")
    return head.decode("latin-1"), rest


def _split_host_port(text, default_port):
    m = re.match(r"^\[([0-9a-fA-F:.]+)\](?::(\d+))?$", text) or re.match(r"^([^:\[\]]+)(?::(\d+))?$", text)
    if not m:
        return None, None
    port = m.group(2)
    if port is None:
        if default_port is None:
            return None, None
        port = default_port
    port = int(port)
    if not 0 < port < 65536:
        return None, None
    return m.group(1), port


def _send(sock, data):
    try:
        sock.sendall(data)
    except OSError:
        pass


def _relay(a, b, count):
    a.settimeout(None)
    b.settimeout(None)
    open_ends = {a: b, b: a}
    while open_ends:
        readable, _, _ = select.select(list(open_ends), [], [], 300)
        if not readable:
            return  # idle for five minutes
        for src in readable:
            dst = open_ends.get(src)
            if dst is None:
                continue
            data = src.recv(65536)
            if not data:
                del open_ends[src]
                try:
                    dst.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                continue
            dst.sendall(data)
            if src is a:
                count(len(data), 0)
            else:
                count(0, len(data))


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
