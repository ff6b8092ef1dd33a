"""The admin API (plain HTTP, loopback only): faults, the probe switch, accounts, stored settings, and
what the panel received."""

import socketserver
import urllib.parse
from http.server import HTTPServer
from socketserver import ThreadingMixIn

from .http_common import HttpError, JsonHandler, json_object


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
                    return self.send_json(200, state.add_fault(json_object(body)))
                except ValueError as e:
                    raise HttpError(400, "invalid_fault", str(e))
            if cmd == "POST" and path == "/admin/fault/clear":
                desc = json_object(body) if body.strip() else {}
                return self.send_json(200, {"cleared": state.clear_faults(desc.get("path_prefix"))})
            if path == "/admin/probe" and cmd in ("GET", "POST"):
                if cmd == "POST":
                    fail = json_object(body).get("fail")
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
                    return self.send_json(200, state.upsert_account(json_object(body)))
                except (ValueError, OSError) as e:
                    raise HttpError(400, "invalid_account", str(e))
            if path.startswith("/admin/settings/") and cmd in ("GET", "PUT"):
                token = urllib.parse.unquote(path[len("/admin/settings/"):])
                acc = state.account(token)
                if acc is None:
                    raise HttpError(404, "unknown_account")
                if cmd == "PUT":
                    obj = json_object(body)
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
