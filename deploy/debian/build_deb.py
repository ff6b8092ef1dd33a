#!/usr/bin/env python3
"""Builds the Debian package kiv-b2b from a build tree with dpkg-deb.

    build_deb.py --bin BUILD/bin --source SRC --output OUT.deb [--version V] [--engines DIR]

Layout: the application folder /usr/lib/kiv-b2b (kivvpn, kiv-guard, the bundled rule data; the
engines sing-box and xray when --engines names a folder that holds them: they are outside programs,
so a package without them expects the administrator to add them there), /usr/bin/kivvpn, the guard's
two systemd units, a desktop entry and icon, an autostart entry that the managed policy turns on,
/etc/kiv-b2b for that policy, manual pages, and the maintainer scripts beside this file.
Depends lists the Debian packages that hold the shared libraries the executables need, and the
programs and QML modules they use at run time.
"""
import argparse
import gzip
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
APP = "usr/lib/kiv-b2b"
DATA = ["geoip-ru.srs", "geosite-ads.srs", "geosite-category-ru.srs", "geoip.dat", "geosite.dat"]
# Loaded by the QML engine and the platform integration, not linked.
RUNTIME = ["qml6-module-qtquick", "qml6-module-qtquick-controls", "qml6-module-qtquick-templates",
           "qml6-module-qtquick-layouts", "qml6-module-qtquick-window", "qml6-module-qtqml-workerscript",
           "qml6-module-qtqml", "qml6-module-qtqml-models", "qt6-qpa-plugins",
           # the kill switch's boot unit and ExecStopPost, and the maintainer scripts
           "nftables", "passwd"]


def copy(src, dst, mode):
    os.makedirs(os.path.dirname(dst), mode=0o755, exist_ok=True)
    shutil.copyfile(src, dst)
    os.chmod(dst, mode)


def write(dst, data, mode=0o644):
    os.makedirs(os.path.dirname(dst), mode=0o755, exist_ok=True)
    with open(dst, "wb") as f:
        f.write(data)
    os.chmod(dst, mode)


def gz(data):
    # No name or time in the header: the same input gives the same bytes.
    return gzip.compress(data, compresslevel=9, mtime=0)


def needed_libraries(path):
    out = subprocess.run(["objdump", "-p", path], capture_output=True, text=True, check=True).stdout
    return re.findall(r"^\s*NEEDED\s+(\S+)", out, re.M)


def library_paths():
    out = subprocess.run(["/sbin/ldconfig", "-p"], capture_output=True, text=True, check=True).stdout
    paths = {}
    for m in re.finditer(r"^\s*(\S+) \(libc6,x86-64[^)]*\) => (\S+)", out, re.M):
        paths.setdefault(m.group(1), m.group(2))
    return paths


def owner_package(path):
    real = os.path.realpath(path)
    for candidate in (path, real, real.replace("/usr/lib/", "/lib/", 1), path.replace("/usr/lib/", "/lib/", 1)):
        r = subprocess.run(["dpkg-query", "-S", candidate], capture_output=True, text=True)
        if r.returncode == 0:
            return r.stdout.split(":")[0].split(",")[0].strip()
    raise SystemExit("no package holds " + path)


def version_of(package):
    return subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], capture_output=True, text=True,
                          check=True).stdout.strip()


def depends(executables):
    paths = library_paths()
    packages = set()
    for exe in executables:
        for lib in needed_libraries(exe):
            if lib not in paths:
                raise SystemExit("%s needs %s, which is not installed" % (exe, lib))
            packages.add(owner_package(paths[lib]))
    deps = ["%s (>= %s)" % (p, re.sub(r"-[^-]+$", "", version_of(p))) for p in sorted(packages)]
    return ", ".join(deps + RUNTIME)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--output", required=True)
    ap.add_argument("--version", default="1.0.0")
    ap.add_argument("--engines")
    args = ap.parse_args()

    root = tempfile.mkdtemp(prefix="kiv-deb-")
    try:
        os.chmod(root, 0o755)
        j = lambda *p: os.path.join(root, *p)  # noqa: E731
        copy(os.path.join(args.bin, "kivvpn"), j(APP, "kivvpn"), 0o755)
        copy(os.path.join(args.bin, "kiv-guard"), j(APP, "kiv-guard"), 0o755)
        for name in DATA:
            copy(os.path.join(args.bin, name), j(APP, name), 0o644)
        if args.engines:
            for name in ("sing-box", "xray"):
                if os.path.isfile(os.path.join(args.engines, name)):
                    copy(os.path.join(args.engines, name), j(APP, name), 0o755)
        for exe in ("kivvpn", "kiv-guard"):
            subprocess.run(["strip", "--strip-unneeded", "--remove-section=.comment", "--remove-section=.note",
                            j(APP, exe)], check=True)
        os.makedirs(j("usr/bin"), mode=0o755)
        os.symlink("../lib/kiv-b2b/kivvpn", j("usr/bin/kivvpn"))
        # For administrators: kiv-guard --recover.
        os.makedirs(j("usr/sbin"), mode=0o755)
        os.symlink("../lib/kiv-b2b/kiv-guard", j("usr/sbin/kiv-guard"))
        for unit in ("kivb2b-guard.service", "kivb2b-guard-boot.service"):
            copy(os.path.join(HERE, unit), j("lib/systemd/system", unit), 0o644)
        copy(os.path.join(HERE, "kiv-b2b.desktop"), j("usr/share/applications/kiv-b2b.desktop"), 0o644)
        copy(os.path.join(HERE, "kiv-b2b-autostart.desktop"), j("etc/xdg/autostart/kiv-b2b.desktop"), 0o644)
        assets = os.path.join(args.source, "client/assets")
        copy(os.path.join(assets, "icon.png"), j("usr/share/icons/hicolor/512x512/apps/kiv-b2b.png"), 0o644)
        copy(os.path.join(assets, "icon.svg"), j("usr/share/icons/hicolor/scalable/apps/kiv-b2b.svg"), 0o644)
        os.makedirs(j("etc/kiv-b2b"), mode=0o755)
        with open(os.path.join(HERE, "kivvpn.1"), "rb") as f:
            write(j("usr/share/man/man1/kivvpn.1.gz"), gz(f.read()))
        with open(os.path.join(HERE, "kiv-guard.8"), "rb") as f:
            write(j("usr/share/man/man8/kiv-guard.8.gz"), gz(f.read()))
        doc = j("usr/share/doc/kiv-b2b")
        copy(os.path.join(HERE, "copyright"), os.path.join(doc, "copyright"), 0o644)
        changelog = ("kiv-b2b (%s) stable; urgency=medium\n\n  * Release %s.\n\n"
                     " -- Kiv B2B <support@kiv.example>  Thu, 01 Jan 2026 00:00:00 +0000\n") % (args.version, args.version)
        write(os.path.join(doc, "changelog.gz"), gz(changelog.encode()))
        copy(os.path.join(HERE, "policy.example.json"), os.path.join(doc, "examples/policy.json"), 0o644)
        for d, subdirs, _ in os.walk(root):
            for s in subdirs:
                os.chmod(os.path.join(d, s), 0o755)

        size_kib = 0
        sums = []
        for d, _, files in os.walk(root):
            for name in sorted(files):
                path = os.path.join(d, name)
                if os.path.islink(path):
                    continue
                size_kib += (os.path.getsize(path) + 1023) // 1024
                with open(path, "rb") as f:
                    sums.append("%s  %s\n" % (hashlib.md5(f.read()).hexdigest(), os.path.relpath(path, root)))
        control = j("DEBIAN")
        os.makedirs(control, mode=0o755)
        write(os.path.join(control, "control"), (
            "Package: kiv-b2b\n"
            "Version: %s\n"
            "Architecture: amd64\n"
            "Maintainer: Kiv B2B <support@kiv.example>\n"
            "Installed-Size: %d\n"
            "Depends: %s\n"
            "Section: net\n"
            "Priority: optional\n"
            "Homepage: https://kiv.example/b2b\n"
            "Description: VPN client for organisations, with a kill switch\n"
            " Kiv B2B connects an employee's desktop to the organisation's VPN. The\n"
            " kivb2b-guard service keeps every packet inside the tunnel while the kill\n"
            " switch is on, from boot. Administrators preset and lock its settings in\n"
            " /etc/kiv-b2b/policy.json.\n" % (args.version, size_kib,
                                               depends([j(APP, "kivvpn"), j(APP, "kiv-guard")]))).encode())
        write(os.path.join(control, "md5sums"), "".join(sorted(sums, key=lambda l: l.split("  ", 1)[1])).encode())
        write(os.path.join(control, "conffiles"), b"/etc/xdg/autostart/kiv-b2b.desktop\n")
        for script in ("postinst", "prerm", "postrm"):
            copy(os.path.join(HERE, script), os.path.join(control, script), 0o755)
        os.makedirs(os.path.dirname(os.path.abspath(args.output)), exist_ok=True)
        subprocess.run(["dpkg-deb", "--root-owner-group", "-Zxz", "--build", root, args.output], check=True,
                       stdout=subprocess.DEVNULL)
        print(args.output)
        return 0
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
