"""Diagnostics reports: `POST /api/diagnostics`."""

from .http_common import HttpError, json_object, utc_stamp


class DiagnosticsRoutes:
    def diagnostics(self, body):
        self._require("POST")
        obj = json_object(body or b"")
        token = obj.get("user_token")
        if not isinstance(token, str) or self.server.state.account(token) is None:
            raise HttpError(403, "unknown_account", "user_token does not name an account")
        self.server.state.add_diagnostics({"received_at": utc_stamp(), "token": token, "record": obj})
        self.send_bytes(204, b"")
