"""Xray's data files (geoip.dat, geosite.dat): where they are found and how one entry is read."""

import ipaddress
import os

from xray_json import XrayError, chain
from xray_schema import MAX_DATA_BYTES


# ---------------------------------------------------------------------------------------------
# Data files: common/platform/others.go GetAssetLocation, common/geodata/geodat_loader.go find().

def asset_path(name, exe_dir):
    base = os.environ.get("xray.location.asset")
    if base is None:
        base = os.environ.get("XRAY_LOCATION_ASSET")
    return os.path.join(base if base is not None else exe_dir, name)


def _varint(data, i):
    x, shift = 0, 0
    while shift < 64:
        if i >= len(data):
            raise XrayError("EOF")
        b = data[i]
        i += 1
        x |= (b & 0x7F) << shift
        if not b & 0x80:
            return x, i
        shift += 7
    raise XrayError("common/geodata: varint overflow")


def find_entry(data, code):
    """The body of the top-level entry whose code is `code`, read the way find() reads the file:
    a tag byte, a length, then the code as the entry's first field; the errors are its errors."""
    need = 2 + len(code)
    i = 0
    while True:
        if i >= len(data):
            raise XrayError("EOF")
        i += 1
        n, i = _varint(data, i)
        if n <= 0:
            raise XrayError("common/geodata: invalid body length: %d" % n)
        prefix = min(n, need)
        if i + prefix > len(data):
            raise XrayError("unexpected EOF" if i < len(data) else "EOF")
        if n >= need and data[i + 1] == len(code) and data[i + 2:i + need] == code:
            if i + n > len(data):
                raise XrayError("unexpected EOF")
            return data[i:i + n]
        if i + n > len(data):
            raise XrayError("EOF")
        i += n


def _fields(body):
    """Protobuf wire fields (number, wire type, value) of one message."""
    i = 0
    while i < len(body):
        key, i = _varint(body, i)
        num, wt = key >> 3, key & 7
        if wt == 0:
            v, i = _varint(body, i)
        elif wt == 2:
            n, i = _varint(body, i)
            if i + n > len(body):
                raise XrayError("proto: cannot parse invalid wire-format data")
            v, i = body[i:i + n], i + n
        elif wt == 5:
            v, i = body[i:i + 4], i + 4
        elif wt == 1:
            v, i = body[i:i + 8], i + 8
        else:
            raise XrayError("proto: cannot parse invalid wire-format data")
        yield num, wt, v


KINDS = {0: "plain", 1: "regex", 2: "domain", 3: "full"}


def decode_geoip_entry(body):
    nets = []
    for num, wt, v in _fields(body):
        if num == 2 and wt == 2:
            ip, prefix = b"", 0
            for n2, w2, v2 in _fields(v):
                if n2 == 1 and w2 == 2:
                    ip = v2
                elif n2 == 2 and w2 == 0:
                    prefix = v2
            if len(ip) not in (4, 16):
                raise XrayError("common/geodata: invalid IP length %d" % len(ip))
            nets.append(ipaddress.ip_network((bytes(ip), prefix), strict=False).with_prefixlen)
    return nets


def decode_geosite_entry(body):
    out = []
    for num, wt, v in _fields(body):
        if num == 2 and wt == 2:
            kind, value = 0, ""
            for n2, w2, v2 in _fields(v):
                if n2 == 1 and w2 == 0:
                    kind = v2
                elif n2 == 2 and w2 == 2:
                    value = bytes(v2).decode("utf-8", "replace")
            out.append((KINDS.get(kind, "plain"), value))
    return out


class GeoData:
    """Opens geoip.dat / geosite.dat once; codes are checked and loaded as Xray does. Contents come
    from engine_data's readers when present, else from the entry found by find_entry."""

    def __init__(self, exe_dir):
        self.exe_dir = exe_dir
        self._files = {}
        self.ip = {}
        self.site = {}

    def _data(self, name):
        if name not in self._files:
            path = asset_path(name, self.exe_dir)
            try:
                if os.path.getsize(path) > MAX_DATA_BYTES:
                    raise XrayError("common/geodata: %s is larger than %d bytes" % (name, MAX_DATA_BYTES))
                with open(path, "rb") as f:
                    self._files[name] = (path, f.read())
            except OSError as e:
                self._files[name] = (path, OSError("open %s: %s" % (path, (e.strerror or str(e)).lower())))
        return self._files[name]

    def check(self, name, code, what):
        path, data = self._data(name)
        if isinstance(data, OSError):
            raise XrayError(chain("common/geodata: failed to open " + name, str(data)))
        try:
            body = find_entry(data, code.encode("utf-8"))
        except XrayError as e:
            raise XrayError(chain("common/geodata: failed to check code %s from %s" % (code, name), str(e)))
        try:
            if what == "ip":
                self.ip[(name, code)] = self._contents(path, code, "ip", body)
            else:
                self.site[(name, code)] = self._contents(path, code, "site", body)
        except XrayError as e:
            kind = "IP" if what == "ip" else "Site"
            raise XrayError(chain("common/geodata: error unmarshal %s in %s:%s" % (kind, name, code), str(e)))

    @staticmethod
    def _contents(path, code, what, body):
        try:
            import engine_data
            reader = getattr(engine_data, "read_geoip" if what == "ip" else "read_geosite", None)
        except ImportError:
            reader = None
        if reader is not None:
            try:
                table = reader(path)
            except Exception:  # another entry is damaged; Xray reads only this one
                table = {}
            if code in table:
                return list(table[code])
        return decode_geoip_entry(body) if what == "ip" else decode_geosite_entry(body)
