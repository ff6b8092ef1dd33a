#!/usr/bin/env python3
"""Stand-in for the sing-box engine: `check` and `run` with sing-box's command line, log format,
exit codes, Clash API, HTTP proxy inbounds and TUN interface registration. See README.md."""

import hmac
import ipaddress
import json
import os
import re
import socket
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))

import standin_common as sc  # noqa: E402
import singbox_schema as schema  # noqa: E402
import engine_data  # noqa: E402

# KIV_STANDIN_SINGBOX_VERSION (environment or hooks file) picks the claimed version; 1.13.x selects
# the 1.13 rules, anything else the 1.12 ones.
VERSION = "1.12.24"
MINOR = 12


def use_version(hooks):
    global VERSION, MINOR
    VERSION = hooks.get("SINGBOX_VERSION", "").strip()[:64] or "1.12.24"
    MINOR = 13 if VERSION.startswith("1.13.") else 12
LEVELS = ["trace", "debug", "info", "warn", "error", "fatal", "panic"]
KNOWN_OUTBOUNDS = {"direct", "block", "dns", "selector", "urltest", "socks", "http", "shadowsocks", "vmess",
                   "trojan", "wireguard", "hysteria", "vless", "shadowtls", "tuic", "hysteria2", "tor", "ssh",
                   "anytls"}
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


KNOWN_INBOUNDS = {"tun", "http", "mixed", "socks", "direct", "redirect", "tproxy", "shadowsocks", "vmess",
                  "trojan", "naive", "hysteria", "shadowtls", "tuic", "hysteria2", "vless", "anytls"}
PROXY_TYPES_FOR_API = {"direct": "Direct", "block": "Reject", "dns": "DNS", "selector": "Selector",
                       "urltest": "URLTest", "socks": "Socks", "http": "HTTP", "shadowsocks": "Shadowsocks",
                       "vmess": "VMess", "trojan": "Trojan", "wireguard": "WireGuard", "hysteria": "Hysteria",
                       "vless": "VLESS", "shadowtls": "ShadowTLS", "tuic": "TUIC", "hysteria2": "Hysteria2",
                       "tor": "Tor", "ssh": "SSH", "anytls": "AnyTLS"}
DEST_KEYS = ("domain", "domain_suffix", "domain_keyword", "domain_regex", "geosite", "geoip", "ip_cidr",
             "ip_is_private", "rule_set")
NON_CONDITION_KEYS = {"type", "mode", "rules", "invert", "outbound", "action", "server", "method",
                      "no_drop", "override_address", "override_port", "network_strategy", "fallback_delay",
                      "udp_disable_domain_unmapping", "udp_connect", "udp_timeout", "tls_fragment",
                      "sniffer", "timeout", "strategy", "disable_cache", "rewrite_ttl", "client_subnet",
                      "rule_set_ip_cidr_match_source", "rule_set_ip_cidr_accept_empty", "rcode", "answer",
                      "ns", "extra"}
SPECIAL_OUTBOUND_MESSAGE = ("legacy special outbounds is deprecated in sing-box 1.11.0 and will be removed in "
                            "sing-box 1.13.0, checkout documentation for migration")


def fatal(message):
    sys.stderr.write("FATAL[0000] " + message + "\n")
    sys.stderr.flush()
    sc.exit_now(1)


def usage_error(message):
    sys.stderr.write("Error: " + message + "\n")
    sys.stderr.flush()
    sc.exit_now(1)


# ---------------------------------------------------------------------------------------------
# Configuration checks (what `sing-box check` refuses).

def _tagged(items, what):
    tags = {}
    for i, item in enumerate(items):
        if not isinstance(item, dict):
            raise sc.ConfigError("decode config: %s[%d]: expected object" % (what, i))
        tag = item.get("tag")
        if tag is None or tag == "":
            continue
        if not isinstance(tag, str):
            raise sc.ConfigError("decode config: %s[%d].tag: expected string" % (what, i))
        if tag in tags:
            raise sc.ConfigError("create service: initialize %s[%d]: duplicate tag: %s" % (what, i, tag))
        tags[tag] = item
    return tags


def _list_member(obj, key, where):
    value = obj.get(key)
    if value is None:
        return []
    if not isinstance(value, list):
        raise sc.ConfigError("decode config: %s.%s: expected array" % (where, key))
    return value


def _walk_rules(rules):
    """Yields (index path text, rule) for every rule including logical sub-rules."""
    for i, rule in enumerate(rules):
        yield str(i), rule
        if isinstance(rule, dict) and rule.get("type") == "logical":
            for j, sub in _walk_rules(sc.as_list(rule.get("rules"))):
                yield "%d.%s" % (i, j), sub


def decode(config, path, env, warn):
    """Strict decoding as `readConfigAt` does; deprecation reports end the process as in the engine."""
    try:
        options, ctx = schema.decode(config, MINOR, env, warn)
    except schema.DecodeError as e:
        fatal("decode config at %s: %s" % (path, e))
    except schema.Fatal as e:
        _fatal_lines(e.lines)
    return ctx


def create_reports(config, ctx):
    try:
        schema.create_reports(config, ctx)
    except schema.Fatal as e:
        _fatal_lines(e.lines)


def _fatal_lines(lines):
    sys.stderr.write("".join(line + "\n" for line in lines))
    sys.stderr.flush()
    sc.exit_now(1)


def _warn_line(text):
    sys.stderr.write("WARN[0000] " + text + "\n")
    sys.stderr.flush()


def validate(config, env):
    if not isinstance(config, dict):
        raise sc.ConfigError("decode config: expected object")
    inbounds = _list_member(config, "inbounds", "")
    outbounds = _list_member(config, "outbounds", "")
    _tagged(inbounds, "inbound")
    for i, inbound in enumerate(inbounds):
        t = inbound.get("type")
        if t not in KNOWN_INBOUNDS:
            raise sc.ConfigError("decode config: inbounds[%d].type: unknown inbound type: %s" % (i, t))
        if t in ("http", "mixed", "socks"):
            port = inbound.get("listen_port")
            if port is not None and (not isinstance(port, int) or isinstance(port, bool) or not 0 <= port < 65536):
                raise sc.ConfigError("decode config: inbounds[%d].listen_port: invalid port" % i)
    out_tags = _tagged(outbounds, "outbound")
    for i, outbound in enumerate(outbounds):
        t = outbound.get("type")
        if t not in KNOWN_OUTBOUNDS:
            raise sc.ConfigError("decode config: outbounds[%d].type: unknown outbound type: %s" % (i, t))
    for i, outbound in enumerate(outbounds):
        tag = outbound.get("tag") or str(i)
        detour = outbound.get("detour")
        if detour:
            if detour not in out_tags:
                raise sc.ConfigError("create service: initialize outbound[%d]: detour outbound not found: %s"
                                     % (i, detour))
            if detour == outbound.get("tag"):
                raise sc.ConfigError("create service: initialize outbound[%d]: detour to itself" % i)
        if outbound.get("type") in ("selector", "urltest"):
            members = _list_member(outbound, "outbounds", "outbounds[%d]" % i)
            if not members:
                raise sc.ConfigError("create service: initialize outbound[%d]: missing tags" % i)
            for m in members:
                if m not in out_tags:
                    raise sc.ConfigError("create service: initialize outbound[%d]: outbound/%s[%s]: "
                                         "outbound not found: %s" % (i, outbound["type"], tag, m))
            default = outbound.get("default")
            if outbound.get("type") == "selector" and default and default not in members:
                raise sc.ConfigError("create service: initialize outbound[%d]: outbound/selector[%s]: "
                                     "default outbound not found: %s" % (i, tag, default))
    for i, inbound in enumerate(inbounds):
        detour = inbound.get("detour")
        if detour and detour not in {x.get("tag") for x in inbounds}:
            raise sc.ConfigError("create service: initialize inbound[%d]: detour inbound not found: %s" % (i, detour))

    route = config.get("route")
    if route is None:
        route = {}
    if not isinstance(route, dict):
        raise sc.ConfigError("decode config: route: expected object")
    rule_sets = _list_member(route, "rule_set", "route")
    rs_tags = _tagged(rule_sets, "rule-set")
    for i, rs in enumerate(rule_sets):
        kind = rs.get("type")
        if not rs.get("tag"):
            raise sc.ConfigError("create service: initialize rule-set[%d]: missing tag" % i)
        if kind == "local" and not rs.get("path"):
            raise sc.ConfigError("create service: initialize rule-set[%d]: missing path" % i)
        if kind == "remote" and not rs.get("url"):
            raise sc.ConfigError("create service: initialize rule-set[%d]: missing url" % i)
        if kind not in ("local", "remote", "inline"):
            raise sc.ConfigError("decode config: route.rule_set[%d].type: unknown rule-set type: %s" % (i, kind))
        detour = rs.get("download_detour")
        if detour and detour not in out_tags:
            raise sc.ConfigError("create service: initialize rule-set[%d]: download detour not found: %s"
                                 % (i, detour))
    final = route.get("final")
    if final and final not in out_tags:
        raise sc.ConfigError("create service: initialize router: default outbound not found: %s" % final)
    if not outbounds and final:
        raise sc.ConfigError("create service: initialize router: default outbound not found: %s" % final)

    def check_rule_sets(rule, where):
        for ref in sc.as_list(rule.get("rule_set")):
            if ref not in rs_tags:
                raise sc.ConfigError("create service: initialize router: %s: rule-set not found: %s" % (where, ref))

    for path, rule in _walk_rules(_list_member(route, "rules", "route")):
        if not isinstance(rule, dict):
            raise sc.ConfigError("decode config: route.rules[%s]: expected object" % path)
        where = "parse route rule[%s]" % path
        out = rule.get("outbound")
        action = rule.get("action", "route" if out else None)
        if action == "route" and "." not in path and not out:
            raise sc.ConfigError("create service: initialize router: %s: missing outbound" % where)
        if out and out not in out_tags:
            raise sc.ConfigError("create service: initialize router: %s: outbound not found: %s" % (where, out))
        check_rule_sets(rule, where)

    dns = config.get("dns")
    if dns is None:
        dns = {}
    if not isinstance(dns, dict):
        raise sc.ConfigError("decode config: dns: expected object")
    servers = _list_member(dns, "servers", "dns")
    dns_tags = _tagged(servers, "dns server")
    for i, server in enumerate(servers):
        detour = server.get("detour")
        if detour and detour not in out_tags:
            raise sc.ConfigError("create service: initialize DNS server[%d]: detour outbound not found: %s"
                                 % (i, detour))
        resolver = server.get("address_resolver")
        if resolver and resolver not in dns_tags:
            raise sc.ConfigError("create service: initialize DNS server[%d]: address resolver not found: %s"
                                 % (i, resolver))
    dns_final = dns.get("final")
    if dns_final and dns_final not in dns_tags:
        raise sc.ConfigError("create service: initialize DNS router: default DNS server not found: %s" % dns_final)
    for path, rule in _walk_rules(_list_member(dns, "rules", "dns")):
        if not isinstance(rule, dict):
            raise sc.ConfigError("decode config: dns.rules[%s]: expected object" % path)
        where = "parse dns rule[%s]" % path
        server = rule.get("server")
        if server and server not in dns_tags:
            raise sc.ConfigError("create service: initialize DNS router: %s: DNS server not found: %s"
                                 % (where, server))
        check_rule_sets(rule, where)

    experimental = config.get("experimental")
    if experimental is None:
        experimental = {}
    if not isinstance(experimental, dict):
        raise sc.ConfigError("decode config: experimental: expected object")
    api = experimental.get("clash_api")
    if api is not None:
        if not isinstance(api, dict):
            raise sc.ConfigError("decode config: experimental.clash_api: expected object")
        controller = api.get("external_controller")
        if controller and _parse_controller(controller) is None:
            raise sc.ConfigError("create service: create clash-server: invalid external_controller: %s" % controller)
    return config


def _parse_controller(text):
    if not isinstance(text, str):
        return None
    host, port = sc._split_host_port(text, None)
    if host is None:
        if text.startswith(":") and text[1:].isdigit():
            return "0.0.0.0", int(text[1:])
        return None
    return host, port


# ---------------------------------------------------------------------------------------------
# The running engine.

class Engine:
    def __init__(self, config, config_path, hooks):
        self.config = config
        self.config_path = config_path
        self.hooks = hooks
        self.sink = sc.LineSink()
        log = config.get("log") if isinstance(config.get("log"), dict) else {}
        self.log_disabled = bool(log.get("disabled"))
        level = log.get("level", "info")
        self.level = LEVELS.index(level) if level in LEVELS else 2
        self.log_timestamp = bool(log.get("timestamp"))
        self.log_target = log.get("output") or "stderr"
        self.base_time = time.monotonic()
        self.dialer = sc.Dialer(hooks)
        self.traffic = sc.Traffic(hooks)
        self.outbounds = {o["tag"]: o for o in config.get("outbounds") or [] if o.get("tag")}
        self.outbound_order = [o.get("tag") for o in config.get("outbounds") or []]
        self.selection = {}
        for tag, o in self.outbounds.items():
            if o.get("type") in ("selector", "urltest"):
                members = o.get("outbounds") or []
                self.selection[tag] = o.get("default") if o.get("type") == "selector" and o.get("default") \
                    else (members[0] if members else None)
        # As the engine: with the cache file on, a selector's stored choice (made through the Clash
        # API) wins over its configured default at every later start, while it is still a member.
        self.cache_path = self._cache_file_path(config)
        for tag, member in self._read_cache().get("selected", {}).items():
            o = self.outbounds.get(tag)
            if o and o.get("type") == "selector" and member in (o.get("outbounds") or []):
                self.selection[tag] = member
        self.selection_lock = threading.Lock()
        self.route_cfg = config.get("route") or {}
        # What the Clash API was asked, for tests: delay requests, outbounds probed by them, and
        # selector switches.
        self.stats = {"delay_requests": 0, "delay_probes": 0, "select_requests": 0}
        self.stats_lock = threading.Lock()
        self.probes = []

    def count(self, **increments):
        with self.stats_lock:
            for key, n in increments.items():
                self.stats[key] += n

    # Log lines in sing-box's format.
    def log(self, level, message):
        if self.log_disabled or LEVELS.index(level) < self.level:
            return
        name = level.upper()
        if self.log_timestamp:
            line = time.strftime("%z %Y-%m-%d %H:%M:%S") + " " + name + " " + message
        else:
            line = "%s[%04d] %s" % (name, int(time.monotonic() - self.base_time), message)
        self.sink.write(self.log_target, line)

    def log_route(self, inbound_tag, host, port, route, error):
        dest = "%s:%d" % (host, port)
        if route.kind == "reject":
            self.log("info", "inbound/http[%s]: inbound connection to %s rejected by rule" % (inbound_tag, dest))
        elif error:
            self.log("error", "outbound/%s[%s]: open outbound connection: %s"
                     % (self.outbounds.get(route.outbound, {}).get("type", "direct"), route.outbound, error))
        else:
            self.log("info", "outbound/%s[%s]: outbound connection to %s"
                     % (self.outbounds.get(route.outbound, {}).get("type", "direct"), route.outbound, dest))

    # Routing of proxy inbound connections.
    def _match_default(self, rule, inbound_tag, host, port):
        for key, value in rule.items():
            if key in NON_CONDITION_KEYS or key in DEST_KEYS:
                continue
            if key == "inbound":
                if inbound_tag not in sc.as_list(value):
                    return False
            elif key == "network":
                if "tcp" not in sc.as_list(value):
                    return False
            elif key == "port":
                if not sc.port_matches(value, port):
                    return False
            elif key == "port_range":
                if not sc.port_matches([str(v) for v in sc.as_list(value)], port):
                    return False
            elif key == "ip_version":
                pass
            else:
                return False  # protocol sniffing, processes, sources...: not known here, so no match
        dest = [k for k in DEST_KEYS if k in rule]
        if not dest:
            return True
        h = host.lower().rstrip(".")
        for k in dest:
            vals = sc.as_list(rule[k])
            if k == "domain" and h in [str(v).lower() for v in vals]:
                return True
            if k == "domain_suffix" and any(
                    h == str(v).lower().lstrip(".") or h.endswith("." + str(v).lower().lstrip(".")) for v in vals):
                return True
            if k == "domain_keyword" and any(str(v).lower() in h for v in vals):
                return True
            if k == "ip_cidr" and sc.ip_in(vals, host):
                return True
        return False

    def _match(self, rule, inbound_tag, host, port):
        if rule.get("type") == "logical":
            subs = [self._match(r, inbound_tag, host, port) for r in sc.as_list(rule.get("rules"))
                    if isinstance(r, dict)]
            ok = any(subs) if rule.get("mode") == "or" else (bool(subs) and all(subs))
        else:
            ok = self._match_default(rule, inbound_tag, host, port)
        return (not ok) if rule.get("invert") else ok

    def route(self, inbound_tag, host, port):
        target = None
        for rule in sc.as_list(self.route_cfg.get("rules")):
            if not isinstance(rule, dict) or not self._match(rule, inbound_tag, host, port):
                continue
            action = rule.get("action", "route")
            if action == "route":
                target = rule.get("outbound")
                break
            if action in ("reject", "hijack-dns"):
                return sc.Route("reject", None)
            # sniff, resolve, route-options: not final
        if target is None:
            target = self.route_cfg.get("final") or (self.outbound_order[0] if self.outbound_order else None)
        seen = set()
        tag = target
        while tag in self.outbounds and tag not in seen:
            seen.add(tag)
            o = self.outbounds[tag]
            if o.get("type") in ("selector", "urltest"):
                with self.selection_lock:
                    tag = self.selection.get(tag)
                continue
            kind = o.get("type")
            if kind in ("block", "dns"):
                return sc.Route("reject", tag)
            if kind == "direct":
                return sc.Route("direct", tag)
            return sc.Route("tunnel", tag)
        if target is None:
            return sc.Route("direct", "direct")
        return sc.Route("reject", tag)

    # Clash API model.
    def proxy_info(self, tag):
        o = self.outbounds.get(tag)
        if o is None:
            return None
        info = {"type": PROXY_TYPES_FOR_API.get(o.get("type"), o.get("type")), "name": tag, "udp": True,
                "history": []}
        if o.get("type") in ("selector", "urltest"):
            with self.selection_lock:
                info["now"] = self.selection.get(tag) or ""
            info["all"] = list(o.get("outbounds") or [])
        return info

    def select(self, selector, member):
        o = self.outbounds.get(selector)
        if o is None:
            return 404, {"message": "Resource not found"}
        if o.get("type") != "selector":
            return 400, {"message": "Must be a Selector"}
        if member not in (o.get("outbounds") or []):
            return 404, {"message": "Selector update error: not found"}
        with self.selection_lock:
            self.selection[selector] = member
            self._store_selected(selector, member)
        self.log("info", "outbound/selector[%s]: selected %s" % (selector, member))
        return 204, None

    @staticmethod
    def _cache_file_path(config):
        experimental = config.get("experimental") if isinstance(config.get("experimental"), dict) else {}
        cache = experimental.get("cache_file") if isinstance(experimental.get("cache_file"), dict) else {}
        if not cache.get("enabled"):
            return None
        # Relative to the working directory (-D), as the engine resolves it.
        return os.path.abspath(cache.get("path") or "cache.db")

    def _read_cache(self):
        if not self.cache_path:
            return {}
        try:
            with open(self.cache_path, "rb") as f:
                data = json.loads(f.read(1 << 20).decode("utf-8"))
            return data if isinstance(data, dict) and isinstance(data.get("selected"), dict) else {}
        except (OSError, ValueError):
            return {}

    def _store_selected(self, selector, member):
        if not self.cache_path:
            return
        data = self._read_cache()
        data.setdefault("selected", {})[selector] = member
        tmp = self.cache_path + ".tmp"
        try:
            with open(tmp, "w") as f:
                json.dump(data, f)
            os.replace(tmp, self.cache_path)
        except OSError:
            pass

    def real_tag(self, tag):
        # protocol/group/selector.go RealTag: a group stands for its current member (one level).
        if self.outbounds.get(tag, {}).get("type") in GROUP_TYPES:
            with self.selection_lock:
                return self.selection.get(tag) or tag
        return tag

    def probe(self, tag, url):
        """One URL test through tag; the delay in ms or None. Recorded for /kiv-standin/probes."""
        with self.stats_lock:
            self.probes.append({"outbound": tag, "url": url or DEFAULT_TEST_URL})
            del self.probes[:-MAX_PROBES_KEPT]
        return self.delay_for(tag)

    def delay_for(self, tag):
        # KIV_STANDIN_DELAYS="tag=ms,tag2=timeout" overrides single outbounds; a group not named
        # there answers as the member it is on.
        delays = {}
        for item in self.hooks.get("DELAYS", "").split(","):
            name, _, value = item.strip().partition("=")
            delays.setdefault(name, value.strip().lower())
        seen = set()
        while tag not in delays and tag not in seen and self.outbounds.get(tag, {}).get("type") in GROUP_TYPES:
            seen.add(tag)
            tag = self.real_tag(tag)
        value = delays.get(tag)
        if value == "timeout":
            return None
        if value and value.isdigit():
            return int(value)
        value = self.hooks.get("DELAY", "").strip().lower()
        if value == "timeout":
            return None
        if value.isdigit():
            return int(value)
        return 40 + sum(tag.encode()) % 80


DEFAULT_TEST_URL = "https://www.gstatic.com/generate_204"  # common/urltest/urltest.go URLTest
MAX_PROBES_KEPT = 256


def _test_url(query):
    # api_meta_group.go / proxies.go: a plain-http url is dropped for the default one.
    url = query.get("url", [""])[0]
    return "" if url.startswith("http://") else url


def _query_int(query, name, bits):
    # strconv.ParseInt(value, 10, bits): a sign and decimal digits, within range.
    text = query.get(name, [""])[0]
    if not re.fullmatch(r"[+-]?[0-9]{1,20}", text):
        return None
    value = int(text)
    return value if -(1 << (bits - 1)) <= value < (1 << (bits - 1)) else None


class ClashHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "sing-box"
    sys_version = ""
    timeout = 30

    def log_message(self, fmt, *args):
        pass

    def _engine(self):
        return self.server.engine

    def _reply(self, status, body):
        data = b"" if body is None else (json.dumps(body) + "\n").encode("utf-8")
        self.send_response(status)
        if body is not None:
            self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if data:
            self.wfile.write(data)

    def _fault(self):
        """Returns True when a fault hook answered the request."""
        mode = self._engine().hooks.get("API", "").strip().lower()
        if mode in ("refuse", "close"):
            self.close_connection = True
            try:
                self.connection.shutdown(2)
            except OSError:
                pass
            return True
        if mode in ("error", "500"):
            data = b"internal error\n"
            self.send_response(500)
            self.send_header("Content-Type", "text/plain; charset=utf-8")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return True
        if mode == "garbage":
            data = b"\xff\xfe{\"downloadTotal\": \xc3\x28 <html>"
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return True
        if mode == "hang":
            self.server.stopping.wait(60)
            self.close_connection = True
            return True
        return False

    def _authorized(self):
        secret = self.server.secret
        if not secret:
            return True
        header = self.headers.get("Authorization", "")
        expected = "Bearer " + secret
        return hmac.compare_digest(header.encode("utf-8", "replace"), expected.encode("utf-8"))

    def _dispatch(self, method):
        if self._fault():
            return
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if 0 < length <= 1 << 20 else b""
        if not self._authorized():
            self._reply(401, {"message": "Unauthorized"})
            return
        parsed = urllib.parse.urlsplit(self.path)
        segments = [urllib.parse.unquote(s) for s in parsed.path.split("/")[1:]]
        query = urllib.parse.parse_qs(parsed.query)
        engine = self._engine()
        if segments in ([], [""]) and method == "GET":
            return self._reply(200, {"hello": "clash"})
        if segments == ["version"] and method == "GET":
            return self._reply(200, {"meta": True, "premium": True, "version": "sing-box " + VERSION})
        if segments == ["configs"] and method == "GET":
            return self._reply(200, {"mode": "rule", "log-level": LEVELS[engine.level], "port": 0,
                                     "socks-port": 0, "mixed-port": 0, "allow-lan": False})
        if segments == ["traffic"] and method == "GET":
            return self._traffic_stream(engine)
        if segments == ["connections"]:
            if method == "GET":
                up, down = engine.traffic.totals()
                return self._reply(200, {"downloadTotal": down, "uploadTotal": up,
                                         "connections": engine.traffic.snapshot(), "memory": 24 << 20})
            if method == "DELETE":
                return self._reply(204, None)
        if segments == ["proxies"] and method == "GET":
            return self._reply(200, {"proxies": {t: engine.proxy_info(t) for t in engine.outbounds}})
        if len(segments) == 2 and segments[0] == "proxies":
            if method == "GET":
                info = engine.proxy_info(segments[1])
                return self._reply(200, info) if info else self._reply(404, {"message": "Resource not found"})
            if method == "PUT":
                engine.count(select_requests=1)
                failure = engine.hooks.get("SELECT_FAIL", "").strip()
                if failure:
                    return self._reply(503, {"message": failure})
                try:
                    name = json.loads(body.decode("utf-8")).get("name")
                    if not isinstance(name, str):
                        raise ValueError
                except (ValueError, AttributeError, UnicodeDecodeError):
                    return self._reply(400, {"message": "Body invalid"})
                status, reply = engine.select(segments[1], name)
                return self._reply(status, reply)
        if len(segments) == 3 and segments[0] == "proxies" and segments[2] == "delay" and method == "GET":
            # proxies.go getProxyDelay: the timeout is an int16 of milliseconds.
            tag = segments[1]
            if tag not in engine.outbounds:
                return self._reply(404, {"message": "Resource not found"})
            timeout = _query_int(query, "timeout", 16)
            if timeout is None:
                return self._reply(400, {"message": "Body invalid"})
            engine.count(delay_requests=1, delay_probes=1)
            delay = engine.probe(tag, _test_url(query))
            if delay is None or delay >= timeout or engine.hooks.flag("TUNNEL_DOWN"):
                self.server.stopping.wait(min(max(timeout, 0), 10000) / 1000.0)
                return self._reply(504, {"message": "Timeout"})
            self.server.stopping.wait(delay / 1000.0)
            return self._reply(200, {"delay": delay})
        if len(segments) == 3 and segments[0] == "group" and segments[2] == "delay" and method == "GET":
            group = engine.outbounds.get(segments[1])
            if group is None or group.get("type") not in GROUP_TYPES:
                return self._reply(404, {"message": "Resource not found"})
            timeout = _query_int(query, "timeout", 32)
            if timeout is None:
                return self._reply(400, {"message": "Body invalid"})
            # api_meta_group.go getGroupDelay: one test per real outbound (a nested group counts as its
            # current member), filed under the first member tag that reached it. A urltest group tests
            # with its own url (urltest.go URLTestGroup.urlTest).
            url = (group.get("url") or "") if group.get("type") == "urltest" else _test_url(query)
            plan, checked = [], set()
            for member in group.get("outbounds") or []:
                if not isinstance(member, str) or member not in engine.outbounds:
                    continue
                real = engine.real_tag(member)
                if real in checked or real not in engine.outbounds:
                    continue
                checked.add(real)
                plan.append((member, real))
            engine.count(delay_requests=1, delay_probes=len(plan))
            down = engine.hooks.flag("TUNNEL_DOWN")
            result, slowest = {}, 0
            for member, real in plan:
                delay = engine.probe(real, url)
                if down or delay is None or delay >= timeout:
                    slowest = max(timeout, 0)
                    continue
                result[member] = delay
                slowest = max(slowest, delay)
            self.server.stopping.wait(min(slowest, 10000) / 1000.0)
            return self._reply(200, result)
        if segments == ["kiv-standin", "probes"] and method == "GET":
            with engine.stats_lock:
                return self._reply(200, {"probes": list(engine.probes)})
        if segments == ["kiv-standin", "stats"] and method == "GET":
            with engine.stats_lock:
                return self._reply(200, dict(engine.stats))
        self._reply(404, {"message": "Resource not found"})

    def _traffic_stream(self, engine):
        """As the engine's API does: a chunked answer that stays open, one line {"up", "down"} per
        second with the bytes of that second, until the client or the engine goes."""
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        self.close_connection = True
        up, down = engine.traffic.totals()
        while not self.server.stopping.wait(1.0):
            new_up, new_down = engine.traffic.totals()
            line = (json.dumps({"up": new_up - up, "down": new_down - down}) + "\n").encode("utf-8")
            up, down = new_up, new_down
            try:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(line), line))
                self.wfile.flush()
            except OSError:
                return

    def do_GET(self):
        self._dispatch("GET")

    def do_PUT(self):
        self._dispatch("PUT")

    def do_DELETE(self):
        self._dispatch("DELETE")

    def do_PATCH(self):
        self._dispatch("PATCH")

    def do_POST(self):
        self._dispatch("POST")


class ClashServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, addr, engine, secret):
        self.engine = engine
        self.secret = secret
        self.stopping = threading.Event()
        if ":" in addr[0]:
            import socket
            self.address_family = socket.AF_INET6
        super().__init__(addr, ClashHandler)


# ---------------------------------------------------------------------------------------------
# Rule-set files. route/router.go Router.Initialize builds every rule set inside box.New, and
# route/rule/rule_set_local.go NewLocalRuleSet reads a local file there, so `check` reads them too.

def _rule_set_format(rs):
    # option/rule_set.go ruleSetDefaultFormat: the extension decides when "format" is left out.
    fmt = rs.get("format") or ""
    if not fmt:
        ext = os.path.splitext(urllib.parse.urlsplit(rs.get("path") or rs.get("url") or "").path)[1]
        fmt = {".json": "source", ".srs": "binary"}.get(ext, "")
    return fmt


def load_rule_sets(config):
    """{tag: [headless rule, ...]} for local and inline rule sets (remote ones: None, unknown here).
    A file the engine refuses raises ConfigError "initialize router: parse rule-set[i]: ..."."""
    route = config.get("route") if isinstance(config.get("route"), dict) else {}
    out = {}
    for i, rs in enumerate(route.get("rule_set") or []):
        if not isinstance(rs, dict):
            continue
        kind = rs.get("type") or "inline"
        if kind == "inline":
            out[rs.get("tag")] = [r for r in rs.get("rules") or [] if isinstance(r, dict)]
            continue
        if kind != "local":
            out[rs.get("tag")] = None
            continue
        # rule_set_local.go: filemanager.BasePath then filepath.Abs, relative to the working directory.
        path = os.path.abspath(rs.get("path") or "")
        try:
            if _rule_set_format(rs) == "binary":
                # common/srs/binary.go Read
                rules = engine_data.read_srs(path, "1.13" if MINOR == 13 else "1.12")["rules"]
            else:
                # json.UnmarshalExtended[option.PlainRuleSetCompat]
                data, err = sc.load_json_file(path)
                if err:
                    raise engine_data.DataError(err)
                rules = data.get("rules") if isinstance(data, dict) else None
                rules = [r for r in rules if isinstance(r, dict)] if isinstance(rules, list) else []
        except engine_data.DataError as e:
            raise sc.ConfigError("initialize router: parse rule-set[%d]: %s" % (i, e))
        out[rs.get("tag")] = rules
    return out


# ---------------------------------------------------------------------------------------------
# Rule matching over a connection's metadata, as route/rule/rule_abstract.go abstractDefaultRule.Match
# groups items: (destination address items, rule_set merged in) && (port items) && every other item.

# Go netip: IsPrivate, IsLoopback, IsLinkLocalUnicast, IsMulticast, IsUnspecified ... (N.IsPublicAddr).
_NOT_PUBLIC = [ipaddress.ip_network(n) for n in (
    "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "127.0.0.0/8", "169.254.0.0/16", "224.0.0.0/4",
    "0.0.0.0/32", "255.255.255.255/32", "fc00::/7", "::1/128", "fe80::/10", "ff00::/8", "::/128")]
ADDRESS_KEYS = ("domain", "domain_suffix", "domain_keyword", "domain_regex", "ip_cidr", "ip_is_private")
MAX_REGEX = 1024
_NESTED_REPEAT = re.compile(r"\([^()]*[+*}][^()]*\)\s*[+*{]")


def _ip(text):
    try:
        return ipaddress.ip_address(text)
    except ValueError:
        return None


def _domain_hit(key, values, domain):
    # common/domain matcher: a suffix "a.b" matches a.b and x.a.b, ".a.b" only x.a.b.
    for v in values:
        if not isinstance(v, str):
            continue
        v = v.lower()
        if key == "domain" and domain == v:
            return True
        if key == "domain_suffix" and (domain.endswith(v) if v.startswith(".") else
                                       (domain == v or domain.endswith("." + v))):
            return True
        if key == "domain_keyword" and v in domain:
            return True
        # Go's RE2 runs in linear time; Python's backtracking does not, so a quantified group that
        # itself repeats (a hostile "(a+)+$") is not tried.
        if key == "domain_regex" and len(v) <= MAX_REGEX and not _NESTED_REPEAT.search(v):
            try:
                if re.search(v, domain):
                    return True
            except re.error:
                continue
    return False


def _port_hit(key, values, port):
    for v in values:
        if key == "port" and isinstance(v, int) and not isinstance(v, bool) and v == port:
            return True
        if key == "port_range" and isinstance(v, str) and ":" in v:
            # rule_item_port_range.go: "a:b", ":b", "a:"
            lo, _, hi = v.partition(":")
            try:
                if (int(lo) if lo else 0) <= port <= (int(hi) if hi else 65535):
                    return True
            except ValueError:
                continue
    return False


class Matcher:
    """meta: {"inbound", "network", "port", "ip", "domain" (None until known), "protocol" (None until
    sniffed)}; rule_sets: the contents from load_rule_sets."""

    def __init__(self, rule_sets):
        self.rule_sets = rule_sets

    def match(self, rule, meta, depth=0):
        if depth > schema.MAX_DEPTH:
            return False
        if rule.get("type") == "logical":
            subs = [self.match(r, meta, depth + 1) for r in sc.as_list(rule.get("rules")) if isinstance(r, dict)]
            ok = any(subs) if rule.get("mode") == "or" else (bool(subs) and all(subs))
        else:
            ok = self._default(rule, meta, depth)
        return (not ok) if rule.get("invert") else ok

    def _address(self, rule, meta):
        domain, ip = meta.get("domain"), _ip(meta.get("ip") or "")
        for key in ADDRESS_KEYS:
            if key not in rule:
                continue
            values = sc.as_list(rule[key])
            if key.startswith("domain") and domain and _domain_hit(key, values, domain):
                return True
            if key == "ip_cidr" and ip is not None and sc.ip_in(values, str(ip)):
                return True
            if key == "ip_is_private" and rule[key] is True and ip is not None and \
                    any(ip in n for n in _NOT_PUBLIC if n.version == ip.version):
                return True
        return False

    def _default(self, rule, meta, depth):
        address = [k for k in ADDRESS_KEYS if k in rule]
        ports = [k for k in ("port", "port_range") if k in rule]
        for key, value in rule.items():
            if key in NON_CONDITION_KEYS or key in ADDRESS_KEYS or key in ports or key == "rule_set":
                continue
            if key == "inbound":
                if meta.get("inbound") not in sc.as_list(value):
                    return False
            elif key == "network":
                if meta.get("network") not in sc.as_list(value):
                    return False
            elif key == "protocol":
                if meta.get("protocol") not in sc.as_list(value):
                    return False
            elif key == "query_type":
                # The traced lookup is an A query.
                if not any(v in ("A", 1) for v in sc.as_list(value)):
                    return False
            elif key == "ip_version":
                ip = _ip(meta.get("ip") or "")
                if ip is None or ip.version != value:
                    return False
            else:
                return False  # processes, sources, query types, wifi ...: not part of this model
        sets = sc.as_list(rule.get("rule_set"))
        if address or sets:
            hit = bool(address) and self._address(rule, meta)
            if not hit and sets:
                # rule_item_rule_set.go: any rule of any named set; its address items join this group.
                for tag in sets:
                    rules = self.rule_sets.get(tag) or []
                    if any(self.match(r, meta, depth + 1) for r in rules):
                        hit = True
                        break
            if not hit:
                return False
        if ports and not any(_port_hit(k, sc.as_list(rule[k]), meta.get("port")) for k in ports):
            return False
        return True


# ---------------------------------------------------------------------------------------------
# `kiv-trace`: where a lookup and a connection from this machine would go (stand-in only).

GROUP_TYPES = ("selector", "urltest")
PLAINTEXT_DNS = {"udp", "tcp", "local", "dhcp"}
SNIFFABLE = {"tls", "http", "quic"}


def _concrete(engine, tag):
    seen = set()
    while tag in engine.outbounds and tag not in seen and engine.outbounds[tag].get("type") in GROUP_TYPES:
        seen.add(tag)
        tag = engine.selection.get(tag)
    return tag


def _outbound_type(engine, tag):
    o = engine.outbounds.get(tag)
    return o.get("type") if o else ("direct" if tag == "direct" else None)


def _legacy_dns_type(address):
    # dns/transport_adapter legacy addresses: the scheme names the transport.
    if address == "local":
        return "local"
    if address == "fakeip":
        return "fakeip"
    scheme = address.partition("://")[0] if "://" in address else ""
    return {"": "udp", "udp": "udp", "tcp": "tcp", "tls": "tls", "https": "https", "quic": "quic", "h3": "h3",
            "dhcp": "dhcp", "rcode": "predefined"}.get(scheme, scheme)


def _walk_route(rules, matcher, meta, sniff_protocol, sniff_domain):
    """route/route.go matchRule: rules in order; a sniff action reveals the protocol (and the domain
    for tls/http/quic) to the rules after it. Returns (index, rule or None, sniffed)."""
    sniffed = False
    for i, rule in enumerate(rules):
        if not isinstance(rule, dict) or not matcher.match(rule, meta):
            continue
        action = rule.get("action") or "route"
        if action == "sniff":
            allowed = sc.as_list(rule.get("sniffer"))
            if sniff_protocol and (not allowed or sniff_protocol in allowed):
                meta["protocol"] = sniff_protocol
                if sniff_domain:
                    meta["domain"] = sniff_domain
                sniffed = True
            continue
        if action in ("route-options", "resolve"):
            continue
        return i, rule, sniffed
    return None, None, sniffed


def _final(engine, route):
    return route.get("final") or (engine.outbound_order[0] if engine.outbound_order else "direct")


def trace(config, engine, rule_sets, domain, ip, port, network, protocol):
    inbounds = [x for x in config.get("inbounds") or [] if isinstance(x, dict)]
    tun = next((x for x in inbounds if x.get("type") == "tun"), None)
    if tun is None:
        return {"error": "no tun inbound"}
    route = config.get("route") if isinstance(config.get("route"), dict) else {}
    rules = [r for r in route.get("rules") or []]
    matcher = Matcher(rule_sets)
    tun_tag = tun.get("tag") or ""
    domain = domain.lower().rstrip(".")

    # The system resolver of a tun setup is the next address of the tun's own network.
    dns_ip = "172.19.0.2"
    addresses = sc.as_list(tun.get("address"))
    if addresses and isinstance(addresses[0], str):
        try:
            dns_ip = str(ipaddress.ip_interface(addresses[0]).ip + 1)
        except ValueError:
            pass
    meta = {"inbound": tun_tag, "network": "udp", "port": 53, "ip": dns_ip, "domain": None, "protocol": None}
    index, rule, _ = _walk_route(rules, matcher, meta, "dns", None)
    if rule is not None and rule.get("action") == "hijack-dns":
        report = _trace_dns_rules(config, engine, matcher, tun_tag, domain)
        report["hijacked"] = True
    else:
        out = _rule_outbound(engine, route, rule)
        concrete = _concrete(engine, out) if out else None
        report = {"hijacked": False, "rule": index, "outbound": concrete,
                  "plaintext_outside": concrete is not None and _outbound_type(engine, concrete) == "direct"}

    meta = {"inbound": tun_tag, "network": network, "port": port, "ip": ip, "domain": None, "protocol": None}
    visible = protocol in SNIFFABLE and not (protocol == "quic" and network != "udp")
    index, rule, sniffed = _walk_route(rules, matcher, meta, protocol if visible else None,
                                       domain if visible else None)
    action = (rule.get("action") or "route") if rule is not None else "route"
    out = _rule_outbound(engine, route, rule)
    return {"dns": report, "route": {"rule": index, "action": action, "outbound": out,
                                     "concrete": _concrete(engine, out) if out else None, "sniffed": sniffed}}


def _rule_outbound(engine, route, rule):
    if rule is None:
        return _final(engine, route)
    action = rule.get("action") or "route"
    if action in ("route", "bypass"):
        return rule.get("outbound") or (_final(engine, route) if action == "bypass" else None)
    return None


def _trace_dns_rules(config, engine, matcher, tun_tag, domain):
    # dns/router.go matchDNS: rules in order; route-options goes on, route/reject/predefined end.
    dns = config.get("dns") if isinstance(config.get("dns"), dict) else {}
    servers = {s.get("tag"): s for s in dns.get("servers") or [] if isinstance(s, dict)}
    order = [s.get("tag") for s in dns.get("servers") or [] if isinstance(s, dict)]
    meta = {"inbound": tun_tag, "network": "udp", "port": 53, "ip": None, "domain": domain, "protocol": "dns"}
    index, action, server = None, "route", None
    for i, rule in enumerate(dns.get("rules") or []):
        if not isinstance(rule, dict) or not matcher.match(rule, meta):
            continue
        act = rule.get("action") or "route"
        if act == "route-options":
            continue
        index, action = i, act
        server = rule.get("server") if act == "route" else None
        break
    if index is None:
        server = dns.get("final") or (order[0] if order else None)
    if action != "route":
        return {"rule": index, "action": action, "server": None, "type": None, "detour": None,
                "outbound": None, "plaintext_outside": False}
    s = servers.get(server) or {}
    kind = (s.get("type") or _legacy_dns_type(str(s.get("address") or ""))) if s else None
    detour = s.get("detour") or None
    concrete = _concrete(engine, detour) if detour else "direct"
    return {"rule": index, "action": "route", "server": server, "type": kind, "detour": detour,
            "outbound": concrete,
            "plaintext_outside": _outbound_type(engine, concrete) == "direct" and kind in PLAINTEXT_DNS}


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
    if _ip(ip) is None:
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
    return domain, str(_ip(ip)), int(port), network, protocol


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
    use_version(hooks)
    forced = hooks.get("CHECK_FAIL", "") if not service_prefix else ""
    if forced:
        fatal(forced)
    ctx = decode(config, opts["configs"][0] if opts["configs"] else "config.json", os.environ, _warn_line)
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
    runner = sc.Runner(hooks, engine.sink, "stderr", config_dir)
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
        host, port = _parse_controller(controller)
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
            servers.append(sc.HttpProxyInbound(engine, tag, listen, port, users))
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
        use_version(sc.Hooks(os.getcwd()))
        # cmd/sing-box/cmd_version.go
        if "-n" in argv[1:] or "--name" in argv[1:]:
            sys.stdout.write(VERSION + "\n")
            return 0
        sys.stdout.write("sing-box version %s\n\nEnvironment: go1.25.5 linux/amd64\n"
                         "Tags: with_gvisor,with_quic,with_dhcp,with_wireguard,with_utls,with_acme,with_clash_api\n"
                         "Revision: 0000000000000000000000000000000000000000\nCGO: disabled\n" % VERSION)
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
