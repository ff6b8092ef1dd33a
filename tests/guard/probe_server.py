#!/usr/bin/env python3
"""Local stand-in for the connectivity-probe endpoint and the engine's health proxy.

Usage: probe_server.py <state dir> <cert> <key>
Listens on two ephemeral loopback ports and writes "<proxy port> <tls port>" to <dir>/ports.
- TLS server: answers every request with the status in <dir>/status (default 204) and appends
  "<monotonic ms> <status>" to <dir>/log for each answer.
- HTTP proxy: CONNECT only, basic auth "kivhealth:<token>" with the token in <dir>/token;
  the CONNECT target is mapped through KIV_PROBE_CONNECT_TO (HOST:PORT:ADDR:PORT2) when it matches.
"""
import base64, os, socket, ssl, sys, threading, time

state, cert, key = sys.argv[1:4]


def read(name, default):
    try:
        with open(os.path.join(state, name)) as f:
            return f.read().strip() or default
    except OSError:
        return default


def pump(a, b):
    try:
        while True:
            data = a.recv(65536)
            if not data:
                break
            b.sendall(data)
    except OSError:
        pass
    for s in (a, b):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def serve_tls(conn, ctx):
    try:
        tls = ctx.wrap_socket(conn, server_side=True)
        buf = b""
        while True:
            while b"\r\n\r\n" not in buf:
                data = tls.recv(4096)
                if not data:
                    return
                buf += data
            _, buf = buf.split(b"\r\n\r\n", 1)
            delay = float(read("delay", "0"))
            if delay:
                time.sleep(delay)
            status = int(read("status", "204"))
            with open(os.path.join(state, "log"), "a") as f:
                f.write("%d %d\n" % (int(time.monotonic() * 1000), status))
            body = b"" if status == 204 else b"ok"
            tls.sendall(b"HTTP/1.1 %d X\r\nContent-Length: %d\r\n\r\n%s" % (status, len(body), body))
    except (OSError, ssl.SSLError):
        pass
    finally:
        conn.close()


def serve_proxy(conn, tls_port):
    try:
        buf = b""
        while b"\r\n\r\n" not in buf:
            data = conn.recv(4096)
            if not data:
                return
            buf += data
        head = buf.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
        method, target, _ = head[0].split(" ", 2)
        auth = ""
        for line in head[1:]:
            k, _, v = line.partition(":")
            if k.strip().lower() == "proxy-authorization":
                auth = v.strip()
        expected = "Basic " + base64.b64encode(("kivhealth:" + read("token", "")).encode()).decode()
        if method != "CONNECT" or auth != expected:
            conn.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n")
            return
        host, _, port = target.rpartition(":")
        rule = os.environ.get("KIV_PROBE_CONNECT_TO", "").split(":")
        if len(rule) == 4 and rule[0] == host and rule[1] == port:
            host, port = rule[2], rule[3]
        up = socket.create_connection((host, int(port)), timeout=5)
        conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        t = threading.Thread(target=pump, args=(up, conn), daemon=True)
        t.start()
        pump(conn, up)
        t.join()
    except (OSError, ValueError):
        pass
    finally:
        conn.close()


def accept_loop(sock, fn, *args):
    while True:
        c, _ = sock.accept()
        threading.Thread(target=fn, args=(c,) + args, daemon=True).start()


ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
ctx.load_cert_chain(cert, key)
tls_sock = socket.create_server(("127.0.0.1", 0))
proxy_sock = socket.create_server(("127.0.0.1", 0))
tls_port = tls_sock.getsockname()[1]
threading.Thread(target=accept_loop, args=(tls_sock, serve_tls, ctx), daemon=True).start()
threading.Thread(target=accept_loop, args=(proxy_sock, serve_proxy, tls_port), daemon=True).start()
tmp = os.path.join(state, "ports.tmp")
with open(tmp, "w") as f:
    f.write("%d %d\n" % (proxy_sock.getsockname()[1], tls_port))
os.rename(tmp, os.path.join(state, "ports"))
while True:
    time.sleep(3600)
