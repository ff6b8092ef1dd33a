#!/usr/bin/env python3
"""Type-checks every source of the kivvpn client for the Windows target: clang with
--target=x86_64-w64-windows-gnu and -fsyntax-only, MinGW-w64's C++ library and Windows headers,
and the host's Qt headers (Q_OS_WIN then follows from the target). The flags of each source come
from the build's compile_commands.json; moc's output (the autogen mocs_compilation files) is
checked too. Any diagnostic of severity error fails the check.

    typecheck_client.py <clang++> <mingw g++> <compile_commands.json> <source dir> <work dir>
Exit 77 (skipped) when clang or MinGW-w64 is missing."""
import concurrent.futures
import json
import os
import re
import shlex
import shutil
import subprocess
import sys

TARGET = "--target=x86_64-w64-windows-gnu"


def mingw_include_dirs(gxx):
    """The C++ library and Windows header folders of MinGW-w64 (not gcc's own intrinsics)."""
    out = subprocess.run([gxx, "-x", "c++", "-E", "-v", "-"], input="", capture_output=True, text=True).stderr
    dirs, inside = [], False
    for line in out.splitlines():
        if line.startswith("#include <...>"):
            inside = True
        elif line.startswith("End of search list"):
            break
        elif inside:
            d = os.path.normpath(line.strip())
            if "/c++" in d or d.endswith("mingw32/include"):
                dirs.append(d)
    return dirs


def shadow_dir(work):
    """Host headers the client needs beyond Qt and QCoro, without the host's C library beside them."""
    d = os.path.join(work, "host-headers")
    os.makedirs(d, exist_ok=True)
    for name in ("nlohmann", "zlib.h", "zconf.h"):
        src, dst = os.path.join("/usr/include", name), os.path.join(d, name)
        if os.path.exists(src) and not os.path.lexists(dst):
            os.symlink(src, dst)
    # Qt's private headers (the tray uses the platform integration's) include the mkspec's
    # qplatformdefs.h. The host's is Linux's, and the win32-g++ one is not installed here: the
    # Windows headers it brings in stand for it.
    with open(os.path.join(d, "qplatformdefs.h"), "w") as f:
        f.write("#pragma once\n" + "".join("#include <%s>\n" % h for h in (
            "qt_windows.h", "io.h", "direct.h", "fcntl.h", "errno.h", "sys/stat.h", "stdio.h", "stdlib.h", "limits.h")))
    return d


def translate(command, directory):
    """Keeps what decides the meaning of the code (defines, include folders, language level)."""
    args = shlex.split(command)[1:]
    out, i = [], 0
    while i < len(args):
        a = args[i]
        if a in ("-I", "-isystem", "-D", "-include"):
            value = args[i + 1]
            i += 2
            if a == "-isystem" and ("/mkspecs/" in value or value == "/usr/include"):
                continue
            if a in ("-I", "-isystem", "-include") and not os.path.isabs(value):
                value = os.path.join(directory, value)
            out += [a, value]
            continue
        if a.startswith(("-D", "-std=", "-fcoroutines")) or (a.startswith("-I") and a != "-I"):
            out.append(a if not a.startswith("-I") or os.path.isabs(a[2:]) else "-I" + os.path.join(directory, a[2:]))
        i += 1
    return out


def main(argv):
    if len(argv) != 6:
        raise SystemExit(__doc__)
    clang, gxx, database, source, work = argv[1:]
    for tool in (clang, gxx):
        if not shutil.which(tool):
            print("not found: %s" % tool)
            return 77
    os.makedirs(work, exist_ok=True)
    client = os.path.join(os.path.realpath(source), "client") + os.sep
    system = []
    for d in mingw_include_dirs(gxx) + [shadow_dir(work)]:
        system += ["-isystem", d]
    base = [clang, TARGET, "-fsyntax-only", "-nostdinc++", "-ferror-limit=50", "-w"] + system

    entries, seen = [], set()
    for e in json.load(open(database)):
        path = os.path.realpath(os.path.join(e["directory"], e["file"]))
        moc = path.endswith("mocs_compilation.cpp") and "/client/" in path
        if not (path.startswith(client) or moc) or path in seen:
            continue
        seen.add(path)
        entries.append((path, translate(e["command"], e["directory"]), e["directory"]))
    if not entries:
        print("no client sources in %s" % database)
        return 1

    # One set of flags for all (the union of the sources' defines and include folders), so that one
    # precompiled header of the common Qt, QCoro and JSON headers serves every source. It holds no
    # Windows header: a source that uses the Windows API without including it still fails.
    common, seen_flags = [], set()
    for _, flags, _ in entries:
        i = 0
        while i < len(flags):
            if flags[i] in ("-I", "-isystem", "-D", "-include"):
                pair, i = (flags[i], flags[i + 1]), i + 2
            else:
                pair, i = (flags[i],), i + 1
            if pair not in seen_flags:
                seen_flags.add(pair)
                common += list(pair)

    # The check means something only if the headers really take their Windows branches.
    probe = os.path.join(work, "windows_probe.cpp")
    with open(probe, "w") as f:
        f.write("#include <QtGlobal>\n#ifndef Q_OS_WIN\n#error Q_OS_WIN is not defined\n#endif\n"
                "#include <qt_windows.h>\nstatic_assert(sizeof(wchar_t) == 2);\n"
                "static HANDLE probe = CreateJobObjectW(nullptr, nullptr);\n")
    result = subprocess.run(base + common + [probe], capture_output=True, text=True)
    if result.returncode != 0:
        print("the Windows probe does not compile:\n" + result.stderr)
        return 1

    header = os.path.join(work, "common.h")
    with open(header, "w") as f:
        f.write("".join("#include <%s>\n" % h for h in (
            "QtCore/QtCore", "QtNetwork/QtNetwork", "QtGui/QGuiApplication", "QtQml/QQmlEngine",
            "QtQuick/QQuickWindow", "QCoro/QCoroTask", "QCoro/QCoroSignal", "QCoro/QCoroTimer",
            "QCoro/QCoroNetworkReply", "nlohmann/json.hpp")))
    pch = header + ".pch"
    result = subprocess.run([clang, TARGET, "-x", "c++-header", "-nostdinc++", "-w"] + system + common +
                            [header, "-o", pch], capture_output=True, text=True)
    if result.returncode != 0:
        print("the common headers do not compile for Windows:\n" + result.stderr)
        return 1

    def check(entry):
        path, _, directory = entry
        r = subprocess.run(base + common + ["-include-pch", pch, path], cwd=directory, capture_output=True, text=True)
        return path, r.returncode, r.stderr

    failed = 0
    jobs = max(1, min(len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else 2, 4))
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for path, code, err in pool.map(check, entries):
            errors = len(re.findall(r"\berror:", err))
            if code != 0:
                failed += 1
                print("%s: %d error(s)\n%s" % (path, errors, err))
    print("%d client sources type-checked for the Windows target, %d with errors" % (len(entries), failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
