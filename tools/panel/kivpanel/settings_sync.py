"""Settings sync: `GET`/`PUT /api/settings/<token>`."""

from .http_common import HttpError, json_object


class SettingsRoutes:
    def settings(self, raw_token, body):
        self._require("GET", "HEAD", "PUT")
        state = self.server.state
        acc = self._account_for_token(self._segment(raw_token))
        if self.command == "PUT":
            obj = json_object(body or b"")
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
