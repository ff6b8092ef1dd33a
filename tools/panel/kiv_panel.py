#!/usr/bin/env python3
"""Local stand-in for the organisation's panel, for development and tests.

Serves over HTTPS (certificates from make-dev-ca): subscriptions (v1 sing-box, v2 xray), enrollment,
settings sync, diagnostics and telemetry. A plain-HTTP admin API on loopback scripts faults and reads
back what the panel received. Standard library only.
"""

import argparse
import base64
import copy
import datetime
import json
import os
import re
import signal
import socket
import ssl
import struct
import sys
import tempfile
import threading
import urllib.parse
import zlib
from http.server import BaseHTTPRequestHandler, HTTPServer
import socketserver
from socketserver import ThreadingMixIn

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES_DIR = os.path.join(HERE, "fixtures")
DEFAULT_ACCOUNTS = os.path.join(FIXTURES_DIR, "accounts.json")

MAX_BODY = 16 * 1024 * 1024          # raw request body
MAX_INFLATED = 64 * 1024 * 1024      # after gzip decoding (bounds gzip bombs)
MAX_LOGGED_BODY = 1024 * 1024        # per request in the admin log
REQUEST_LOG_LIMIT = 5000
IDLE_TIMEOUT = 30                    # seconds a kept-alive connection may sit idle
MAX_DELAY = 600.0

FAULT_KINDS = ("delay", "status", "reset", "wrong_cert", "close_after_headers", "invalid_utf8",
               "not_object", "nested_json", "large_body")
MAX_NESTING = 10_000_000             # nested_json depth
LARGE_BODY_CHUNK = 256 * 1024

SUBS_RE = re.compile(r"^(?:/[^/]+)*?/subs/(?:(?P<v2>v2)/)?(?P<token>[^/]+)/config\.json$")
HOST_HEADER_RE = re.compile(r"^(?P<host>[A-Za-z0-9](?:[A-Za-z0-9.-]*[A-Za-z0-9])?|\[[0-9A-Fa-f:.]+\])"
                            r"(?::(?P<port>[0-9]{1,5}))?$")


def utc_stamp(dt=None):
    dt = dt or datetime.datetime.now(datetime.timezone.utc)
    return dt.strftime("%Y-%m-%dT%H:%M:%S.%fZ")


class HttpError(Exception):
    def __init__(self, status, error, message=None, headers=None):
        super().__init__(message or error)
        self.status = status
        self.error = error
        self.message = message or error
        self.headers = headers or {}


def inflate_gzip(data, limit=MAX_INFLATED):
    d = zlib.decompressobj(16 + zlib.MAX_WBITS)
    try:
        out = d.decompress(data, limit)
        if d.unconsumed_tail:
            raise HttpError(413, "body_too_large", "decompressed body exceeds the limit")
        out += d.flush()
    except zlib.error as e:
        raise HttpError(400, "bad_gzip", "body is not valid gzip: %s" % e)
    if not d.eof:
        raise HttpError(400, "bad_gzip", "gzip stream is truncated")
    return out


# ---------------------------------------------------------------------------------------------------
# State
# ---------------------------------------------------------------------------------------------------

class Fault:
    _next_id = 1

    def __init__(self, desc):
        if not isinstance(desc, dict):
            raise ValueError("fault must be a JSON object")
        kind = desc.get("kind")
        if kind not in FAULT_KINDS:
            raise ValueError("kind must be one of: " + ", ".join(FAULT_KINDS))
        prefix = desc.get("path_prefix", "")
        if prefix is None:
            prefix = ""
        if not isinstance(prefix, str):
            raise ValueError("path_prefix must be a text")
        count = desc.get("count", 0)
        if count is None:
            count = 0
        if not isinstance(count, int) or isinstance(count, bool) or count < 0:
            raise ValueError("count must be a non-negative integer (0 = until cleared)")
        port = desc.get("port")
        if port is not None and (not isinstance(port, int) or isinstance(port, bool)):
            raise ValueError("port must be an integer")
        value = desc.get("value")
        if kind == "delay":
            if not isinstance(value, (int, float)) or isinstance(value, bool) or not 0 <= value <= MAX_DELAY:
                raise ValueError("delay needs a value in seconds between 0 and %d" % MAX_DELAY)
        if kind == "status":
            if not isinstance(value, int) or isinstance(value, bool) or not 100 <= value <= 599:
                raise ValueError("status needs an HTTP status code as value")
        if kind == "nested_json":
            if not isinstance(value, int) or isinstance(value, bool) or not 1 <= value <= MAX_NESTING:
                raise ValueError("nested_json needs a depth between 1 and %d as value" % MAX_NESTING)
        if kind == "large_body":
            if value is None:
                value = 0
            if not isinstance(value, int) or isinstance(value, bool) or value < 0:
                raise ValueError("large_body needs a size in bytes as value (0: endless)")
        self.id = Fault._next_id
        Fault._next_id += 1
        self.kind = kind
        self.path_prefix = prefix
        self.value = value
        self.remaining = count or None   # None: until cleared
        self.port = port
        self.body = desc.get("body")
        self.hits = 0

    def matches(self, path, port):
        return (self.port is None or self.port == port) and path.startswith(self.path_prefix)

    def to_json(self):
        return {"id": self.id, "kind": self.kind, "path_prefix": self.path_prefix, "value": self.value,
                "remaining": self.remaining, "port": self.port, "hits": self.hits}


def _load_fixture(ref):
    """A document given as an object is used as is; a text names a file under fixtures/."""
    if ref is None:
        return None
    if isinstance(ref, dict):
        return copy.deepcopy(ref)
    if not isinstance(ref, str) or "/" in ref or "\\" in ref or ref.startswith("."):
        raise ValueError("a document is a JSON object or the name of a file in fixtures/")
    with open(os.path.join(FIXTURES_DIR, ref), "r", encoding="utf-8") as f:
        doc = json.load(f)
    if not isinstance(doc, dict):
        raise ValueError("fixture %s is not a JSON object" % ref)
    return doc


def _apply_overrides(doc, overrides):
    if doc is None or not overrides:
        return doc
    for key, value in overrides.items():
        if value is None:
            doc.pop(key, None)
        else:
            doc[key] = copy.deepcopy(value)
    return doc


class PanelState:
    def __init__(self, accounts_file, public_base=None):
        self.accounts_file = accounts_file
        self.public_base = public_base.rstrip("/") if public_base else None
        self.lock = threading.RLock()
        self.reset()

    # ---- life cycle -------------------------------------------------------------------------------
    def reset(self):
        with open(self.accounts_file, "r", encoding="utf-8") as f:
            initial = json.load(f)
        with self.lock:
            self.accounts = {}
            self.codes = {}
            self.faults = []
            self.request_log = []
            self.request_seq = 0
            self.uploads = []
            self.heartbeats = []
            self.diagnostics = []
            self.last_stamp = ""
            self.probe_fail = False
            for desc in initial.get("accounts", []):
                self.upsert_account(desc)
            for c in initial.get("codes", []):
                self._set_code(c["code"], c["account"], bool(c.get("expired", False)))

    # ---- accounts ---------------------------------------------------------------------------------
    def _set_code(self, code, token, expired):
        if not isinstance(code, str) or not code:
            raise ValueError("code must be a non-empty text")
        if token not in self.accounts:
            raise ValueError("code %r names an unknown account" % code)
        self.codes[code.upper()] = {"code": code, "account": token, "expired": expired}

    def upsert_account(self, desc):
        """Adds or changes an account; nothing changes when the description is invalid."""
        if not isinstance(desc, dict):
            raise ValueError("account must be a JSON object")
        token = desc.get("token")
        if not isinstance(token, str) or not re.fullmatch(r"[A-Za-z0-9_-]{1,128}", token):
            raise ValueError("token must be 1-128 characters of [A-Za-z0-9_-]")
        with self.lock:
            acc = copy.deepcopy(self.accounts.get(token)) or {
                "token": token, "name": "", "disabled": False, "v1": None, "v2": None,
                "subscription_url": None, "settings": None, "updated_at": None}
            if "name" in desc:
                if desc["name"] is not None and not isinstance(desc["name"], str):
                    raise ValueError("name must be a text or null")
                acc["name"] = desc["name"]
            if "disabled" in desc:
                acc["disabled"] = bool(desc["disabled"])
            if "subscription_url" in desc:
                if desc["subscription_url"] is not None and not isinstance(desc["subscription_url"], str):
                    raise ValueError("subscription_url must be a text or null")
                acc["subscription_url"] = desc["subscription_url"]
            for v in ("v1", "v2"):
                if v in desc:
                    acc[v] = _load_fixture(desc[v])
                if v + "_overrides" in desc:
                    if not isinstance(desc[v + "_overrides"], dict):
                        raise ValueError(v + "_overrides must be an object")
                    acc[v] = _apply_overrides(acc[v], desc[v + "_overrides"])
            if "settings" in desc:
                if desc["settings"] is None:
                    acc["settings"], acc["updated_at"] = None, None
                else:
                    self.store_settings(acc, desc["settings"], desc.get("settings_updated_at"))
            codes = []
            if "code" in desc:
                codes.append({"code": desc["code"], "expired": desc.get("expired", False)})
            extra = desc.get("codes") or []
            if not isinstance(extra, list):
                raise ValueError("codes must be a list")
            codes.extend({"code": c} if isinstance(c, str) else c for c in extra)
            for c in codes:
                if not isinstance(c, dict) or not isinstance(c.get("code"), str) or not c["code"]:
                    raise ValueError("each code must be a non-empty text")
            self.accounts[token] = acc
            for c in codes:
                self._set_code(c["code"], token, bool(c.get("expired", False)))
            return self.account_json(acc)

    def account_json(self, acc):
        return {"token": acc["token"], "name": acc["name"], "disabled": acc["disabled"],
                "has_v1": acc["v1"] is not None, "has_v2": acc["v2"] is not None,
                "codes": sorted(c["code"] for c in self.codes.values() if c["account"] == acc["token"])}

    def account(self, token):
        with self.lock:
            return self.accounts.get(token)

    def code(self, code):
        with self.lock:
            return self.codes.get(code.upper())

    # ---- settings ---------------------------------------------------------------------------------
    def _next_stamp(self):
        stamp = utc_stamp()
        if stamp <= self.last_stamp:
            last = datetime.datetime.strptime(self.last_stamp, "%Y-%m-%dT%H:%M:%S.%fZ")
            stamp = utc_stamp(last.replace(tzinfo=datetime.timezone.utc) + datetime.timedelta(microseconds=1))
        self.last_stamp = stamp
        return stamp

    def store_settings(self, acc, body, stamp=None):
        if not isinstance(body, dict):
            raise ValueError("settings must be a JSON object")
        ai = body.get("ai_bypass")
        domains = body.get("bypass_domains")
        if not isinstance(ai, bool):
            raise ValueError("ai_bypass must be a boolean")
        if not isinstance(domains, list) or not all(isinstance(d, str) for d in domains):
            raise ValueError("bypass_domains must be a list of texts")
        with self.lock:
            if stamp is None:
                stamp = self._next_stamp()
            elif not isinstance(stamp, str):
                raise ValueError("updated_at must be a text")
            else:
                self.last_stamp = max(self.last_stamp, stamp)
            acc["settings"] = {"bypass_domains": list(domains), "ai_bypass": ai}
            acc["updated_at"] = stamp
            return stamp

    def settings_json(self, acc):
        with self.lock:
            if acc["settings"] is None:
                return None
            return {"settings": copy.deepcopy(acc["settings"]), "updated_at": acc["updated_at"]}

    # ---- documents --------------------------------------------------------------------------------
    def document(self, acc, version):
        with self.lock:
            doc = copy.deepcopy(acc["v2" if version == 2 else "v1"])
            if doc is None:
                return None
            if acc["settings"] is not None:
                ks = doc.get("_kiv_settings")
                if not isinstance(ks, dict):
                    ks = {}
                ks["settings_updated_at"] = acc["updated_at"]
                ks["ai_bypass"] = acc["settings"]["ai_bypass"]
                ks["bypass_domains"] = list(acc["settings"]["bypass_domains"])
                doc["_kiv_settings"] = ks
            return doc

    # ---- faults -----------------------------------------------------------------------------------
    def add_fault(self, desc):
        fault = Fault(desc)
        with self.lock:
            # One fault per (prefix, kind, port): setting it again replaces it.
            self.faults = [f for f in self.faults
                           if not (f.path_prefix == fault.path_prefix and f.kind == fault.kind
                                   and f.port == fault.port)]
            self.faults.append(fault)
        return fault.to_json()

    def clear_faults(self, prefix=None):
        with self.lock:
            before = len(self.faults)
            self.faults = [f for f in self.faults if prefix is not None and f.path_prefix != prefix]
            return before - len(self.faults)

    def _consume(self, fault):
        fault.hits += 1
        if fault.remaining is not None:
            fault.remaining -= 1
            if fault.remaining <= 0:
                self.faults.remove(fault)

    def take_faults(self, path, port):
        """Delays add up and let the request go on; the first other matching fault decides the reply."""
        delay, terminal = 0.0, None
        with self.lock:
            for f in list(self.faults):
                if f.kind == "wrong_cert" or not f.matches(path, port):
                    continue
                if f.kind == "delay":
                    delay += float(f.value)
                    self._consume(f)
                elif terminal is None:
                    terminal = copy.copy(f)
                    self._consume(f)
        return min(delay, MAX_DELAY), terminal

    def take_wrong_cert(self, port):
        with self.lock:
            for f in list(self.faults):
                if f.kind == "wrong_cert" and (f.port is None or f.port == port):
                    self._consume(f)
                    return True
        return False

    def faults_json(self):
        with self.lock:
            return [f.to_json() for f in self.faults]

    # ---- records ----------------------------------------------------------------------------------
    def log_request(self, entry):
        with self.lock:
            self.request_seq += 1
            entry["seq"] = self.request_seq
            self.request_log.append(entry)
            if len(self.request_log) > REQUEST_LOG_LIMIT:
                del self.request_log[: len(self.request_log) - REQUEST_LOG_LIMIT]

    def requests(self, prefix=None):
        with self.lock:
            return [copy.deepcopy(e) for e in self.request_log
                    if prefix is None or e["path"].startswith(prefix)]

    def add_upload(self, record):
        with self.lock:
            self.uploads.append(record)

    def add_heartbeat(self, record):
        with self.lock:
            self.heartbeats.append(record)

    def add_diagnostics(self, record):
        with self.lock:
            self.diagnostics.append(record)

    def telemetry_json(self):
        with self.lock:
            return {"uploads": copy.deepcopy(self.uploads),
                    "events": [e for u in self.uploads for e in copy.deepcopy(u["events"])],
                    "heartbeats": copy.deepcopy(self.heartbeats)}

    def diagnostics_json(self):
        with self.lock:
            return copy.deepcopy(self.diagnostics)

    def codes_table(self):
        with self.lock:
            rows = []
            for c in self.codes.values():
                acc = self.accounts[c["account"]]
                if c["expired"]:
                    outcome = "410 expired"
                elif acc["disabled"]:
                    outcome = "403 account disabled"
                else:
                    outcome = "enrolls"
                rows.append((c["code"], acc["name"] or acc["token"], outcome))
            return rows


# ---------------------------------------------------------------------------------------------------
# HTTP plumbing shared by the panel and the admin API
# ---------------------------------------------------------------------------------------------------

class JsonHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "KivPanel/1.0"
    sys_version = ""
    timeout = IDLE_TIMEOUT
    # Headers and body go out in separate writes; without this each reply waits for a delayed ACK.
    disable_nagle_algorithm = True

    def log_message(self, fmt, *args):
        if not self.server.quiet:
            sys.stderr.write("[panel] %s %s\n" % (self.address_string(), fmt % args))

    def read_body(self):
        te = (self.headers.get("Transfer-Encoding") or "").lower()
        if te:
            if te != "chunked":
                raise HttpError(501, "unsupported_transfer_encoding")
            return self._read_chunked()
        length = self.headers.get("Content-Length")
        if length is None:
            return b""
        try:
            n = int(length)
        except ValueError:
            raise HttpError(400, "bad_content_length")
        if n < 0:
            raise HttpError(400, "bad_content_length")
        if n > MAX_BODY:
            raise HttpError(413, "body_too_large")
        data = self.rfile.read(n)
        if len(data) != n:
            raise HttpError(400, "truncated_body")
        return data

    def _read_chunked(self):
        out = bytearray()
        while True:
            line = self.rfile.readline(1024)
            if not line.endswith(b"\n"):
                raise HttpError(400, "bad_chunk")
            try:
                size = int(line.split(b";", 1)[0].strip(), 16)
            except ValueError:
                raise HttpError(400, "bad_chunk")
            if size == 0:
                while self.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                    pass
                return bytes(out)
            if len(out) + size > MAX_BODY:
                raise HttpError(413, "body_too_large")
            chunk = self.rfile.read(size)
            if len(chunk) != size:
                raise HttpError(400, "truncated_body")
            out += chunk
            self.rfile.readline(8)

    def send_bytes(self, status, body, content_type="application/json; charset=utf-8", headers=None):
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        if status == 204 or status == 304:
            self.end_headers()
            return
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def send_json(self, status, obj, headers=None):
        body = json.dumps(obj, ensure_ascii=False, indent=None).encode("utf-8")
        self.send_bytes(status, body, headers=headers)

    def send_error_json(self, err):
        self.send_json(err.status, {"error": err.error, "message": err.message}, headers=err.headers)

    def do_GET(self):
        self.dispatch()

    def do_HEAD(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()

    def do_PUT(self):
        self.dispatch()

    def do_DELETE(self):
        self.dispatch()


def _headers_dict(headers):
    out = {}
    for k, v in headers.items():
        k = k.lower()
        out[k] = v if k not in out else out[k] + ", " + v
    return out


def _bearer(headers):
    auth = headers.get("Authorization") or ""
    scheme, _, token = auth.partition(" ")
    if scheme.lower() != "bearer" or not token.strip():
        return None
    return token.strip()


def _json_object(data, what="body"):
    try:
        obj = json.loads(data.decode("utf-8"))
    except UnicodeDecodeError:
        raise HttpError(400, "bad_utf8", "%s is not valid UTF-8" % what)
    except ValueError:
        raise HttpError(400, "bad_json", "%s is not valid JSON" % what)
    if not isinstance(obj, dict):
        raise HttpError(400, "not_an_object", "%s must be a JSON object" % what)
    return obj


# ---------------------------------------------------------------------------------------------------
# The panel (HTTPS)
# ---------------------------------------------------------------------------------------------------

class PanelHandler(JsonHandler):
    def dispatch(self):
        state = self.server.state
        raw_path, _, query = self.path.partition("?")
        entry = {"time": utc_stamp(), "port": self.server.port, "method": self.command, "path": self.path,
                 "sni": getattr(self.connection, "kiv_sni", None),
                 "headers": _headers_dict(self.headers), "body": None}
        try:
            body = self.read_body()
        except HttpError as e:
            entry["error"] = e.error
            state.log_request(entry)
            self.close_connection = True
            self.send_error_json(e)
            return
        decoded = body
        encoding = (self.headers.get("Content-Encoding") or "").strip().lower()
        decode_error = None
        if encoding not in ("", "identity", "gzip", "x-gzip"):
            decode_error = HttpError(415, "unsupported_content_encoding", "only gzip bodies are accepted")
        elif encoding in ("gzip", "x-gzip") and body:
            try:
                decoded = inflate_gzip(body)
            except HttpError as e:
                decode_error = e
                decoded = None
        self._log_body(entry, body, decoded)

        delay, fault = state.take_faults(raw_path, self.server.port)
        if fault is not None:
            entry["fault"] = fault.kind
        state.log_request(entry)
        if delay > 0 and self.server.stopping.wait(delay):
            self._abort()
            return
        if fault is not None:
            self._apply_fault(fault)
            return
        try:
            if decode_error is not None:
                raise decode_error
            self.route(raw_path, query, decoded)
        except HttpError as e:
            self.send_error_json(e)

    def _log_body(self, entry, raw, decoded):
        entry["body_size"] = len(raw)
        data = decoded if decoded is not None else raw
        if not data:
            return
        clipped = data[:MAX_LOGGED_BODY]
        if len(data) > MAX_LOGGED_BODY:
            entry["body_truncated"] = True
        try:
            entry["body"] = clipped.decode("utf-8")
        except UnicodeDecodeError:
            entry["body_base64"] = base64.b64encode(clipped).decode("ascii")

    # ---- faults -----------------------------------------------------------------------------------
    def _abort(self):
        """Ends the connection with a TCP reset instead of an orderly close."""
        try:
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        self.close_connection = True
        self.server.mark_aborted(self.connection)

    def _apply_fault(self, fault):
        kind = fault.kind
        if kind == "reset":
            self._abort()
        elif kind == "status":
            if fault.body is not None:
                body = fault.body if isinstance(fault.body, str) else json.dumps(fault.body)
                self.send_bytes(fault.value, body.encode("utf-8"))
            else:
                self.send_json(fault.value, {"error": "injected", "message": "status %d" % fault.value})
        elif kind == "close_after_headers":
            self.send_response(200)
            self.send_header("Content-Type", "application/json; charset=utf-8")
            self.send_header("Content-Length", "4096")
            self.end_headers()
            self.wfile.flush()
            self.close_connection = True
            self.server.mark_aborted(self.connection, graceful=True)
        elif kind == "invalid_utf8":
            self.send_bytes(200, b'{"name": "\xc3\x28\xff broken", "subscription_url": "\xfe"}')
        elif kind == "not_object":
            value = fault.value if fault.value is not None else ["not", "an", "object"]
            self.send_bytes(200, json.dumps(value).encode("utf-8"))
        elif kind == "nested_json":
            # A valid subscription plus one member holding `value` levels of nested empty lists.
            doc = json.dumps(_load_fixture("singbox-v1.json"), separators=(",", ":"))
            body = doc[:-1] + ',"_nested":' + "[" * fault.value + "]" * fault.value + "}"
            self.send_bytes(200, body.encode("utf-8"))
        elif kind == "large_body":
            self._send_large_body(fault.value)

    def _send_large_body(self, size):
        """200 with `size` bytes of JSON-looking text and a Content-Length, or without a length
        and without end (size 0) until the client goes away."""
        self.send_response(200)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        if size:
            self.send_header("Content-Length", str(size))
        self.end_headers()
        self.close_connection = True
        chunk = b" " * LARGE_BODY_CHUNK
        sent = 0
        try:
            while not size or sent < size:
                part = chunk if not size else chunk[:min(LARGE_BODY_CHUNK, size - sent)]
                self.wfile.write(part)
                sent += len(part)
                if self.server.stopping.is_set():
                    break
        except (ConnectionError, ssl.SSLError, socket.timeout, OSError):
            pass

    # ---- routes -----------------------------------------------------------------------------------
    def route(self, path, query, body):
        if path == "/generate_204":
            return self.connectivity_probe()
        if path.startswith("/activate/"):
            return self.activate(path[len("/activate/"):])
        m = SUBS_RE.match(path)
        if m:
            return self.subscription(m, query)
        if path.startswith("/api/settings/"):
            return self.settings(path[len("/api/settings/"):], body)
        if path == "/api/diagnostics":
            return self.diagnostics(body)
        if path == "/api/telemetry/events":
            return self.telemetry_events(body)
        if path == "/api/telemetry/heartbeat":
            return self.telemetry_heartbeat(body)
        raise HttpError(404, "not_found", "no such endpoint")

    def connectivity_probe(self):
        """The connectivity probe: 204 with no body, or 500 while the probe fault switch is on."""
        self._require("GET", "HEAD")
        with self.server.state.lock:
            failing = self.server.state.probe_fail
        if failing:
            return self.send_json(500, {"error": "injected", "message": "probe fault"})
        self.send_bytes(204, b"")

    def _require(self, *methods):
        if self.command not in methods:
            raise HttpError(405, "method_not_allowed", headers={"Allow": ", ".join(methods)})

    def _segment(self, raw):
        if raw.endswith("/"):
            raw = raw[:-1]
        if not raw or "/" in raw:
            return None
        try:
            return urllib.parse.unquote(raw, encoding="utf-8", errors="strict")
        except UnicodeDecodeError:
            return None

    def _public_base(self):
        if self.server.state.public_base:
            return self.server.state.public_base
        m = HOST_HEADER_RE.match(self.headers.get("Host") or "")
        host = m.group("host") if m else self.server.public_host
        port = int(m.group("port")) if m and m.group("port") else self.server.port
        return "https://" + host + ("" if port == 443 else ":%d" % port)

    def activate(self, raw_code):
        self._require("GET", "HEAD")
        code = self._segment(raw_code)
        entry = self.server.state.code(code) if code else None
        if entry is None:
            raise HttpError(404, "invalid_code", "Invalid activation code")
        acc = self.server.state.account(entry["account"])
        if acc["disabled"]:
            raise HttpError(403, "account_disabled", "Account is disabled")
        if entry["expired"]:
            raise HttpError(410, "code_expired", "Activation code expired")
        url = acc["subscription_url"] or (
            self._public_base() + "/subs/" + urllib.parse.quote(acc["token"], safe="") + "/config.json")
        reply = {"subscription_url": url}
        if acc["name"] is not None:
            reply["name"] = acc["name"]
        self.send_json(200, reply)

    def _account_for_token(self, token):
        acc = self.server.state.account(token) if token else None
        if acc is None:
            raise HttpError(404, "unknown_account", "unknown account")
        if acc["disabled"]:
            raise HttpError(403, "account_disabled", "Account is disabled")
        return acc

    def subscription(self, m, query):
        self._require("GET", "HEAD")
        token = self._segment(m.group("token"))
        acc = self._account_for_token(token)
        version = 2 if m.group("v2") else 1
        if version == 2:
            params = urllib.parse.parse_qs(query, keep_blank_values=True)
            device = (params.get("device_id") or [""])[0]
            if not device.strip():
                raise HttpError(400, "device_id_required", "the v2 subscription needs a device_id")
        doc = self.server.state.document(acc, version)
        if doc is None:
            raise HttpError(404, "not_available", "no such subscription for this account")
        self.send_bytes(200, json.dumps(doc, ensure_ascii=False, indent=2).encode("utf-8"),
                        headers={"Cache-Control": "no-store"})

    def settings(self, raw_token, body):
        self._require("GET", "HEAD", "PUT")
        state = self.server.state
        acc = self._account_for_token(self._segment(raw_token))
        if self.command == "PUT":
            obj = _json_object(body or b"")
            try:
                stamp = state.store_settings(acc, {"ai_bypass": obj.get("ai_bypass"),
                                                    "bypass_domains": obj.get("bypass_domains")})
            except ValueError as e:
                raise HttpError(400, "invalid_settings", str(e))
            self.send_json(200, {"updated_at": stamp})
            return
        current = state.settings_json(acc)
        if current is None:
            raise HttpError(404, "no_settings", "nothing stored yet")
        self.send_json(200, current)

    def diagnostics(self, body):
        self._require("POST")
        obj = _json_object(body or b"")
        token = obj.get("user_token")
        if not isinstance(token, str) or self.server.state.account(token) is None:
            raise HttpError(403, "unknown_account", "user_token does not name an account")
        self.server.state.add_diagnostics({"received_at": utc_stamp(), "token": token, "record": obj})
        self.send_bytes(204, b"")

    def _telemetry_account(self):
        token = _bearer(self.headers)
        acc = self.server.state.account(token) if token else None
        if acc is None:
            raise HttpError(401, "unauthorized", "a valid bearer token is required",
                            headers={"WWW-Authenticate": 'Bearer realm="telemetry"'})
        if acc["disabled"]:
            raise HttpError(403, "account_disabled", "Account is disabled")
        return acc

    def telemetry_events(self, body):
        self._require("POST")
        acc = self._telemetry_account()
        try:
            text = (body or b"").decode("utf-8")
        except UnicodeDecodeError:
            raise HttpError(400, "bad_utf8", "events are not valid UTF-8")
        events, invalid = [], 0
        for line in text.split("\n"):
            if not line.strip():
                continue
            try:
                events.append(json.loads(line))
            except ValueError:
                invalid += 1
        self.server.state.add_upload({
            "received_at": utc_stamp(), "token": acc["token"],
            "platform": self.headers.get("X-KivVPN-Platform"),
            "content_type": self.headers.get("Content-Type"),
            "content_encoding": self.headers.get("Content-Encoding"),
            "events": events, "invalid_lines": invalid})
        self.send_json(200, {"accepted": len(events), "rejected": invalid})

    def telemetry_heartbeat(self, body):
        self._require("POST")
        acc = self._telemetry_account()
        obj = _json_object(body or b"")
        self.server.state.add_heartbeat({"received_at": utc_stamp(), "token": acc["token"],
                                         "platform": self.headers.get("X-KivVPN-Platform"), "body": obj})
        self.send_bytes(204, b"")


class TlsPanelServer(ThreadingMixIn, HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, bind, port, state, context, rogue_context, stopping, quiet, public_host):
        self.state = state
        self.context = context
        self.rogue_context = rogue_context
        self.stopping = stopping
        self.quiet = quiet
        self.public_host = public_host
        self._aborted = {}
        self._aborted_lock = threading.Lock()
        HTTPServer.__init__(self, (bind, port), PanelHandler)
        self.port = self.socket.getsockname()[1]

    def server_bind(self):
        # HTTPServer.server_bind resolves the host name; not needed and slow without DNS.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

    def mark_aborted(self, conn, graceful=False):
        with self._aborted_lock:
            self._aborted[id(conn)] = graceful

    def finish_request(self, request, client_address):
        wrong = self.state.take_wrong_cert(self.port)
        ctx = self.rogue_context if wrong else self.context
        request.settimeout(IDLE_TIMEOUT)
        try:
            tls = ctx.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            if not self.quiet:
                sys.stderr.write("[panel] TLS handshake with %s failed: %s\n" % (client_address[0], e))
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
        except (ConnectionError, ssl.SSLError, socket.timeout):
            pass
        finally:
            with self._aborted_lock:
                graceful = self._aborted.pop(id(tls), None)
            if graceful:
                # End of stream right after the headers: the client sees a short body.
                try:
                    tls.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
            tls.close()

    def handle_error(self, request, client_address):
        if not self.quiet:
            super().handle_error(request, client_address)


# ---------------------------------------------------------------------------------------------------
# Admin API (plain HTTP, loopback only)
# ---------------------------------------------------------------------------------------------------

class AdminHandler(JsonHandler):
    def dispatch(self):
        state = self.server.state
        path, _, query = self.path.partition("?")
        params = urllib.parse.parse_qs(query)
        try:
            body = self.read_body()
            cmd = self.command
            if cmd == "POST" and path == "/admin/fault":
                try:
                    return self.send_json(200, state.add_fault(_json_object(body)))
                except ValueError as e:
                    raise HttpError(400, "invalid_fault", str(e))
            if cmd == "POST" and path == "/admin/fault/clear":
                desc = _json_object(body) if body.strip() else {}
                return self.send_json(200, {"cleared": state.clear_faults(desc.get("path_prefix"))})
            if path == "/admin/probe" and cmd in ("GET", "POST"):
                if cmd == "POST":
                    fail = _json_object(body).get("fail")
                    if not isinstance(fail, bool):
                        raise HttpError(400, "invalid_probe", "fail must be true or false")
                    with state.lock:
                        state.probe_fail = fail
                with state.lock:
                    return self.send_json(200, {"fail": state.probe_fail})
            if cmd == "GET" and path == "/admin/faults":
                return self.send_json(200, state.faults_json())
            if cmd == "POST" and path == "/admin/reset":
                state.reset()
                return self.send_json(200, {"reset": True})
            if cmd == "GET" and path == "/admin/requests":
                prefix = (params.get("path_prefix") or [None])[0]
                return self.send_json(200, state.requests(prefix))
            if cmd == "GET" and path == "/admin/telemetry":
                return self.send_json(200, state.telemetry_json())
            if cmd == "GET" and path == "/admin/diagnostics":
                return self.send_json(200, state.diagnostics_json())
            if cmd == "GET" and path == "/admin/accounts":
                with state.lock:
                    return self.send_json(200, [state.account_json(a) for a in state.accounts.values()])
            if cmd == "POST" and path == "/admin/account":
                try:
                    return self.send_json(200, state.upsert_account(_json_object(body)))
                except (ValueError, OSError) as e:
                    raise HttpError(400, "invalid_account", str(e))
            if path.startswith("/admin/settings/") and cmd in ("GET", "PUT"):
                token = urllib.parse.unquote(path[len("/admin/settings/"):])
                acc = state.account(token)
                if acc is None:
                    raise HttpError(404, "unknown_account")
                if cmd == "PUT":
                    obj = _json_object(body)
                    try:
                        if obj.get("settings") is None and "settings" in obj:
                            with state.lock:
                                acc["settings"], acc["updated_at"] = None, None
                        else:
                            src = obj.get("settings", obj)
                            state.store_settings(acc, src, obj.get("updated_at"))
                    except ValueError as e:
                        raise HttpError(400, "invalid_settings", str(e))
                current = state.settings_json(acc)
                if current is None:
                    raise HttpError(404, "no_settings")
                return self.send_json(200, current)
            raise HttpError(404, "not_found", "no such admin endpoint")
        except HttpError as e:
            self.send_error_json(e)


class AdminServer(ThreadingMixIn, HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, port, state, quiet):
        self.state = state
        self.quiet = quiet
        HTTPServer.__init__(self, ("127.0.0.1", port), AdminHandler)
        self.port = self.socket.getsockname()[1]

    def server_bind(self):
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]


# ---------------------------------------------------------------------------------------------------
# Entry
# ---------------------------------------------------------------------------------------------------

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


if __name__ == "__main__":
    sys.exit(main())
