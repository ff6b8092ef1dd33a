#!/usr/bin/env python3
"""The connectivity-probe endpoint for tests and the demo: HTTPS on an ephemeral loopback port, 204 to every request.
Like the real endpoint it keeps the connection for the next request (a minute at most between two).

Usage: probe_endpoint.py <cert> <key> <port file>
Writes the port to <port file> once listening; appends one line per answered request to <port file>.log.
"""
import socket, ssl, sys, threading

cert, key, port_file = sys.argv[1:4]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", 0))
server.listen(16)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.getsockname()[1]))
import os
os.replace(port_file + ".tmp", port_file)


def serve(conn):
    try:
        with ctx.wrap_socket(conn, server_side=True) as tls:
            tls.settimeout(5)
            data = b""
            while True:
                while b"\r\n\r\n" not in data:
                    chunk = tls.recv(4096)
                    if not chunk:
                        return
                    data += chunk
                data = data.split(b"\r\n\r\n", 1)[1]
                tls.sendall(b"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n")
                with open(port_file + ".log", "a") as log:
                    log.write("204\n")
                tls.settimeout(60)
    except OSError:
        pass


while True:
    c, _ = server.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
