"""What the panel knows and received: accounts and codes, stored settings, faults, the request log,
telemetry and diagnostics records. One lock; every reader gets copies."""

import copy
import datetime
import json
import re
import threading

from .faults import Fault
from .fixtures import apply_overrides, load_fixture
from .http_common import MAX_DELAY, REQUEST_LOG_LIMIT, utc_stamp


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
                    acc[v] = load_fixture(desc[v])
                if v + "_overrides" in desc:
                    if not isinstance(desc[v + "_overrides"], dict):
                        raise ValueError(v + "_overrides must be an object")
                    acc[v] = apply_overrides(acc[v], desc[v + "_overrides"])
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
