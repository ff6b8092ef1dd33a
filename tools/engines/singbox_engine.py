"""The running sing-box stand-in: its log lines, the routing of proxy inbound connections, the
selectors and their cache file, and the delays the Clash API reports."""

import json
import os
import threading
import time

import standin_common as sc
from standin_proxy import Dialer, Route
from standin_runner import Traffic


LEVELS = ["trace", "debug", "info", "warn", "error", "fatal", "panic"]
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
GROUP_TYPES = ("selector", "urltest")
DEFAULT_TEST_URL = "https://www.gstatic.com/generate_204"  # common/urltest/urltest.go URLTest
MAX_PROBES_KEPT = 256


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
        self.dialer = Dialer(hooks)
        self.traffic = Traffic(hooks)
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
                return Route("reject", None)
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
                return Route("reject", tag)
            if kind == "direct":
                return Route("direct", tag)
            return Route("tunnel", tag)
        if target is None:
            return Route("direct", "direct")
        return Route("reject", tag)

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
