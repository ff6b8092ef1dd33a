"""Command line, certificates, the ready file, and the servers' life."""

import argparse
import json
import os
import signal
import ssl
import sys
import tempfile
import threading
import urllib.parse

from .admin import AdminServer
from .fixtures import DEFAULT_ACCOUNTS
from .panel_server import TlsPanelServer
from .state import PanelState


def make_context(cert_dir, name):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(os.path.join(cert_dir, name + ".crt"), os.path.join(cert_dir, name + ".key"))
    ctx.set_alpn_protocols(["http/1.1"])

    def remember_sni(sock, server_name, _ctx):
        try:
            sock.kiv_sni = server_name
        except AttributeError:
            pass
    ctx.sni_callback = remember_sni
    return ctx


def write_ready_file(path, content):
    directory = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(prefix=".ready-", dir=directory)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            json.dump(content, f)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def parse_args(argv):
    p = argparse.ArgumentParser(description="Local HTTPS stand-in for the Kiv B2B service's panel.")
    p.add_argument("--host-cert", required=True, metavar="DIR",
                   help="directory made by make-dev-ca (panel.crt/key, rogue.crt/key)")
    p.add_argument("--port", type=int, action="append", metavar="N",
                   help="HTTPS port, repeatable; 0 picks a free port (default: one free port)")
    p.add_argument("--bind", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    p.add_argument("--admin-port", type=int, default=0, metavar="N",
                   help="plain-HTTP admin API port on 127.0.0.1 (default: a free port)")
    p.add_argument("--ready-file", metavar="F", help="written atomically once listening")
    p.add_argument("--accounts", default=DEFAULT_ACCOUNTS, metavar="FILE",
                   help="accounts and codes (default: fixtures/accounts.json)")
    p.add_argument("--public-base", metavar="URL",
                   help="origin used in the subscription URLs that enrollment hands out "
                        "(default: the Host the client asked for)")
    p.add_argument("--public-host", default="panel.kiv.test",
                   help="host used when a request carries no usable Host header")
    p.add_argument("--quiet", action="store_true", help="no banner and no request log on stderr")
    args = p.parse_args(argv)
    args.port = args.port or [0]
    for port in args.port + [args.admin_port]:
        if not 0 <= port <= 65535:
            p.error("ports must be between 0 and 65535")
    if args.public_base:
        u = urllib.parse.urlsplit(args.public_base)
        if u.scheme != "https" or not u.hostname or u.path not in ("", "/"):
            p.error("--public-base must be an https origin such as https://panel.kiv.test:9443")
    return args


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    try:
        state = PanelState(args.accounts, args.public_base)
        context = make_context(args.host_cert, "panel")
        rogue = make_context(args.host_cert, "rogue")
    except (OSError, ValueError, ssl.SSLError, KeyError) as e:
        sys.stderr.write("kiv_panel: cannot start: %s\n" % e)
        return 2

    stopping = threading.Event()
    servers = []
    try:
        for port in args.port:
            servers.append(TlsPanelServer(args.bind, port, state, context, rogue, stopping, args.quiet,
                                          args.public_host))
        admin = AdminServer(args.admin_port, state, args.quiet)
    except OSError as e:
        sys.stderr.write("kiv_panel: cannot listen: %s\n" % e)
        for s in servers:
            s.server_close()
        return 2
    servers.append(admin)

    def on_signal(_signum, _frame):
        stopping.set()
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)

    threads = []
    for s in servers:
        t = threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True)
        t.start()
        threads.append(t)

    ports = [s.port for s in servers[:-1]]
    if args.ready_file:
        write_ready_file(args.ready_file, {"ports": ports, "admin_port": admin.port, "pid": os.getpid()})
    if not args.quiet:
        print("Kiv local panel on " + ", ".join("https://%s:%d" % (args.bind, p) for p in ports))
        print("Admin API on http://127.0.0.1:%d" % admin.port)
        print("Demo enrollment codes:")
        for code, who, outcome in state.codes_table():
            print("  %-14s %-14s %s" % (code, who, outcome))
        sys.stdout.flush()

    while not stopping.wait(1.0):
        pass
    stoppers = [threading.Thread(target=s.shutdown) for s in servers]
    for t in stoppers:
        t.start()
    for t in stoppers:
        t.join()
    for s in servers:
        s.server_close()
    return 0
