"""Readers for the engines' data files: sing-box binary rule sets (.srs) and xray's geoip.dat and
geosite.dat. Python 3 standard library only.

    read_srs(path, singbox="1.12") -> {"version": int, "rules": [rule, ...]}
        a default rule: {"type": "default", "domain": [...], "domain_suffix": [...],
        "domain_keyword": [...], "domain_regex": [...], "ip_cidr": [...], "invert": bool, ...}
        (the other items only when present); a logical one: {"type": "logical", "mode": "and"|"or",
        "rules": [...], "invert": bool}.
    read_geoip(path) -> {CODE: [cidr text, ...]}
    read_geosite(path) -> {CODE: [(kind, value), ...]}, kind plain | regex | domain | full

A file the engine would refuse raises DataError with the engine's own message where it has one
(sing-box: "invalid sing-box rule-set file", "unsupported version: 5", "read rule[0]: EOF", ...;
the caller adds the engine's context). Everything read is bounded: a hostile file ends in
DataError, never in a crash or a long run.

Xray looks codes up upper-cased and compares them byte for byte with the stored code
(common/geodata/rule_parser.go parseGeoIPRule / parseGeoSiteRule: strings.ToUpper; geodat_loader.go
find), so the dictionaries keep codes as stored: look them up with code.upper().
"""

import ipaddress
import os
import zlib

MAX_FILE_BYTES = 64 * 1024 * 1024
MAX_BODY_BYTES = 128 * 1024 * 1024  # a rule set's decompressed body
MAX_RULES = 1 << 20
MAX_DEPTH = 32  # nested logical rules
MAX_KEY_BYTES = 64 * 1024 * 1024  # domain names recovered from one matcher


class DataError(Exception):
    """A data file the engine refuses; str() is the message."""


def _read_file(path):
    # os.Open / os.ReadFile messages, as the engines print them.
    try:
        size = os.path.getsize(path)
        if size > MAX_FILE_BYTES:
            raise DataError(f"{path}: larger than {MAX_FILE_BYTES} bytes")
        with open(path, "rb") as f:
            return f.read(MAX_FILE_BYTES + 1)
    except FileNotFoundError:
        raise DataError(f"open {path}: no such file or directory") from None
    except IsADirectoryError:
        raise DataError(f"read {path}: is a directory") from None
    except OSError as e:
        raise DataError(f"open {path}: {(e.strerror or str(e)).lower()}") from None


# ---- sing-box binary rule set ----------------------------------------------------------------

# constant/rule.go RuleSetVersionCurrent and the rule item types of common/srs/binary.go, by line.
SINGBOX_LINES = {"1.12": {"max_version": 3, "max_item": 20},
                 "1.13": {"max_version": 4, "max_item": 22}}

(ITEM_QUERY_TYPE, ITEM_NETWORK, ITEM_DOMAIN, ITEM_DOMAIN_KEYWORD, ITEM_DOMAIN_REGEX,
 ITEM_SOURCE_IP_CIDR, ITEM_IP_CIDR, ITEM_SOURCE_PORT, ITEM_SOURCE_PORT_RANGE, ITEM_PORT,
 ITEM_PORT_RANGE, ITEM_PROCESS_NAME, ITEM_PROCESS_PATH, ITEM_PACKAGE_NAME, ITEM_WIFI_SSID,
 ITEM_WIFI_BSSID, ITEM_ADGUARD_DOMAIN, ITEM_PROCESS_PATH_REGEX, ITEM_NETWORK_TYPE,
 ITEM_NETWORK_IS_EXPENSIVE, ITEM_NETWORK_IS_CONSTRAINED, ITEM_NETWORK_INTERFACE_ADDRESS,
 ITEM_DEFAULT_INTERFACE_ADDRESS) = range(23)
ITEM_FINAL = 0xFF

_STRING_ITEMS = {ITEM_NETWORK: "network", ITEM_DOMAIN_KEYWORD: "domain_keyword",
                 ITEM_DOMAIN_REGEX: "domain_regex", ITEM_SOURCE_PORT_RANGE: "source_port_range",
                 ITEM_PORT_RANGE: "port_range", ITEM_PROCESS_NAME: "process_name",
                 ITEM_PROCESS_PATH: "process_path", ITEM_PROCESS_PATH_REGEX: "process_path_regex",
                 ITEM_PACKAGE_NAME: "package_name", ITEM_WIFI_SSID: "wifi_ssid",
                 ITEM_WIFI_BSSID: "wifi_bssid"}
_UINT16_ITEMS = {ITEM_QUERY_TYPE: "query_type", ITEM_SOURCE_PORT: "source_port", ITEM_PORT: "port"}


class _Body:
    """The decompressed body as Go's bufio reader over the zlib reader hands it out: every byte
    that decompressed, then the error that stopped decompression (io.EOF after a clean end)."""

    def __init__(self, data, tail_error):
        self.data = data
        self.pos = 0
        self.tail_error = tail_error  # None: a clean end of stream

    def _short(self, partial):
        if self.tail_error:
            raise DataError(self.tail_error)
        # io.ReadFull / binary.ReadUvarint: EOF when nothing was read, else unexpected EOF.
        raise DataError("unexpected EOF" if partial else "EOF")

    def byte(self):
        if self.pos >= len(self.data):
            self._short(False)
        b = self.data[self.pos]
        self.pos += 1
        return b

    def take(self, n):
        if n > len(self.data) - self.pos:
            self._short(n > 0 and self.pos < len(self.data))
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def uvarint(self):
        # encoding/binary ReadUvarint
        x, shift = 0, 0
        for i in range(10):
            if self.pos >= len(self.data):
                self._short(i > 0)
            b = self.data[self.pos]
            self.pos += 1
            if b < 0x80:
                if i == 9 and b > 1:
                    raise DataError("binary: varint overflows a 64-bit integer")
                return x | b << shift
            x |= (b & 0x7F) << shift
            shift += 7
        raise DataError("binary: varint overflows a 64-bit integer")


def _inflate(stream):
    """compress/zlib NewReader and Read: header check, raw deflate, Adler-32 trailer. Returns
    (bytes that decompressed, the error that ended the stream or None)."""
    if len(stream) < 2:
        raise DataError("unexpected EOF" if stream else "EOF")
    cmf, flg = stream[0], stream[1]
    if cmf & 0x0F != 8 or cmf >> 4 > 7 or ((cmf << 8) | flg) % 31 != 0:
        raise DataError("zlib: invalid header")
    if flg & 0x20:
        # No dictionary is ever given: Go reads the dictionary id, then fails.
        if len(stream) < 6:
            raise DataError("unexpected EOF")
        raise DataError("zlib: invalid dictionary")
    deflate = stream[2:]

    def run(data):
        d = zlib.decompressobj(-15)
        out = d.decompress(data, MAX_BODY_BYTES + 1)
        return d, out

    try:
        d, out = run(deflate)
    except zlib.error:
        # Find how far the stream decodes: the shortest prefix that already fails.
        lo, hi = 0, len(deflate)
        while lo < hi:
            mid = (lo + hi) // 2
            try:
                run(deflate[:mid + 1])
                lo = mid + 1
            except zlib.error:
                hi = mid
        _, out = run(deflate[:lo])
        return out[:MAX_BODY_BYTES + 1], f"flate: corrupt input before offset {lo}"
    if len(out) > MAX_BODY_BYTES:
        raise DataError(f"rule-set body larger than {MAX_BODY_BYTES} bytes")
    if not d.eof:
        return out, "unexpected EOF"
    trailer = d.unused_data
    if len(trailer) < 4:
        return out, "unexpected EOF"
    if int.from_bytes(trailer[:4], "big") != zlib.adler32(out):
        return out, "zlib: invalid checksum"
    return out, None


def _addr_text(raw):
    # netip.AddrFromSlice: 4 or 16 bytes, anything else is no address.
    if len(raw) == 4:
        return ipaddress.IPv4Address(raw)
    if len(raw) == 16:
        return ipaddress.IPv6Address(raw)
    raise DataError(f"invalid IP address of {len(raw)} bytes")


def _read_ip_set(r):
    # common/srs/ip_set.go readIPSet: version 1, big-endian uint64 count, ranges of
    # (uvarint length + bytes) first and last address. Go's reader takes a range as it comes;
    # ours wants one family per range, first <= last, to turn it back into CIDR blocks.
    if r.byte() != 1:
        raise DataError("invalid argument")  # os.ErrInvalid
    count = int.from_bytes(r.take(8), "big")
    out = []
    for _ in range(count):  # every range takes bytes, so a lying count ends at EOF
        lo = _addr_text(r.take(r.uvarint()))
        hi = _addr_text(r.take(r.uvarint()))
        if lo.version != hi.version or lo > hi:
            raise DataError(f"invalid IP range {lo} - {hi}")
        out += [str(n) for n in ipaddress.summarize_address_range(lo, hi)]
        if len(out) > MAX_RULES:
            raise DataError("IP set too large")
    return out


def _read_words(r):
    # sing common/domain/set.go readUint64Slice
    n = r.uvarint()
    raw = r.take(n * 8)  # a lying count ends at EOF before anything is allocated
    return [int.from_bytes(raw[i:i + 8], "big") for i in range(0, len(raw), 8)]


def _succinct_keys(leaves, bitmap, labels):
    """The keys of sing's succinct set (common/domain/set.go keys), decoded from the LOUDS bitmap:
    node 0 is the root; each node, in breadth-first order, has a run of 0 bits (one per child,
    whose label is the next label byte) ended by a 1 bit; a set leaf bit ends a key."""
    total_bits = len(bitmap) * 64

    def bit(words, i):
        return (words[i >> 6] >> (i & 63)) & 1 if (i >> 6) < len(words) else 0

    parent, label = [-1], [0]
    pos, node = 0, 0
    while node < len(parent):
        while True:
            if pos >= total_bits:
                raise DataError("domain matcher: truncated label bitmap")
            if bit(bitmap, pos):
                break
            child = len(parent)
            if child - 1 >= len(labels):
                raise DataError("domain matcher: more edges than labels")
            parent.append(node)
            label.append(labels[child - 1])
            pos += 1
        pos += 1
        node += 1
    if len(parent) - 1 != len(labels):
        raise DataError("domain matcher: more labels than edges")
    if any(bit(leaves, i) for i in range(len(parent), len(leaves) * 64)):
        raise DataError("domain matcher: leaf outside the trie")
    keys, budget = [], MAX_KEY_BYTES
    for n in range(len(parent)):
        if not bit(leaves, n):
            continue
        key = bytearray()
        while n > 0:
            key.append(label[n])
            n = parent[n]
            budget -= 1
            if budget < 0:
                raise DataError("domain matcher: too many names")
        keys.append(bytes(reversed(key)))
    return keys


def _read_domain_matcher(r):
    """sing common/domain/matcher.go ReadMatcher and Dump: a suffix "x" is stored as "\\nx" (or
    "\\r.x" in the version 1 form), a full name as itself, each reversed by runes."""
    r.byte()  # reserved
    leaves = _read_words(r)
    bitmap = _read_words(r)
    labels = r.take(r.uvarint())
    domains, prefixes, suffixes = set(), set(), []
    for key in _succinct_keys(leaves, bitmap, labels):
        name = key.decode("utf-8", "replace")[::-1]
        if name.startswith("\r"):
            prefixes.add(name[1:])
        elif name.startswith("\n"):
            suffixes.append(name[1:])
        else:
            domains.add(name)
    for p in prefixes:
        if p.startswith(".") and p[1:] in domains:
            domains.discard(p[1:])
            suffixes.append(p[1:])
        else:
            suffixes.append(p)
    return sorted(domains), sorted(suffixes)


def _read_prefix(r):
    # common/srs/ip_cidr.go readPrefix (1.13)
    addr = _addr_text(r.take(r.uvarint()))
    bits = r.byte()
    try:
        return str(ipaddress.ip_network((addr, bits), strict=False))
    except ValueError:
        raise DataError(f"invalid prefix {addr}/{bits}") from None


def _read_default_rule(r, max_item):
    # common/srs/binary.go readDefaultRule
    rule = {"type": "default", "domain": [], "domain_suffix": [], "domain_keyword": [],
            "domain_regex": [], "ip_cidr": []}
    last = 0
    while True:
        item = r.byte()
        if item == ITEM_FINAL:
            rule["invert"] = r.byte() != 0
            return rule
        if item > max_item:
            raise DataError(f"unknown rule item type: {item}, last type: {last}")
        if item in _STRING_ITEMS:
            values = []
            for _ in range(r.uvarint()):
                values.append(r.take(r.uvarint()).decode("utf-8", "replace"))
            rule[_STRING_ITEMS[item]] = values
        elif item in _UINT16_ITEMS:
            n = r.uvarint()
            raw = r.take(n * 2)
            rule[_UINT16_ITEMS[item]] = [int.from_bytes(raw[i:i + 2], "big") for i in range(0, len(raw), 2)]
        elif item == ITEM_DOMAIN:
            rule["domain"], rule["domain_suffix"] = _read_domain_matcher(r)
        elif item == ITEM_ADGUARD_DOMAIN:
            # The AdGuard matcher has its own key syntax; kept as the stored keys.
            r.byte()
            keys = _succinct_keys(_read_words(r), _read_words(r), r.take(r.uvarint()))
            rule["adguard_domain"] = [k.decode("utf-8", "replace")[::-1] for k in keys]
        elif item in (ITEM_IP_CIDR, ITEM_SOURCE_IP_CIDR):
            rule["ip_cidr" if item == ITEM_IP_CIDR else "source_ip_cidr"] = _read_ip_set(r)
        elif item == ITEM_NETWORK_TYPE:
            rule["network_type"] = list(r.take(r.uvarint()))
        elif item == ITEM_NETWORK_IS_EXPENSIVE:
            rule["network_is_expensive"] = True
        elif item == ITEM_NETWORK_IS_CONSTRAINED:
            rule["network_is_constrained"] = True
        elif item == ITEM_NETWORK_INTERFACE_ADDRESS:
            value = {}
            for _ in range(r.uvarint()):
                key = r.byte()
                value[key] = [_read_prefix(r) for _ in range(r.uvarint())]
            rule["network_interface_address"] = value
        else:  # ITEM_DEFAULT_INTERFACE_ADDRESS
            rule["default_interface_address"] = [_read_prefix(r) for _ in range(r.uvarint())]
        last = item


def _read_rule(r, max_item, depth):
    # common/srs/binary.go readRule / readLogicalRule
    kind = r.byte()
    if kind == 0:
        return _read_default_rule(r, max_item)
    if kind != 1:
        raise DataError(f"unknown rule type: {kind}")
    if depth >= MAX_DEPTH:
        raise DataError(f"logical rules nested deeper than {MAX_DEPTH}")
    mode = r.byte()
    if mode not in (0, 1):
        raise DataError(f"unknown logical mode: {mode}")
    count = r.uvarint()
    rules = []
    for i in range(count):
        try:
            rules.append(_read_rule(r, max_item, depth + 1))
        except DataError as e:
            raise DataError(f"read logical rule [{i}]: {e}") from None
    return {"type": "logical", "mode": "and" if mode == 0 else "or", "rules": rules,
            "invert": r.byte() != 0}


def parse_srs(data, singbox="1.12"):
    """A rule set's bytes, as sing-box of the given line (1.12 or 1.13) reads them
    (common/srs/binary.go Read, option/rule_set.go PlainRuleSetCompat.Upgrade)."""
    if singbox not in SINGBOX_LINES:
        raise ValueError(f"sing-box line {singbox!r}: one of {', '.join(SINGBOX_LINES)}")
    line = SINGBOX_LINES[singbox]
    if len(data) < 3:
        raise DataError("unexpected EOF" if data else "EOF")
    if data[:3] != b"SRS":
        raise DataError("invalid sing-box rule-set file")
    if len(data) < 4:
        raise DataError("EOF")
    version = data[3]
    if version > line["max_version"]:
        raise DataError(f"unsupported version: {version}")
    r = _Body(*_inflate(data[4:]))
    count = r.uvarint()
    if count > MAX_RULES:
        raise DataError(f"rule count {count} larger than {MAX_RULES}")
    rules = []
    for i in range(count):
        try:
            rules.append(_read_rule(r, line["max_item"], 0))
        except DataError as e:
            raise DataError(f"read rule[{i}]: {e}") from None
    if version == 0:
        raise DataError("unknown rule-set version: 0")
    return {"version": version, "rules": rules}


def read_srs(path, singbox="1.12"):
    """A rule-set file; DataError for a missing file, bad magic, bad version or bad body."""
    return parse_srs(_read_file(path), singbox)


# ---- xray geo files --------------------------------------------------------------------------

def _pb_varint(data, pos):
    x = 0
    for shift in range(0, 64, 7):
        if pos >= len(data):
            raise DataError("unexpected EOF")
        b = data[pos]
        pos += 1
        x |= (b & 0x7F) << shift
        if b < 0x80:
            return x, pos
    raise DataError("varint overflow")


_PB_ERROR = "proto: cannot parse invalid wire-format data"


def _pb_fields(data):
    """(field number, wire type, value) of one protobuf message; length-delimited values as bytes,
    varints as int; fixed-size fields skipped as protobuf skips unknown ones."""
    pos, out = 0, []
    while pos < len(data):
        try:
            key, pos = _pb_varint(data, pos)
        except DataError:
            raise DataError(_PB_ERROR) from None
        number, wire = key >> 3, key & 7
        if number == 0:
            raise DataError(_PB_ERROR)
        if wire == 0:
            try:
                value, pos = _pb_varint(data, pos)
            except DataError:
                raise DataError(_PB_ERROR) from None
        elif wire == 2:
            try:
                n, pos = _pb_varint(data, pos)
            except DataError:
                raise DataError(_PB_ERROR) from None
            if n > len(data) - pos:
                raise DataError(_PB_ERROR)
            value, pos = data[pos:pos + n], pos + n
        elif wire in (1, 5):
            size = 8 if wire == 1 else 4
            if size > len(data) - pos:
                raise DataError(_PB_ERROR)
            value, pos = None, pos + size
        else:  # groups (3, 4) are not in these messages; 6, 7 do not exist
            raise DataError(_PB_ERROR)
        out.append((number, wire, value))
    return out


def _pb_string(raw, field):
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        raise DataError(f"proto: field {field} contains invalid UTF-8") from None


def _geo_entries(path, message):
    """(code, body fields) of each entry, as common/geodata/geodat_loader.go find walks the file:
    a tag byte, a varint body length, the body; the body must start with the code (tag 0x0a, a
    one-byte length) for Xray's lookup to find it."""
    data = _read_file(path)
    pos, entries = 0, []
    while pos < len(data):
        if data[pos] != 0x0A:
            raise DataError(f"{path}: not a {message}List (byte {data[pos]:#04x} at {pos})")
        body_len, pos = _pb_varint(data, pos + 1)
        if body_len <= 0:
            raise DataError(f"invalid body length: {body_len}")
        if body_len > len(data) - pos:
            raise DataError("unexpected EOF")
        body = data[pos:pos + body_len]
        pos += body_len
        if len(body) < 2 or body[0] != 0x0A or body[1] >= 0x80 or body[1] + 2 > len(body):
            raise DataError(f"{path}: entry {len(entries)} does not start with its code")
        fields = _pb_fields(body)
        code = _pb_string(fields[0][2], f"xray.common.geodata.{message}.code")
        entries.append((code, fields[1:]))
    return entries


def read_geoip(path):
    """geoip.dat (GeoIPList of common/geodata/geodat.proto): {CODE: [cidr text, ...]}. CIDRs
    that Xray ignores (an address that is neither 4 nor 16 bytes, a prefix too long) are left out
    as Xray leaves them out (common/geodata/ip_matcher.go IPSetFactory.createFrom)."""
    out = {}
    for code, fields in _geo_entries(path, "GeoIP"):
        cidrs = []
        for number, wire, value in fields:
            if number != 2 or wire != 2:
                continue  # reverse_match and unknown fields
            ip, prefix = b"", 0
            for n, w, v in _pb_fields(value):
                if n == 1 and w == 2:
                    ip = v
                elif n == 2 and w == 0:
                    prefix = v & 0xFFFFFFFF
            if len(ip) not in (4, 16) or prefix > len(ip) * 8:
                continue
            cls = ipaddress.IPv4Network if len(ip) == 4 else ipaddress.IPv6Network
            cidrs.append(str(cls((int.from_bytes(ip, "big"), prefix), strict=False)))
            if len(cidrs) > MAX_RULES:
                raise DataError(f"{path}: code {code} has too many CIDRs")
        out.setdefault(code, cidrs)  # find returns the first entry of a code
    return out


# common/geodata/geodat.proto Domain.Type
DOMAIN_KINDS = {0: "plain", 1: "regex", 2: "domain", 3: "full"}


def read_geosite(path):
    """geosite.dat (GeoSiteList): {CODE: [(kind, value), ...]}; an unknown domain type is refused
    as common/geodata/domain_matcher.go parseDomain refuses it."""
    out = {}
    for code, fields in _geo_entries(path, "GeoSite"):
        domains = []
        for number, wire, value in fields:
            if number != 2 or wire != 2:
                continue
            kind, text = 0, ""
            for n, w, v in _pb_fields(value):
                if n == 1 and w == 0:
                    kind = v
                elif n == 2 and w == 2:
                    text = _pb_string(v, "xray.common.geodata.Domain.value")
            if kind not in DOMAIN_KINDS:
                raise DataError(f"unknown domain type: {kind}")
            domains.append((DOMAIN_KINDS[kind], text))
            if len(domains) > MAX_RULES:
                raise DataError(f"{path}: code {code} has too many domains")
        out.setdefault(code, domains)
    return out
