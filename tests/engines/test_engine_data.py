"""The engine data files: scripts/build-rule-data writes them, tools/engines/engine_data.py reads them
as the engines do. KIV_ENGINES_SRC is tools/engines; KIV_ENGINES_BIN (optional) the build's bin
folder holding the files the build generated."""

import contextlib
import importlib.machinery
import importlib.util
import io
import ipaddress
import os
import sys
import tempfile
import unittest
import zlib

SRC = os.environ.get("KIV_ENGINES_SRC") or os.path.join(os.path.dirname(__file__), "..", "..", "tools", "engines")
BIN = os.environ.get("KIV_ENGINES_BIN", "")
ROOT = os.path.abspath(os.path.join(SRC, "..", ".."))
LISTS = os.path.join(ROOT, "client", "assets", "rules")
sys.path.insert(0, SRC)
import engine_data  # noqa: E402
from engine_data import DataError  # noqa: E402


def _load_script():
    path = os.path.join(ROOT, "scripts", "build-rule-data")
    loader = importlib.machinery.SourceFileLoader("build_rule_data", path)
    spec = importlib.util.spec_from_loader("build_rule_data", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


brd = _load_script()
OUTPUTS = ("geoip-ru.srs", "geosite-category-ru.srs", "geosite-ads.srs", "geoip.dat", "geosite.dat")


def uv(n):
    return brd._uvarint(n)


def srs(body, version=3):
    return b"SRS" + bytes([version]) + zlib.compress(body)


def go_match(leaves, bitmap, labels, name):
    """sing common/domain/matcher.go Matcher.has over the raw set, rank and select counted
    directly: an independent check of the trie the writer builds."""
    def bit(words, i):
        return (words[i >> 6] >> (i & 63)) & 1

    def zeros_before(i):
        return i - sum(bit(bitmap, j) for j in range(i))

    def select_one(k):
        seen = -1
        for j in range(len(bitmap) * 64):
            seen += bit(bitmap, j)
            if seen == k:
                return j
        raise AssertionError("select past the end")

    key = name[::-1].encode()
    node = bm = 0
    for c in key:
        while True:
            if bit(bitmap, bm):
                return False
            label = labels[bm - node]
            if label == 0x0D:
                return True
            if label == 0x0A and c == ord(".") and bit(leaves, zeros_before(bm + 1)):
                return True
            if label == c:
                break
            bm += 1
        node = zeros_before(bm + 1)
        bm = select_one(node - 1) + 1
    if bit(leaves, node):
        return True
    while True:
        if bit(bitmap, bm):
            return False
        if labels[bm - node] in (0x0A, 0x0D):
            return True
        bm += 1


def raw_matcher(full, suffixes):
    """(leaves, bitmap, labels) of the writer's matcher bytes, read by hand."""
    r = engine_data._Body(brd._domain_matcher(full, suffixes), None)
    r.byte()
    leaves, bitmap = engine_data._read_words(r), engine_data._read_words(r)
    labels = r.take(r.uvarint())
    assert r.pos == len(r.data)
    return leaves, bitmap, labels


class Outputs(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.out = cls.tmp.name
        brd.write_outputs(brd.build_all(LISTS), cls.out)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.out, name)

    def test_same_lists_same_bytes_and_the_build_is_current(self):
        again = brd.build_all(LISTS)
        for name in OUTPUTS:
            with open(self.path(name), "rb") as f:
                self.assertEqual(f.read(), again[name], name)
        if BIN and os.path.isdir(BIN):
            for name in OUTPUTS:
                with open(os.path.join(BIN, name), "rb") as built:
                    self.assertEqual(built.read(), again[name], f"{name} in {BIN} is not built from the lists")

    def test_command_line(self):
        with tempfile.TemporaryDirectory() as d:
            self.assertEqual(brd.main(["--out", d, "--lists", LISTS]), 0)
            self.assertEqual(sorted(os.listdir(d)), sorted(OUTPUTS))

    def test_rule_sets_round_trip_on_both_lines(self):
        ru = brd.read_ip_list(os.path.join(LISTS, "geoip-ru.txt"))
        cases = {
            "geoip-ru.srs": {"ip_cidr": ru},
            "geosite-category-ru.srs": brd.domain_rule(brd.read_domain_list(os.path.join(LISTS, "geosite-category-ru.txt"))),
            "geosite-ads.srs": brd.domain_rule(brd.read_domain_list(os.path.join(LISTS, "geosite-ads.txt"))),
        }
        for name, want in cases.items():
            for line in ("1.12", "1.13"):
                with self.subTest(name=name, line=line):
                    got = engine_data.read_srs(self.path(name), singbox=line)
                    self.assertEqual(got["version"], 3)
                    self.assertEqual(len(got["rules"]), 1)
                    rule = got["rules"][0]
                    self.assertEqual(rule["type"], "default")
                    self.assertFalse(rule["invert"])
                    for key in ("domain", "domain_suffix", "domain_keyword", "domain_regex"):
                        self.assertEqual(sorted(rule[key]), sorted(want.get(key, [])), key)
                    got_ips = [ipaddress.ip_network(c) for c in rule["ip_cidr"]]
                    self.assertEqual(list(ipaddress.collapse_addresses(n for n in got_ips if n.version == 4)),
                                     list(ipaddress.collapse_addresses(n for n in want.get("ip_cidr", []) if n.version == 4)))
                    self.assertEqual(list(ipaddress.collapse_addresses(n for n in got_ips if n.version == 6)),
                                     list(ipaddress.collapse_addresses(n for n in want.get("ip_cidr", []) if n.version == 6)))

    def test_geo_files_round_trip(self):
        geoip = engine_data.read_geoip(self.path("geoip.dat"))
        self.assertEqual(set(geoip), {"PRIVATE", "RU"})
        for code, name in (("PRIVATE", "geoip-private.txt"), ("RU", "geoip-ru.txt")):
            listed = brd.read_ip_list(os.path.join(LISTS, name))
            for version in (4, 6):
                self.assertEqual(
                    [str(n) for n in ipaddress.collapse_addresses(n for n in listed if n.version == version)],
                    [c for c in geoip[code] if ipaddress.ip_network(c).version == version], code)
        self.assertIn("10.0.0.0/8", geoip["PRIVATE"])
        self.assertIn("fc00::/7", geoip["PRIVATE"])

        geosite = engine_data.read_geosite(self.path("geosite.dat"))
        self.assertEqual(set(geosite), {"CATEGORY-ADS-ALL", "CATEGORY-RU"})
        kinds = {"domain": "domain", "full": "full", "keyword": "plain", "regexp": "regex"}
        for code, name in (("CATEGORY-ADS-ALL", "geosite-ads.txt"), ("CATEGORY-RU", "geosite-category-ru.txt")):
            listed = brd.read_domain_list(os.path.join(LISTS, name))
            self.assertEqual(geosite[code], [(kinds[k], v) for k, v in listed], code)
        self.assertIn(("domain", "xn--p1ai"), geosite["CATEGORY-RU"])

    def test_matcher_matches_as_sing_box_does(self):
        # sing's own compatibility case (common/domain/set_compat_test.go), and our lists' forms.
        raw = raw_matcher(["example.com", "example.org"], [".com.cn", ".org.cn", "sagernet.org"])
        for name, want in (("example.com", True), ("example.org", True), ("example.cn", False),
                           ("example.com.cn", True), ("example.org.cn", True), ("sagernet.org", True),
                           ("sing-box.sagernet.org", True), ("com.cn", False), ("www.example.com", False)):
            self.assertEqual(go_match(*raw, name), want, name)
        raw = raw_matcher(["pagead2.googlesyndication.com"], ["ru", "vk.com", "xn--p1ai"])
        for name, want in (("ru", True), ("ya.ru", True), ("a.b.ru", True), ("rus", False), ("ru.com", False),
                           ("vk.com", True), ("m.vk.com", True), ("xvk.com", False), ("xn--80a.xn--p1ai", True),
                           ("pagead2.googlesyndication.com", True), ("x.pagead2.googlesyndication.com", False),
                           ("googlesyndication.com", False)):
            self.assertEqual(go_match(*raw, name), want, name)

    def test_ip_set_merges_ranges_as_netipx(self):
        nets = [ipaddress.ip_network(n) for n in ("10.0.1.0/24", "10.0.0.0/24", "10.0.0.128/25", "::1/128", "1.2.3.4/32")]
        self.assertEqual(brd._ip_ranges(nets), [
            (bytes([1, 2, 3, 4]), bytes([1, 2, 3, 4])),
            (bytes([10, 0, 0, 0]), bytes([10, 0, 1, 255])),
            (bytes(15) + b"\x01", bytes(15) + b"\x01")])


GOOD_BODY = uv(1) + b"\x00" + brd._string_item(3, ["ads"]) + b"\xff\x00"


class BadRuleSets(unittest.TestCase):
    """Files sing-box refuses, with its messages (common/srs/binary.go, ip_set.go; compress/zlib;
    encoding/binary)."""

    CASES = [
        # (name, bytes, singbox line, message)
        ("empty file", b"", "1.12", "EOF"),
        ("short magic", b"SR", "1.12", "unexpected EOF"),
        ("wrong magic", b"XYZ\x03" + zlib.compress(GOOD_BODY), "1.12", "invalid sing-box rule-set file"),
        ("no version", b"SRS", "1.12", "EOF"),
        ("old placeholder text", b"SRS kiv stand-in rule set: placeholder\n", "1.12", "unsupported version: 32"),
        ("version 4 on 1.12", srs(GOOD_BODY, 4), "1.12", "unsupported version: 4"),
        ("version 5 on 1.13", srs(GOOD_BODY, 5), "1.13", "unsupported version: 5"),
        ("version 0", srs(GOOD_BODY, 0), "1.13", "unknown rule-set version: 0"),
        ("no zlib header", b"SRS\x03", "1.12", "EOF"),
        ("bad zlib header", b"SRS\x03\x00\x00rest", "1.12", "zlib: invalid header"),
        ("preset dictionary", b"SRS\x03\x78\xbb\x00\x00\x00\x01", "1.12", "zlib: invalid dictionary"),
        ("empty body", srs(b""), "1.12", "EOF"),
        ("rule missing", srs(uv(1)), "1.12", "read rule[0]: EOF"),
        ("unknown rule type", srs(uv(1) + b"\x02"), "1.12", "read rule[0]: unknown rule type: 2"),
        ("unknown item", srs(uv(1) + b"\x00" + brd._string_item(3, ["a"]) + b"\x30"), "1.12",
         "read rule[0]: unknown rule item type: 48, last type: 3"),
        ("1.13 item on 1.12", srs(uv(1) + b"\x00\x16" + uv(0) + b"\xff\x00"), "1.12",
         "read rule[0]: unknown rule item type: 22, last type: 0"),
        ("string cut short", srs(uv(1) + b"\x00\x03" + uv(1) + uv(10) + b"abc"), "1.12", "read rule[0]: unexpected EOF"),
        ("lying string count", srs(uv(1) + b"\x00\x03" + uv(1 << 62)), "1.12", "read rule[0]: EOF"),
        ("varint overflow", srs(b"\xff" * 10 + b"\x01"), "1.12", "binary: varint overflows a 64-bit integer"),
        ("ip set version", srs(uv(1) + b"\x00\x06\x02"), "1.12", "read rule[0]: invalid argument"),
        ("logical mode", srs(uv(1) + b"\x01\x05"), "1.12", "read rule[0]: unknown logical mode: 5"),
        ("logical inner", srs(uv(1) + b"\x01\x00" + uv(1) + b"\x07"), "1.12",
         "read rule[0]: read logical rule [0]: unknown rule type: 7"),
        ("huge rule count", srs(uv(1 << 40)), "1.12", f"rule count {1 << 40} larger than {engine_data.MAX_RULES}"),
        ("deep nesting", srs(uv(1) + (b"\x01\x00" + uv(1)) * 40), "1.13", "nested deeper than 32"),
        ("bad range", srs(uv(1) + b"\x00\x06\x01" + (1).to_bytes(8, "big") + uv(4) + b"\x0a\x00\x00\x09"
                          + uv(4) + b"\x0a\x00\x00\x01\xff\x00"), "1.12", "read rule[0]: invalid IP range"),
        ("broken matcher", srs(uv(1) + b"\x00\x02\x00" + uv(1) + bytes(8) + uv(1) + bytes(8) + uv(1) + b"a\xff\x00"),
         "1.12", "domain matcher"),
    ]

    def test_refused_with_the_engines_message(self):
        for name, data, line, message in self.CASES:
            with self.subTest(name):
                with self.assertRaises(DataError) as cm:
                    engine_data.parse_srs(data, singbox=line)
                self.assertIn(message, str(cm.exception))

    def test_stream_faults(self):
        good = srs(GOOD_BODY)
        whole = b"SRS\x03" + zlib.compress(uv(1) + b"\x00" + brd._string_item(4, ["x" * 5000] * 40) + b"\xff\x00")
        cases = [
            # Cut in the middle: the rules run out where the stream does.
            ("truncated stream", whole[:len(whole) // 2], "read rule[0]: unexpected EOF"),
            # Garbage in the deflate data: flate's message.
            ("corrupt deflate", whole[:6] + b"\xff" * 64 + whole[70:], "flate: corrupt input before offset"),
        ]
        for name, data, message in cases:
            with self.subTest(name):
                with self.assertRaises(DataError) as cm:
                    engine_data.parse_srs(data)
                self.assertIn(message, str(cm.exception))
        # Go stops reading after the last rule: a broken checksum or trailing bytes go unnoticed.
        self.assertEqual(len(engine_data.parse_srs(good[:-4] + b"\0\0\0\0")["rules"]), 1)
        self.assertEqual(len(engine_data.parse_srs(good + b"trailing")["rules"]), 1)

    def test_1_13_items_read_on_1_13(self):
        body = uv(1) + b"\x00\x16" + uv(1) + uv(4) + bytes([192, 168, 0, 0]) + b"\x10\xff\x01"
        rule = engine_data.parse_srs(srs(body, 4), singbox="1.13")["rules"][0]
        self.assertEqual(rule["default_interface_address"], ["192.168.0.0/16"])
        self.assertTrue(rule["invert"])

    def test_decompression_bomb_is_bounded(self):
        saved = engine_data.MAX_BODY_BYTES
        engine_data.MAX_BODY_BYTES = 4096
        try:
            with self.assertRaises(DataError) as cm:
                engine_data.parse_srs(srs(uv(1) + bytes(100_000)))
            self.assertIn("larger than 4096 bytes", str(cm.exception))
        finally:
            engine_data.MAX_BODY_BYTES = saved

    def test_missing_file(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "geoip-ru.srs")
            with self.assertRaises(DataError) as cm:
                engine_data.read_srs(path)
            self.assertEqual(str(cm.exception), f"open {path}: no such file or directory")


def entry(body):
    return b"\x0a" + uv(len(body)) + body


def code_field(code):
    return b"\x0a" + uv(len(code)) + code


class BadGeoFiles(unittest.TestCase):
    def read(self, reader, data):
        with tempfile.NamedTemporaryFile(suffix=".dat", delete=False) as f:
            f.write(data)
        try:
            return reader(f.name)
        finally:
            os.unlink(f.name)

    def test_refused(self):
        domain = lambda kind: b"\x12" + uv(len(b"\x08" + uv(kind) + b"\x12\x01a")) + b"\x08" + uv(kind) + b"\x12\x01a"
        cases = [
            ("old placeholder text", engine_data.read_geoip, b"kiv stand-in geodata: placeholder\n", "not a GeoIPList"),
            ("truncated entry", engine_data.read_geoip, entry(code_field(b"RU"))[:-1], "unexpected EOF"),
            ("empty entry", engine_data.read_geosite, b"\x0a\x00", "invalid body length: 0"),
            ("length overflow", engine_data.read_geoip, b"\x0a" + b"\xff" * 10, "varint overflow"),
            ("code not first", engine_data.read_geoip, entry(b"\x18\x01" + code_field(b"RU")), "does not start with its code"),
            ("bad wire data", engine_data.read_geoip, entry(code_field(b"RU") + b"\x12\x05\x0a"), "proto: cannot parse"),
            ("code not UTF-8", engine_data.read_geosite, entry(code_field(b"\xff\xfe")), "invalid UTF-8"),
            ("unknown domain type", engine_data.read_geosite, entry(code_field(b"X") + domain(7)), "unknown domain type: 7"),
        ]
        for name, reader, data, message in cases:
            with self.subTest(name):
                with self.assertRaises(DataError) as cm:
                    self.read(reader, data)
                self.assertIn(message, str(cm.exception))

    def test_lenient_where_xray_is(self):
        # Xray skips CIDRs it cannot use and keeps the first entry of a code.
        bad_cidr = b"\x12\x07\x0a\x05\x01\x02\x03\x04\x05"
        ok_cidr = b"\x12\x08\x0a\x04\x0a\x00\x00\x00\x10\x08"
        data = entry(code_field(b"RU") + bad_cidr + ok_cidr) + entry(code_field(b"RU")) + entry(code_field(b"ru"))
        self.assertEqual(self.read(engine_data.read_geoip, data), {"RU": ["10.0.0.0/8"], "ru": []})
        self.assertEqual(self.read(engine_data.read_geosite, b""), {})


class Lists(unittest.TestCase):
    def build(self, files):
        with tempfile.TemporaryDirectory() as d:
            for name, text in files.items():
                with open(os.path.join(d, name), "w", encoding="utf-8") as f:
                    f.write(text)
            return brd.build_all(d)

    def good(self):
        return {"geoip-private.txt": "10.0.0.0/8\n", "geoip-ru.txt": "# c\n5.255.192.0/18  # Yandex\n2a02:6b8::/32\n",
                "geosite-ads.txt": "full:ads.example\nkeyword:adserver\nregexp:^ad[0-9]+\\.\n",
                "geosite-category-ru.txt": "RU\ndomain:ya.ru\nya.ru\n"}

    def test_entries_and_forms(self):
        out = self.build(self.good())
        with tempfile.NamedTemporaryFile(delete=False) as f:
            f.write(out["geosite-category-ru.srs"])
        try:
            rule = engine_data.read_srs(f.name)["rules"][0]
        finally:
            os.unlink(f.name)
        self.assertEqual(rule["domain_suffix"], ["ru", "ya.ru"])  # lower-cased, duplicate dropped

    def test_bad_lists_name_file_and_line(self):
        cases = [
            ("geoip-ru.txt", "5.255.192.1/18\n", "geoip-ru.txt:1: '5.255.192.1/18' is not a network"),
            ("geoip-ru.txt", "# only a comment\n", "geoip-ru.txt: no entries"),
            ("geoip-ru.txt", "x" * 2000 + "\n", "geoip-ru.txt:1: line longer than 1024"),
            ("geosite-ads.txt", "ok.example\nbad name\n", "geosite-ads.txt:2: 'bad name' is not a domain name"),
            ("geosite-ads.txt", "regexp:^(?=x)\n", "geosite-ads.txt:1: regular expression unsupported by RE2"),
            ("geosite-ads.txt", "regexp:(\n", "geosite-ads.txt:1: bad regular expression"),
            ("geosite-ads.txt", "keyword:\n", "geosite-ads.txt:1: empty keyword"),
        ]
        for name, text, message in cases:
            with self.subTest(message):
                files = self.good()
                files[name] = text
                with self.assertRaises(brd.ListError) as cm:
                    self.build(files)
                self.assertIn(message, str(cm.exception))
        files = self.good()
        del files["geoip-private.txt"]
        with self.assertRaises(brd.ListError) as cm:
            self.build(files)
        self.assertIn("geoip-private.txt: No such file", str(cm.exception))

    def test_bad_list_fails_the_command(self):
        with tempfile.TemporaryDirectory() as d:
            err = io.StringIO()
            with contextlib.redirect_stderr(err):
                self.assertEqual(brd.main(["--out", d, "--lists", d]), 1)
            self.assertIn("build-rule-data: ", err.getvalue())
            self.assertEqual(os.listdir(d), [])

    def test_registry_export(self):
        export = "\n".join([
            "2|ripencc|20250101|5|19830705|20250101|+0100",
            "ripencc|*|ipv4|*|3|summary",
            "ripencc|RU|ipv4|5.255.192.0|16384|20120101|allocated|x",
            "ripencc|RU|ipv4|10.0.0.0|768|20120101|assigned|x",
            "ripencc|DE|ipv4|5.1.0.0|256|20120101|allocated|x",
            "ripencc|RU|ipv4|6.0.0.0|256|20120101|reserved|x",
            "ripencc|RU|ipv6|2a02:6b8::|32|20120101|allocated|x",
        ])
        with tempfile.NamedTemporaryFile("w", delete=False) as f:
            f.write(export)
        try:
            text = brd.registry_export(f.name, "RU")
        finally:
            os.unlink(f.name)
        self.assertEqual([l for l in text.splitlines() if not l.startswith("#")],
                         ["5.255.192.0/18", "10.0.0.0/23", "10.0.2.0/24", "2a02:6b8::/32"])


if __name__ == "__main__":
    unittest.main()
