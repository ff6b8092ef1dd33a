"""Strict decoding as sing-box reads its options (1.12 and 1.13), modelled on sing's common/json (a
fork of encoding/json that refuses unknown members when asked to): value types, strict structs,
typed unions and the deprecation reports. The option blocks themselves are in singbox_schema.

Errors read as the engine prints them after "decode config at PATH: ":
- common/json/internal/contextjson/decode_context.go: a path of member names and [index], then ": ";
  nested decoders join their paths with ".".
- decode.go object(): `json: unknown field "x"` (the path ends in the unknown key itself); names
  match exactly, else case-insensitively (foldName); type mismatches are
  `json: cannot unmarshal KIND into Go value of type T`.
- badjson/merge_objects.go UnmarshallExcludedContext: a typed object (type/tag/action) is decoded
  leniently for its own keys, those exact keys are removed, and the rest is decoded strictly into
  the type's options; so a case-folded "Type" reaches the options and is refused there.
"""


import ipaddress
import re

MAX_DEPTH = 64


class DecodeError(Exception):
    pass


class Fatal(Exception):
    """A deprecation report that ends the engine (log lines already chosen)."""

    def __init__(self, lines):
        super().__init__(lines[-1])
        self.lines = lines


def _at(path, msg):
    return "%s: %s" % (path, msg) if path else msg


def _join(path, key):
    return path + "." + key if path else key


def _kind(v):
    if isinstance(v, bool):
        return "bool"
    if isinstance(v, (int, float)):
        return "number"
    if isinstance(v, str):
        return "string"
    if isinstance(v, list):
        return "array"
    if isinstance(v, dict):
        return "object"
    return "null"


def _type_error(v, gotype):
    kind = _kind(v)
    if kind == "number" and gotype in INT_RANGES:
        kind = "number %s" % _num_text(v)
    return "json: cannot unmarshal %s into Go value of type %s" % (kind, gotype)


def _num_text(v):
    return repr(v) if isinstance(v, float) else str(v)


INT_RANGES = {"uint8": (0, 255), "uint16": (0, 65535), "uint32": (0, 4294967295), "int": (-2 ** 63, 2 ** 63 - 1),
              "int32": (-2 ** 31, 2 ** 31 - 1)}


def _fold(name):
    # decode.go foldName: ASCII upper-casing, Unicode simple folding (casefold is close enough).
    return name.casefold()


class Ctx:
    def __init__(self, minor, env, warn):
        self.minor = minor          # 12 or 13: which rules apply
        self.env = env
        self.warn = warn            # callback for WARN lines
        self.reported = set()
        self.depth = 0

    # experimental/deprecated/stderr.go ReportDeprecated + constants.go Note.Impending
    def report(self, note):
        name, desc, since, until, env_name, link = note
        if name in self.reported:
            return
        self.reported.add(name)
        text = "%s is deprecated in sing-box %s and will be removed in sing-box %s, checkout documentation " \
               "for migration: %s" % (desc, since, until, link)
        impending = int(until.split(".")[1]) - self.minor <= 1
        if not impending or self.env.get("ENABLE_DEPRECATED_" + env_name, "").lower() in ("1", "t", "true"):
            self.warn(text)
            return
        raise Fatal(["ERROR[0000] " + text, "FATAL[0000] to continuing using this feature, set environment "
                     "variable ENABLE_DEPRECATED_%s=true" % env_name])


_MIG = "https://sing-box.sagernet.org/migration/#"
# experimental/deprecated/constants.go (1.12.24 and 1.13.2)
NOTE_SPECIAL_OUTBOUNDS = ("special-outbounds", "legacy special outbounds", "1.11.0", "1.13.0", "SPECIAL_OUTBOUNDS",
                          _MIG + "migrate-legacy-special-outbounds-to-rule-actions")
NOTE_DEST_OVERRIDE = ("destination-override-fields", "destination override fields in direct outbound", "1.11.0",
                      "1.13.0", "DESTINATION_OVERRIDE_FIELDS", _MIG + "migrate-destination-override-fields-to-route-options")
NOTE_LEGACY_DNS = ("legacy-dns-transport", "legacy DNS servers", "1.12.0", "1.14.0", "LEGACY_DNS_SERVERS",
                   _MIG + "migrate-to-new-dns-server-formats")
NOTE_LEGACY_FAKEIP = ("legacy-dns-fakeip-options", "legacy DNS fakeip options", "1.12.0", "1.14.0",
                      "LEGACY_DNS_FAKEIP_OPTIONS", _MIG + "migrate-to-new-dns-server-formats")
NOTE_OUTBOUND_DNS_RULE = ("outbound-dns-rule-item", "outbound DNS rule item", "1.12.0", "1.14.0",
                          "OUTBOUND_DNS_RULE_ITEM", _MIG + "migrate-outbound-dns-rule-items-to-domain-resolver")
NOTE_MISSING_RESOLVER = ("missing-domain-resolver",
                         "missing `route.default_domain_resolver` or `domain_resolver` in dial fields", "1.12.0",
                         "1.14.0", "MISSING_DOMAIN_RESOLVER", _MIG + "migrate-outbound-dns-rule-items-to-domain-resolver")
NOTE_DOMAIN_STRATEGY = ("legacy-domain-strategy-options", "legacy domain strategy options", "1.12.0", "1.14.0",
                        "LEGACY_DOMAIN_STRATEGY_OPTIONS", _MIG + "migrate-domain-strategy-options")


# ---------------------------------------------------------------------------------------------
# Value types.

class T:
    gotype = "?"

    def decode(self, v, path, ctx):
        return v


class Scalar(T):
    def __init__(self, gotype, kind):
        self.gotype, self.kind = gotype, kind

    def decode(self, v, path, ctx):
        if v is None:
            return None
        k = _kind(v)
        if k != self.kind:
            raise DecodeError(_at(path, _type_error(v, self.gotype)))
        if self.gotype in INT_RANGES:
            lo, hi = INT_RANGES[self.gotype]
            if isinstance(v, float) or not lo <= v <= hi:
                raise DecodeError(_at(path, _type_error(v, self.gotype)))
        return v


STRING = Scalar("string", "string")
BOOL = Scalar("bool", "bool")
UINT8, UINT16, UINT32 = Scalar("uint8", "number"), Scalar("uint16", "number"), Scalar("uint32", "number")
INT, INT32 = Scalar("int", "number"), Scalar("int32", "number")

_DUR = re.compile(r"^[-+]?((\d+(\.\d*)?|\.\d+)(ns|us|µs|μs|ms|s|m|h|d))+$")


class Duration(T):
    """badoption/duration.go: a text duration (my_time.ParseDuration, which adds days)."""
    gotype = "string"

    def decode(self, v, path, ctx):
        if v is None:
            return None
        if not isinstance(v, str):
            raise DecodeError(_at(path, _type_error(v, "string")))
        if v not in ("0", "") and not _DUR.match(v):
            raise DecodeError(_at(path, 'time: invalid duration "%s"' % v))
        return v


class UDPTimeout(Duration):
    """inbound.go UDPTimeoutCompat: a number of seconds or a duration."""

    def decode(self, v, path, ctx):
        if isinstance(v, int) and not isinstance(v, bool):
            return v
        return Duration.decode(self, v, path, ctx)


class Enum(T):
    """A string from a fixed set (types.go DomainStrategy, NetworkStrategy, ...)."""

    def __init__(self, values, message):
        self.values, self.message, self.gotype = set(values), message, "string"

    def decode(self, v, path, ctx):
        if v is None:
            return None
        if not isinstance(v, str):
            raise DecodeError(_at(path, _type_error(v, "string")))
        if v not in self.values:
            raise DecodeError(_at(path, self.message + v))
        return v


DOMAIN_STRATEGY = Enum(["", "as_is", "prefer_ipv4", "prefer_ipv6", "ipv4_only", "ipv6_only"], "unknown domain strategy: ")
NETWORK_STRATEGY = Enum(["default", "hybrid", "fallback"], "unknown network strategy: ")
INTERFACE_TYPE = Enum(["wifi", "cellular", "ethernet", "other"], "unknown interface type: ")


class Prefix(T):
    """netip.Prefix / netip.Addr (UnmarshalText)."""

    def __init__(self, gotype):
        self.gotype = gotype

    def decode(self, v, path, ctx):
        if v is None:
            return None
        if not isinstance(v, str):
            raise DecodeError(_at(path, _type_error(v, self.gotype)))
        try:
            if self.gotype == "netip.Prefix":
                if "/" not in v:
                    raise DecodeError(_at(path, 'netip.ParsePrefix("%s"): no \'/\'' % v))
                ipaddress.ip_network(v, strict=False)
            else:
                ipaddress.ip_address(v)
        except ValueError:
            raise DecodeError(_at(path, 'ParseAddr("%s"): unable to parse IP' % v.split("/")[0]))
        return v


class FwMark(T):
    """tun.go FwMark: a number or a number text."""
    gotype = "uint32"

    def decode(self, v, path, ctx):
        if v is None or (isinstance(v, int) and not isinstance(v, bool) and 0 <= v < 2 ** 32):
            return v
        if isinstance(v, str):
            try:
                int(v, 0)
                return v
            except ValueError:
                raise DecodeError(_at(path, 'strconv.ParseUint: parsing "%s": invalid syntax' % v))
        raise DecodeError(_at(path, "invalid number or string mark: " + _type_error(v, "string")))


class Network(T):
    """types.go NetworkList: "tcp", "udp" or a list of them."""
    gotype = "string"

    def decode(self, v, path, ctx):
        if v is None:
            return None
        items = v if isinstance(v, list) else [v]
        for item in items:
            if not isinstance(item, str):
                raise DecodeError(_at(path, _type_error(v, "string")))
            if item not in ("tcp", "udp"):
                raise DecodeError(_at(path, "unknown network: " + item))
        return v


class Loose(T):
    """Accepted without member checks (rare types; said where used)."""
    gotype = "object"

    def decode(self, v, path, ctx):
        if v is not None and not isinstance(v, dict):
            raise DecodeError(_at(path, _type_error(v, "map[string]interface {}")))
        return v


class AnyValue(T):
    def decode(self, v, path, ctx):
        return v


class List(T):
    def __init__(self, elem):
        self.elem = elem
        self.gotype = "[]" + elem.gotype

    def decode(self, v, path, ctx):
        if v is None:
            return None
        if not isinstance(v, list):
            raise DecodeError(_at(path, _type_error(v, self.gotype)))
        return [self.elem.decode(x, "%s[%d]" % (path, i), ctx) for i, x in enumerate(v)]


class Listable(T):
    """badoption/listable.go: one value or a list; when both fail, "(single | list)"."""

    def __init__(self, elem):
        self.elem = elem
        self.gotype = "badoption.Listable[%s]" % elem.gotype

    def decode(self, v, path, ctx):
        if v is None:
            return []
        try:
            return [self.elem.decode(v, "", ctx)]
        except DecodeError as e1:
            try:
                return List(self.elem).decode(v, "", ctx)
            except DecodeError as e2:
                raise DecodeError(_at(path, "(%s | %s)" % (e1, e2)) if str(e1) != str(e2) else _at(path, str(e1)))


class Struct(T):
    def __init__(self, gotype, fields, *embeds, strict=True, check=None):
        self.gotype = "option." + gotype
        self.fields = {}
        for e in embeds:
            self.fields.update(e.fields)
        self.fields.update(fields)
        self.strict = strict
        self.check = check

    def extend(self, gotype, fields, *embeds, check=None):
        return Struct(gotype, fields, self, *embeds, check=check)

    def keys(self):
        return set(self.fields)

    def decode(self, v, path, ctx, strict=None):
        if v is None:
            return None
        if not isinstance(v, dict):
            raise DecodeError(_at(path, _type_error(v, self.gotype)))
        strict = self.strict if strict is None else strict
        ctx.depth += 1
        if ctx.depth > MAX_DEPTH:
            raise DecodeError(_at(path, "exceeded max depth"))
        try:
            folded = {_fold(k): k for k in reversed(list(self.fields))}
            out = {}
            for key, value in v.items():
                name = key if key in self.fields else folded.get(_fold(key))
                if name is None:
                    if strict:
                        raise DecodeError(_at(_join(path, key), 'json: unknown field %s' % _quote(key)))
                    continue
                out[name] = self.fields[name].decode(value, _join(path, key), ctx)
        finally:
            ctx.depth -= 1
        if self.check:
            self.check(out, path, ctx)
        return out


def _quote(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


class Typed(T):
    """A typed union: head fields decoded leniently, the rest strictly into the chosen struct."""

    def __init__(self, head, choose, gotype="object"):
        self.head, self.choose, self.gotype = head, choose, gotype

    def decode(self, v, path, ctx):
        if v is None:
            return None
        head = self.head.decode(v, path, ctx, strict=False)
        rest = {k: x for k, x in v.items() if k not in self.head.fields}
        spec, after = self.choose(head, path, ctx)
        out = dict(head)
        if spec is not None:
            out.update(spec.decode(rest, path, ctx, strict=True) or {})
        elif rest:
            raise DecodeError(_at(path, "unexpected key: " + next(iter(rest))))
        if after:
            after(out, path, ctx)
        return out


def excluded(parent, child):
    """badjson.UnmarshallExcluded: parent leniently, the remaining keys strictly into child."""
    return Typed(parent, lambda head, path, ctx: (child, None))


class Custom(T):
    def __init__(self, fn, gotype="object"):
        self.fn, self.gotype = fn, gotype

    def decode(self, v, path, ctx):
        return self.fn(v, path, ctx)
