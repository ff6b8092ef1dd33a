"""Telemetry: event uploads and the heartbeat, each behind the account's bearer token."""

import json

from .http_common import HttpError, bearer, json_object, utc_stamp


class TelemetryRoutes:
    def _telemetry_account(self):
        token = bearer(self.headers)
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
        obj = json_object(body or b"")
        self.server.state.add_heartbeat({"received_at": utc_stamp(), "token": acc["token"],
                                         "platform": self.headers.get("X-KivVPN-Platform"), "body": obj})
        self.send_bytes(204, b"")
