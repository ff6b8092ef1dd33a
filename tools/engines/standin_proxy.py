"""Connections through a stand-in: outbound dialling (loopback only unless allowed) and the HTTP
proxy inbound both engines serve for health checks."""

import base64
import hmac
import ipaddress
import os
import re
import select
import socket
import socketserver
import threading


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
            host, port = split_host_port(target, None)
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
            host, port = split_host_port(m.group(1), 80)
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


def split_host_port(text, default_port):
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
