#!/usr/bin/env python3
"""Stand-in for the Xray engine: `run -c FILE` (and `run -test`) with Xray's command line, log
format, exit codes, geodata lookup, HTTP proxy inbounds and TUN interface registration.
See README.md."""

import os
import json
import re
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))

import standin_common as sc  # noqa: E402
from standin_proxy import Dialer, HttpProxyInbound, Route, is_ip_literal  # noqa: E402
from standin_runner import Runner, Traffic  # noqa: E402
import xray_schema as xs  # noqa: E402
from xray_build import build  # noqa: E402
from xray_json import XrayError  # noqa: E402
from xray_trace import trace  # noqa: E402

# core/core.go Version_x/y/z; the build is the release's short commit (release.yml: git describe --always).
BUILDS = {"26.4.15": "c5edc12", "26.4.17": "b465036", "26.4.25": "b4f0898", "26.5.3": "228f1e1",
          "26.5.9": "1bdb488", "26.6.1": "94ffd50", "26.1.13": "9a121a4", "26.3.27": "d2758a0",
          "25.8.3": "bd86732"}
VERSION = sc.Hooks(os.getcwd()).get("XRAY_VERSION", "26.4.15") or "26.4.15"
MAX_CONFIG_BYTES = 8 << 20
EXIT_START_FAILED = 23
LEVELS = ["debug", "info", "warning", "error"]
RULE_FIELDS = {"type", "outboundTag", "balancerTag", "ruleTag", "domainMatcher"}


class StartError(Exception):
    pass


def _now():
    t = time.time()
    return time.strftime("%Y/%m/%d %H:%M:%S", time.localtime(t)) + ".%06d" % int((t % 1) * 1e6)


# ---------------------------------------------------------------------------------------------
# Configuration checks.

def _tags(items, what):
    tags = {}
    for i, item in enumerate(items):
        if not isinstance(item, dict):
            raise StartError("infra/conf: failed to build %s config at index %d > not an object" % (what, i))
        tag = item.get("tag")
        if tag:
            if tag in tags:
                raise StartError("app/proxyman/%s: existing tag found: %s" % (what, tag))
            tags[tag] = item
    return tags


def _list(obj, key):
    value = obj.get(key)
    if value is None:
        return []
    if not isinstance(value, list):
        raise StartError("infra/conf: %s: expected array" % key)
    return value


def load(path):
    """Builds the file as `xray run` does; returns the model or raises StartError with Xray's text."""
    try:
        if os.path.getsize(path) > MAX_CONFIG_BYTES:
            raise StartError("infra/conf/serial: failed to read config: &{Name:%s Format:json} > "
                             "configuration larger than %d bytes" % (path, MAX_CONFIG_BYTES))
    except OSError:
        pass
    config, err = sc.load_json_file(path)
    if err:
        # infra/conf/serial/builder.go mergeConfigs
        raise StartError("infra/conf/serial: failed to decode config: &{Name:%s Format:json} > "
                         "infra/conf/serial: failed to read config file > %s" % (path, err))
    with open(path, "rb") as f:
        text = f.read().decode("utf-8")
    exe_dir = os.path.dirname(os.path.realpath(__file__))
    try:
        return config, build(text, xs.parse_version(VERSION), exe_dir)
    except XrayError as e:
        message = str(e)
        if message.startswith("infra/conf/serial: failed to read config file"):
            message = "infra/conf/serial: failed to decode config: &{Name:%s Format:json} > %s" % (path, message)
        raise StartError(message)


# ---------------------------------------------------------------------------------------------
# The running engine.

class Engine:
    def __init__(self, config, hooks):
        self.config = config
        self.hooks = hooks
        self.sink = sc.LineSink()
        log = config.get("log") if isinstance(config.get("log"), dict) else {}
        level = str(log.get("loglevel", "warning")).lower()
        self.level = LEVELS.index(level) if level in LEVELS else (99 if level == "none" else 2)
        self.log_target = log.get("error") or "stdout"
        self.dialer = Dialer(hooks)
        self.traffic = Traffic(hooks)
        self.outbounds = [o for o in config.get("outbounds") or [] if isinstance(o, dict)]
        self.by_tag = {o.get("tag"): o for o in self.outbounds if o.get("tag")}
        self.routing = config.get("routing") or {}

    def log(self, level, message):
        if LEVELS.index(level) < self.level:
            return
        self.sink.write(self.log_target, "%s [%s] %s" % (_now(), level.capitalize(), message))

    def log_route(self, inbound_tag, host, port, route, error):
        dest = "tcp:%s:%d" % (host, port)
        if error:
            self.log("info", "proxy/%s: failed to open connection to %s > %s"
                     % (self.by_tag.get(route.outbound, {}).get("protocol", "freedom"), dest, error))
        else:
            self.log("info", "app/dispatcher: taking detour [%s] for [%s]" % (route.outbound, dest))

    @staticmethod
    def _domain_match(entries, host):
        h = host.lower()
        if is_ip_literal(h):
            return False
        for e in entries:
            if not isinstance(e, str):
                continue
            kind, sep, value = e.partition(":")
            if not sep:
                kind, value = "keyword", e
            value = value.lower()
            if kind == "full" and h == value:
                return True
            if kind == "domain" and (h == value or h.endswith("." + value)):
                return True
            if kind == "keyword" and value in h:
                return True
            if kind == "regexp":
                try:
                    if re.search(value, h):
                        return True
                except re.error:
                    continue
        return False

    def _match(self, rule, inbound_tag, host, port):
        for key, value in rule.items():
            if key in RULE_FIELDS:
                continue
            if key == "inboundTag":
                if inbound_tag not in sc.as_list(value):
                    return False
            elif key == "domain" or key == "domains":
                if not self._domain_match(sc.as_list(value), host):
                    return False
            elif key == "ip":
                if not sc.ip_in(sc.as_list(value), host):
                    return False
            elif key == "port":
                if not sc.port_matches(value, port):
                    return False
            elif key == "network":
                if "tcp" not in [n.strip() for n in str(value).split(",")]:
                    return False
            else:
                return False  # sniffed protocol, source, user...: not known here, so no match
        return True

    def route(self, inbound_tag, host, port):
        target = None
        for rule in sc.as_list(self.routing.get("rules")):
            if isinstance(rule, dict) and self._match(rule, inbound_tag, host, port):
                target = rule.get("outboundTag")
                if not target:
                    balancer = next((b for b in sc.as_list(self.routing.get("balancers"))
                                     if isinstance(b, dict) and b.get("tag") == rule.get("balancerTag")), {})
                    prefixes = sc.as_list(balancer.get("selector"))
                    target = next((o.get("tag") for o in self.outbounds
                                   if any(str(o.get("tag", "")).startswith(p) for p in prefixes)), None)
                break
        outbound = self.by_tag.get(target) if target else (self.outbounds[0] if self.outbounds else None)
        if outbound is None:
            return Route("reject", target)
        tag = outbound.get("tag", "")
        proto = outbound.get("protocol")
        if proto in ("blackhole", "dns"):
            return Route("reject", tag)
        if proto == "freedom":
            return Route("direct", tag)
        return Route("tunnel", tag)


# ---------------------------------------------------------------------------------------------
# Command line.

def parse_args(argv):
    args = list(argv)
    command = "run"
    if args and not args[0].startswith("-"):
        command = args.pop(0)
    opts = {"configs": [], "test": False}
    i = 0
    while i < len(args):
        a = args[i]
        name, eq, value = a.partition("=")
        name = "-" + name.lstrip("-")
        if name in ("-c", "-config"):
            if not eq:
                if i + 1 >= len(args):
                    usage("flag needs an argument: " + a)
                value = args[i + 1]
                i += 1
            opts["configs"].append(value)
        elif name == "-test":
            opts["test"] = True
        elif name in ("-format", "-confdir"):
            if not eq:
                i += 1
        elif name == "-dump":
            pass
        else:
            usage("flag provided but not defined: " + a)
        i += 1
    return command, opts


def usage(message):
    sys.stderr.write(message + "\nUsage: xray run [-c config.json] [-test]\n")
    sys.stderr.flush()
    sc.exit_now(1)


def fail_start(path, message):
    # Xray reports start failures on standard output and exits 23.
    sys.stdout.write("Failed to start: main: failed to load config files: [%s] > %s\n" % (path, message))
    sys.stdout.flush()
    sc.exit_now(EXIT_START_FAILED)


def banner():
    # core/core.go VersionStatement; the toolchain is the Go line of the release's go.mod.
    go = "go1.26.2" if xs.parse_version(VERSION) >= (26, 3, 0) else "go1.25.5"
    sys.stdout.write("Xray %s (Xray, Penetrates Everything.) %s (%s linux/amd64)\n"
                     "A unified platform for anti-censorship.\n" % (VERSION, BUILDS.get(VERSION, "Custom"), go))
    sys.stdout.flush()


def kiv_trace(argv):
    """Stand-in only: the path of a lookup and a connection, as JSON."""
    opts = {"-c": None, "--domain": None, "--ip": "203.0.113.99", "--port": "443", "--network": "tcp",
            "--protocol": "tls", "--dns-server": None}
    i = 0
    while i < len(argv):
        if argv[i] not in opts or i + 1 >= len(argv):
            usage("kiv-trace: bad argument: " + argv[i])
        opts[argv[i]] = argv[i + 1]
        i += 2
    if not opts["-c"] or not opts["--domain"] or not opts["--port"].isdigit() \
            or opts["--network"] not in ("tcp", "udp") or opts["--protocol"] not in ("tls", "http", "quic", "none"):
        usage("kiv-trace: -c FILE --domain NAME [--ip ADDR] [--port N] [--network tcp|udp] [--protocol tls|http|quic]")
    try:
        _, model = load(opts["-c"])
    except StartError as e:
        fail_start(opts["-c"], str(e))
    protocol = None if opts["--protocol"] == "none" else opts["--protocol"]
    report = trace(model, opts["--domain"], opts["--ip"], int(opts["--port"]), opts["--network"], protocol,
                      opts["--dns-server"])
    sys.stdout.write(json.dumps(report, sort_keys=True) + "\n")
    sys.stdout.flush()
    return 0


def main(argv):
    if argv and argv[0] in ("version", "-version"):
        banner()
        return 0
    if argv and argv[0] == "kiv-trace":
        return kiv_trace(argv[1:])
    command, opts = parse_args(argv)
    if command != "run":
        usage('xray: unknown command "%s"' % command)
    banner()
    path = opts["configs"][0] if opts["configs"] else "config.json"
    sys.stdout.write("%s [Info] infra/conf/serial: Reading config: &{Name:%s Format:json}\n" % (_now(), path))
    sys.stdout.flush()
    config_dir = os.path.dirname(os.path.abspath(path))
    hooks = sc.Hooks(config_dir)
    try:
        forced = hooks.get("CHECK_FAIL", "") if opts["test"] else ""
        if forced:
            raise StartError(forced)
        config, _ = load(path)
    except StartError as e:
        fail_start(path, str(e))
    if opts["test"]:
        sys.stdout.write("Configuration OK.\n")
        sys.stdout.flush()
        sc.exit_now(0)

    engine = Engine(config, hooks)
    runner = Runner(hooks, engine.sink, "stdout", config_dir)
    runner.install_signals()
    slow = hooks.get_int("SLOW_START_MS", 0)
    if slow and not runner.sleep(slow):
        sc.exit_now(0)

    # The adapter comes up before the listeners, so an open inbound port implies the tunnel row.
    tun_alias = next(((i.get("settings") or {}).get("name") or "xray0" for i in config.get("inbounds") or []
                      if i.get("protocol") == "tun"), None)
    if tun_alias:
        runner.register_interface(tun_alias)
    servers = []
    for i, inbound in enumerate(config.get("inbounds") or []):
        if inbound.get("protocol") != "http":
            continue
        listen = inbound.get("listen") or "0.0.0.0"
        port = inbound.get("port") or 0
        users = [(str(a.get("user", "")), str(a.get("pass", "")))
                 for a in (inbound.get("settings") or {}).get("accounts") or [] if isinstance(a, dict)]
        tag = inbound.get("tag") or "inbound-%d" % i
        try:
            servers.append(HttpProxyInbound(engine, tag, listen, int(port), users))
        except (OSError, ValueError) as e:
            sys.stdout.write("Failed to start: app/proxyman/inbound: failed to listen TCP on %s > "
                             "transport/internet: failed to listen on address: %s:%s > listen tcp %s:%s: bind: %s\n"
                             % (port, listen, port, listen, port, str(getattr(e, "strerror", e) or e).lower()))
            sys.stdout.flush()
            runner.unregister_interface()
            sc.exit_now(EXIT_START_FAILED)

    for s in servers:
        s.start()
        runner.cleanups.append(s.stop)
    engine.log("warning", "core: Xray %s started" % VERSION)
    runner.emit_startup_hooks()
    try:
        runner.loop(engine.traffic)
    finally:
        runner.shutdown()
    sc.exit_now(0)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
