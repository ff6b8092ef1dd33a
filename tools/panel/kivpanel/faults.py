"""Scripted faults: their description (set through the admin API) and how the panel replies with one."""

import json
import socket
import ssl
import struct

from .fixtures import load_fixture
from .http_common import MAX_DELAY

FAULT_KINDS = ("delay", "status", "reset", "wrong_cert", "close_after_headers", "invalid_utf8",
               "not_object", "nested_json", "large_body")
MAX_NESTING = 10_000_000             # nested_json depth
LARGE_BODY_CHUNK = 256 * 1024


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


class FaultReplies:
    """The panel handler's side of a fault."""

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
            doc = json.dumps(load_fixture("singbox-v1.json"), separators=(",", ":"))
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
