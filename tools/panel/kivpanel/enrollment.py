"""Enrollment: `GET /activate/<code>` hands out the account's subscription URL."""

import re
import urllib.parse

from .http_common import HttpError

HOST_HEADER_RE = re.compile(r"^(?P<host>[A-Za-z0-9](?:[A-Za-z0-9.-]*[A-Za-z0-9])?|\[[0-9A-Fa-f:.]+\])"
                            r"(?::(?P<port>[0-9]{1,5}))?$")


class EnrollmentRoutes:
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
