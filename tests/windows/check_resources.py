#!/usr/bin/env python3
"""Compiles kivvpn's Windows resources with windres and checks what a Windows build embeds: the
manifest (resource 1 of type 24) requesting administrator rights, with per-monitor DPI awareness
and the Windows 10/11 id; an icon group whose images are all present; the version block.

    check_resources.py <windres> <kivvpn.rc> <work dir>
Exit 77 (skipped) when windres is missing."""
import os
import re
import shutil
import struct
import subprocess
import sys

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24


def read_id(data, pos):
    if struct.unpack_from("<H", data, pos)[0] == 0xFFFF:
        return struct.unpack_from("<H", data, pos + 2)[0], pos + 4
    end = pos
    while struct.unpack_from("<H", data, end)[0] != 0:
        end += 2
    return data[pos:end].decode("utf-16-le"), end + 2


def resources(data):
    """The entries of a .res file: {(type, name): bytes}."""
    out, pos = {}, 0
    while pos + 8 <= len(data):
        size, header = struct.unpack_from("<II", data, pos)
        kind, p = read_id(data, pos + 8)
        name, p = read_id(data, p)
        body = data[pos + header:pos + header + size]
        if size:
            out[(kind, name)] = body
        pos += header + size
        pos += (-pos) % 4
    return out


def main(argv):
    if len(argv) != 4:
        raise SystemExit(__doc__)
    windres, rc, work = argv[1:]
    if not shutil.which(windres):
        print("windres not found: %s" % windres)
        return 77
    os.makedirs(work, exist_ok=True)
    res = os.path.join(work, "kivvpn.res")
    subprocess.run([windres, "--input-format=rc", "--output-format=res", "-i", rc, "-o", res], check=True)
    entries = resources(open(res, "rb").read())
    failures = []

    manifest = entries.get((RT_MANIFEST, 1), b"").decode("utf-8", "replace")
    for needle, what in ((r'requestedExecutionLevel\s+level="requireAdministrator"', "administrator rights"),
                         (r"<dpiAwareness[^>]*>\s*PerMonitorV2", "per-monitor (v2) DPI awareness"),
                         (r"\{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a\}", "the Windows 10/11 id")):
        if not re.search(needle, manifest):
            failures.append("manifest (1, RT_MANIFEST) lacks %s" % what)

    groups = [body for (kind, _), body in entries.items() if kind == RT_GROUP_ICON]
    if not groups:
        failures.append("no icon group")
    for body in groups:
        count = struct.unpack_from("<H", body, 4)[0]
        ids = [struct.unpack_from("<H", body, 6 + 14 * i + 12)[0] for i in range(count)]
        missing = [i for i in ids if (RT_ICON, i) not in entries]
        if count < 4 or missing:
            failures.append("icon group of %d images, missing %s" % (count, missing))
        if not any(entries.get((RT_ICON, i), b"")[:8] == b"\x89PNG\r\n\x1a\n" for i in ids):
            failures.append("icon images are not PNG")

    version = entries.get((RT_VERSION, 1), b"").decode("utf-16-le", "replace")
    for key in ("ProductName", "FileVersion", "OriginalFilename"):
        if key not in version:
            failures.append("version block lacks %s" % key)
    if "kivvpn.exe" not in version:
        failures.append("version block does not name kivvpn.exe")

    for f in failures:
        print("FAIL: " + f)
    if not failures:
        print("kivvpn resources: manifest, %d icon group(s), version block" % len(groups))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
