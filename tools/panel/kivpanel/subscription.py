"""The subscription documents: v1 (sing-box) and v2 (xray, with a device id)."""

import json
import re
import urllib.parse

from .http_common import HttpError

SUBS_RE = re.compile(r"^(?:/[^/]+)*?/subs/(?:(?P<v2>v2)/)?(?P<token>[^/]+)/config\.json$")


class SubscriptionRoutes:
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
