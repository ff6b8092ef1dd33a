"""Go's encoding/json as Xray's configuration loader uses it: JSON with the end offset of every
value (Go reports a type error's position there), and decoding into the infra/conf types."""

import re

MAX_DEPTH = 128


class XrayError(Exception):
    """The text after "main: failed to load config files: [FILE] > "."""


def chain(*parts):
    return " > ".join(p for p in parts if p)


# ---------------------------------------------------------------------------------------------
# JSON with value end offsets (Go reports a type error's position at the end of the value).

class Node:
    __slots__ = ("kind", "value", "end", "text")

    def __init__(self, kind, value, end, text):
        self.kind, self.value, self.end, self.text = kind, value, end, text


_NUM = re.compile(r"-?(?:0|[1-9]\d*)(?:\.\d+)?(?:[eE][+-]?\d+)?")
_STR = re.compile(r'"(?:[^"\\\x00-\x1f]|\\(?:["\\/bfnrt]|u[0-9a-fA-F]{4}))*"')
_WS = re.compile(r"[ \t\r\n]*")


def parse_positions(text):
    """Parses already-valid JSON into Nodes; objects keep every member in order (duplicates too)."""
    import json as _json

    def value(i, depth):
        if depth > MAX_DEPTH:
            raise XrayError("infra/conf/serial: failed to read config file > exceeded max depth")
        i = _WS.match(text, i).end()
        c = text[i]
        if c == "{":
            # Go reports a type error on a container just after its opening bracket.
            members, opened, i = [], i + 1, _WS.match(text, i + 1).end()
            if text[i] == "}":
                return Node("object", members, opened, None), i + 1
            while True:
                m = _STR.match(text, i)
                key = _json.loads(m.group(0))
                i = _WS.match(text, m.end()).end() + 1  # the colon
                node, i = value(i, depth + 1)
                members.append((key, node))
                i = _WS.match(text, i).end()
                if text[i] == "}":
                    return Node("object", members, opened, None), i + 1
                i = _WS.match(text, i + 1).end()
        if c == "[":
            items, opened, i = [], i + 1, _WS.match(text, i + 1).end()
            if text[i] == "]":
                return Node("array", items, opened, None), i + 1
            while True:
                node, i = value(i, depth + 1)
                items.append(node)
                i = _WS.match(text, i).end()
                if text[i] == "]":
                    return Node("array", items, opened, None), i + 1
                i += 1
        if c == '"':
            m = _STR.match(text, i)
            return Node("string", _json.loads(m.group(0)), m.end(), m.group(0)), m.end()
        for lit, kind, v in (("true", "bool", True), ("false", "bool", False), ("null", "null", None)):
            if text.startswith(lit, i):
                return Node(kind, v, i + len(lit), lit), i + len(lit)
        m = _NUM.match(text, i)
        return Node("number", m.group(0), m.end(), m.group(0)), m.end()

    return value(0, 0)[0]


def to_plain(node):
    if node is None:
        return None
    if node.kind == "object":
        return {k: to_plain(v) for k, v in node.value}
    if node.kind == "array":
        return [to_plain(v) for v in node.value]
    if node.kind == "number":
        return float(node.value) if any(c in node.value for c in ".eE") else int(node.value)
    return node.value


# ---------------------------------------------------------------------------------------------
# Go encoding/json decoding into the infra/conf types.

class TypeErr(Exception):
    """encoding/json UnmarshalTypeError; offset is the end of the offending value."""

    def __init__(self, value, gotype, struct, fields, offset):
        self.offset = offset
        if struct or fields:
            text = "json: cannot unmarshal %s into Go struct field %s.%s of type %s" % (
                value, struct, ".".join(fields), gotype)
        else:
            text = "json: cannot unmarshal %s into Go value of type %s" % (value, gotype)
        Exception.__init__(self, text)


class CustomErr(Exception):
    """An error returned by an UnmarshalJSON method: no position."""


def _fold(name):
    # encoding/json fold.go: ASCII to upper, other runes to the smallest rune of their fold set, so
    # "ſettings" matches "settings" and "\u212a" (Kelvin) matches "k".
    out = []
    for ch in name:
        if ch < "\x80":
            out.append(ch.upper())
            continue
        cands = {ch, ch.upper(), ch.lower(), ch.upper().lower(), ch.lower().upper()}
        if ch == "\u017f":
            cands.add("S")
        out.append(min((c for c in cands if len(c) == 1), key=ord))
    return "".join(out)


STR, BOOL, RAW = ("str",), ("bool",), ("raw",)
U8, U16, U32, U64 = ("uint", 8), ("uint", 16), ("uint", 32), ("uint", 64)
I16, I32, I64 = ("int", 16), ("int", 32), ("int", 64)


def LIST(t):
    return ("list", t)


def MAP(t):
    return ("map", t)


def STRUCT(name, fields):
    return ("struct", name, fields, {_fold(k): k for k in fields})


def CUSTOM(fn):
    return ("custom", fn)


def gotype(t):
    k = t[0]
    if k == "str":
        return "string"
    if k == "bool":
        return "bool"
    if k in ("uint", "int"):
        return "%s%d" % (k, t[1])
    if k == "list":
        return "[]" + gotype(t[1])
    if k == "map":
        return "map[string]" + gotype(t[1])
    if k == "struct":
        return "conf." + t[1]
    return "json.RawMessage"


def _kindname(node):
    return {"object": "object", "array": "array", "string": "string", "bool": "bool"}.get(node.kind, "number")


def decode(node, t, struct="", fields=()):
    """Returns the plain value (dicts keyed by the Go json names) or raises TypeErr / CustomErr."""
    if node is None or node.kind == "null":
        return None
    k = t[0]
    if k == "raw":
        return node
    if k == "custom":
        return t[1](node)
    if k == "struct":
        if node.kind != "object":
            raise TypeErr(_kindname(node), gotype(t), struct, fields, node.end)
        out = {}
        for key, child in node.value:
            name = key if key in t[2] else t[3].get(_fold(key))
            if name is None:
                continue  # unknown members are ignored: no DisallowUnknownFields in infra/conf/serial/loader.go
            out[name] = decode(child, t[2][name], t[1], tuple(fields) + (name,))
        return out
    if k == "list":
        if node.kind != "array":
            raise TypeErr(_kindname(node), gotype(t), struct, fields, node.end)
        return [decode(c, t[1], struct, fields) for c in node.value]
    if k == "map":
        if node.kind != "object":
            raise TypeErr(_kindname(node), gotype(t), struct, fields, node.end)
        return {key: decode(c, t[1], struct, tuple(fields) + (key,)) for key, c in node.value}
    want = {"str": "string", "bool": "bool", "uint": "number", "int": "number"}[k]
    if node.kind != want:
        raise TypeErr(_kindname(node), gotype(t), struct, fields, node.end)
    if k in ("uint", "int"):
        lit = node.value
        ok = re.fullmatch(r"-?\d+", lit) is not None
        n = int(lit) if ok else 0
        lo, hi = (0, (1 << t[1]) - 1) if k == "uint" else (-(1 << (t[1] - 1)), (1 << (t[1] - 1)) - 1)
        if not ok or not lo <= n <= hi:
            raise TypeErr("number " + lit, gotype(t), struct, fields, node.end)
        return n
    return node.value
