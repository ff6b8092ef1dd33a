"""Limits, errors and the JSON request plumbing shared by the panel and the admin API."""

import datetime
import json
import sys
import zlib
from http.server import BaseHTTPRequestHandler

MAX_BODY = 16 * 1024 * 1024          # raw request body
MAX_INFLATED = 64 * 1024 * 1024      # after gzip decoding (bounds gzip bombs)
MAX_LOGGED_BODY = 1024 * 1024        # per request in the admin log
REQUEST_LOG_LIMIT = 5000
IDLE_TIMEOUT = 30                    # seconds a kept-alive connection may sit idle
MAX_DELAY = 600.0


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


def headers_dict(headers):
    out = {}
    for k, v in headers.items():
        k = k.lower()
        out[k] = v if k not in out else out[k] + ", " + v
    return out


def bearer(headers):
    auth = headers.get("Authorization") or ""
    scheme, _, token = auth.partition(" ")
    if scheme.lower() != "bearer" or not token.strip():
        return None
    return token.strip()


def json_object(data, what="body"):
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
