"""The panel's HTTPS server: one request's life (body, decoding, log, faults) and the routes."""

import base64
import socket
import socketserver
import ssl
import sys
import threading
import urllib.parse
from http.server import HTTPServer
from socketserver import ThreadingMixIn

from .diagnostics import DiagnosticsRoutes
from .enrollment import EnrollmentRoutes
from .faults import FaultReplies
from .http_common import (IDLE_TIMEOUT, MAX_LOGGED_BODY, HttpError, JsonHandler, headers_dict,
                          inflate_gzip, utc_stamp)
from .probe import ProbeRoutes
from .settings_sync import SettingsRoutes
from .subscription import SUBS_RE, SubscriptionRoutes
from .telemetry import TelemetryRoutes


class PanelHandler(FaultReplies, ProbeRoutes, EnrollmentRoutes, SubscriptionRoutes, SettingsRoutes,
                   DiagnosticsRoutes, TelemetryRoutes, JsonHandler):
    def dispatch(self):
        state = self.server.state
        raw_path, _, query = self.path.partition("?")
        entry = {"time": utc_stamp(), "port": self.server.port, "method": self.command, "path": self.path,
                 "sni": getattr(self.connection, "kiv_sni", None),
                 "headers": headers_dict(self.headers), "body": None}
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

    def _account_for_token(self, token):
        acc = self.server.state.account(token) if token else None
        if acc is None:
            raise HttpError(404, "unknown_account", "unknown account")
        if acc["disabled"]:
            raise HttpError(403, "account_disabled", "Account is disabled")
        return acc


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
