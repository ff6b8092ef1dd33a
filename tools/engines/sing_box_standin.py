#!/usr/bin/env python3
"""Stand-in for the sing-box engine: `check` and `run` with sing-box's command line, log format,
exit codes, Clash API, HTTP proxy inbounds and TUN interface registration. See README.md."""

import json
import os
import socket
import sys
import threading
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))

import standin_common as sc  # noqa: E402
import singbox_version as claim  # noqa: E402
from standin_proxy import HttpProxyInbound  # noqa: E402
from standin_runner import Runner  # noqa: E402
from singbox_check import (  # noqa: E402
    create_reports, decode, fatal, load_rule_sets, parse_controller, validate, warn_line)
from singbox_clash_api import ClashServer  # noqa: E402
from singbox_engine import Engine  # noqa: E402
from singbox_trace import SNIFFABLE, parse_ip, trace  # noqa: E402


# Inbounds that listen on a port of their own (besides http and mixed, which proxy here).
LISTENING_INBOUNDS = {"socks", "direct", "redirect", "tproxy", "shadowsocks", "vmess", "trojan", "naive",
                      "hysteria", "hysteria2", "shadowtls", "tuic", "vless", "anytls"}


class _PortListener:
    """Binds a TCP port and closes every connection it accepts."""

    def __init__(self, listen, port):
        family = socket.AF_INET6 if ":" in listen else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((listen, int(port)))
        self.sock.listen(8)
        self.thread = threading.Thread(target=self._accept, daemon=True)

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            conn.close()

    def start(self):
        self.thread.start()

    def stop(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


def usage_error(message):
    sys.stderr.write("Error: " + message + "\n")
    sys.stderr.flush()
    sc.exit_now(1)


# ---------------------------------------------------------------------------------------------
# Command line.

def parse_args(argv):
    if not argv:
        usage_error("missing command")
    command = argv[0]
    opts = {"configs": [], "dir": None}
    i = 1
    while i < len(argv):
        a = argv[i]
        if a in ("-c", "--config", "-D", "--directory", "-C", "--config-directory"):
            if i + 1 >= len(argv):
                usage_error("flag needs an argument: " + a)
            value = argv[i + 1]
            if a in ("-c", "--config"):
                opts["configs"].append(value)
            elif a in ("-D", "--directory"):
                opts["dir"] = value
            else:
                opts.setdefault("config_dirs", []).append(value)
            i += 2
        elif a == "--disable-color":
            i += 1
        elif command == "kiv-trace" and a in TRACE_FLAGS:
            if i + 1 >= len(argv):
                usage_error("flag needs an argument: " + a)
            opts[a[2:]] = argv[i + 1]
            i += 2
        else:
            usage_error("unknown flag: " + a)
    return command, opts


TRACE_FLAGS = ("--domain", "--ip", "--port", "--network", "--protocol")


def _trace_args(opts):
    domain = opts.get("domain")
    if not domain or len(domain) > 253:
        usage_error("kiv-trace needs --domain NAME")
    ip = opts.get("ip", "203.0.113.99")
    if parse_ip(ip) is None:
        usage_error("invalid --ip: " + ip)
    port = opts.get("port", "443")
    if not port.isdigit() or not 0 < int(port) < 65536:
        usage_error("invalid --port: " + port)
    network = opts.get("network", "tcp")
    if network not in ("tcp", "udp"):
        usage_error("invalid --network: " + network)
    protocol = opts.get("protocol", "tls")
    if protocol not in SNIFFABLE:
        usage_error("invalid --protocol: " + protocol)
    return domain, str(parse_ip(ip)), int(port), network, protocol


def load_config(opts):
    if opts["dir"]:
        try:
            os.chdir(opts["dir"])
        except OSError as e:
            fatal("chdir %s: %s" % (opts["dir"], (e.strerror or str(e)).lower()))
    paths = opts["configs"] or []
    for d in opts.get("config_dirs", []):
        try:
            paths += sorted(os.path.join(d, n) for n in os.listdir(d) if n.endswith(".json"))
        except OSError as e:
            fatal("read config directory at %s: %s" % (d, (e.strerror or str(e)).lower()))
    if not paths:
        paths = ["config.json"]
    merged = None
    for path in paths:
        data, err = sc.load_json_file(path)
        if err:
            if err.startswith("open "):
                fatal("read config at %s: %s" % (path, err))
            fatal("decode config at %s: %s" % (path, err))
        if merged is None:
            merged = data
        elif isinstance(merged, dict) and isinstance(data, dict):
            for k, v in data.items():
                if isinstance(v, list) and isinstance(merged.get(k), list):
                    merged[k] = merged[k] + v
                else:
                    merged[k] = v
    return merged, os.path.abspath(paths[0])


def prepare(opts, service_prefix):
    """Reads, decodes and checks the configuration as box.New does; returns (config, path, hooks,
    rule-set contents). cmd_run.go wraps box.New's error in "create service", cmd_check.go does not."""
    config, path = load_config(opts)
    hooks = sc.Hooks(os.path.dirname(path))
    claim.use_version(hooks)
    forced = hooks.get("CHECK_FAIL", "") if not service_prefix else ""
    if forced:
        fatal(forced)
    ctx = decode(config, opts["configs"][0] if opts["configs"] else "config.json", os.environ, warn_line)
    create_reports(config, ctx)
    try:
        rule_sets = load_rule_sets(config)
        validate(config, os.environ)
    except sc.ConfigError as e:
        message = str(e)
        if message.startswith("create service: "):
            message = message[len("create service: "):]
        fatal(service_prefix + message)
    return config, path, hooks, rule_sets


def cmd_check(opts):
    prepare(opts, "")
    sc.exit_now(0)


def cmd_trace(opts):
    args = _trace_args(opts)
    config, path, hooks, rule_sets = prepare(opts, "")
    engine = Engine(config, path, hooks)
    sys.stdout.write(json.dumps(trace(config, engine, rule_sets, *args), sort_keys=True) + "\n")
    sc.exit_now(0)


def cmd_run(opts):
    config, path, hooks, rule_sets = prepare(opts, "create service: ")
    config_dir = os.path.dirname(path)
    engine = Engine(config, path, hooks)
    runner = Runner(hooks, engine.sink, "stderr", config_dir)
    runner.install_signals()

    slow = hooks.get_int("SLOW_START_MS", 0)
    if slow and not runner.sleep(slow):
        sc.exit_now(0)

    # option/inbound.go: legacy inbound fields (sniff, ...) are decoded without a report in 1.12 and
    # 1.13 (1.13 ignores them); the only check sits on outbounds with listen fields.

    # The adapter comes up before the listeners, so an open API port implies the tunnel row.
    tun_alias = None
    for inbound in config.get("inbounds") or []:
        if inbound.get("type") == "tun":
            tun_alias = inbound.get("interface_name") or "tun0"
            break
    if tun_alias:
        runner.register_interface(tun_alias)

    def die(message):
        runner.unregister_interface()
        fatal(message)

    servers = []
    api = ((config.get("experimental") or {}).get("clash_api") or {})
    controller = api.get("external_controller")
    if controller:
        host, port = parse_controller(controller)
        try:
            clash = ClashServer((host, port), engine, api.get("secret") or "")
        except OSError as e:
            die("start service: start clash-server: listen tcp %s: bind: %s"
                  % (controller, (e.strerror or str(e)).lower()))
        servers.append(clash)
    for i, inbound in enumerate(config.get("inbounds") or []):
        if inbound.get("type") in LISTENING_INBOUNDS and inbound.get("listen_port"):
            # Other listening protocols carry no traffic here, but their port is bound as the
            # engine would bind it, so that tests can see what a configuration opens.
            tag = inbound.get("tag") or str(i)
            listen = inbound.get("listen") or "127.0.0.1"
            try:
                servers.append(_PortListener(listen, inbound["listen_port"]))
            except (OSError, TypeError, OverflowError) as e:
                die("start service: start inbound/%s[%s]: listen tcp %s:%s: bind: %s"
                    % (inbound.get("type"), tag, listen, inbound.get("listen_port"), str(e).lower()))
            continue
        if inbound.get("type") not in ("http", "mixed"):
            continue
        listen = inbound.get("listen") or "127.0.0.1"
        port = inbound.get("listen_port") or 0
        users = [(str(u.get("username", "")), str(u.get("password", "")))
                 for u in inbound.get("users") or [] if isinstance(u, dict)]
        tag = inbound.get("tag") or str(i)
        try:
            servers.append(HttpProxyInbound(engine, tag, listen, port, users))
        except OSError as e:
            die("start service: start inbound/%s[%s]: listen tcp %s:%d: bind: %s"
                  % (inbound.get("type"), tag, listen, port, (e.strerror or str(e)).lower()))

    for s in servers:
        if isinstance(s, ClashServer):
            t = threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True)
            t.start()
            runner.cleanups.append(lambda s=s: (s.stopping.set(), s.shutdown(), s.server_close()))
        else:
            s.start()
            runner.cleanups.append(s.stop)
    if tun_alias:
        engine.log("info", "inbound/tun[%s]: started at %s" % (_tun_tag(config), tun_alias))
    if controller:
        engine.log("info", "clash-api: restful api listening at %s" % controller)
    engine.log("info", "sing-box started (%.2fs)" % (time.monotonic() - runner.started_at))
    runner.emit_startup_hooks()
    try:
        runner.loop(engine.traffic)
    finally:
        engine.log("info", "sing-box: closing")
        runner.shutdown()
    sc.exit_now(0)


def _tun_tag(config):
    for inbound in config.get("inbounds") or []:
        if inbound.get("type") == "tun":
            return inbound.get("tag") or "tun-in"
    return "tun-in"


def main(argv):
    if argv and argv[0] == "version":
        claim.use_version(sc.Hooks(os.getcwd()))
        # cmd/sing-box/cmd_version.go
        if "-n" in argv[1:] or "--name" in argv[1:]:
            sys.stdout.write(claim.VERSION + "\n")
            return 0
        sys.stdout.write("sing-box version %s\n\nEnvironment: go1.25.5 linux/amd64\n"
                         "Tags: with_gvisor,with_quic,with_dhcp,with_wireguard,with_utls,with_acme,with_clash_api\n"
                         "Revision: 0000000000000000000000000000000000000000\nCGO: disabled\n" % claim.VERSION)
        return 0
    command, opts = parse_args(argv)
    if command == "check":
        cmd_check(opts)
    elif command == "run":
        cmd_run(opts)
    elif command == "kiv-trace":
        cmd_trace(opts)
    else:
        usage_error('unknown command "%s" for "sing-box"' % command)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
