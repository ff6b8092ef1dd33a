"""sing-box's Clash API (experimental/clashapi): the endpoints the client uses, with fault hooks."""

import hmac
import json
import re
import socket
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import singbox_version as claim
from singbox_engine import GROUP_TYPES, LEVELS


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
            return self._reply(200, {"meta": True, "premium": True, "version": "sing-box " + claim.VERSION})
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
            self.address_family = socket.AF_INET6
        super().__init__(addr, ClashHandler)
