#!/usr/bin/env python3
"""The translation check: fails on an unfinished, missing or obsolete entry of the Russian file,
and on a user-visible text in the client's code that does not go through the translation functions.

  check_translations.py --client DIR --ts FILE --lupdate PATH
  check_translations.py --client DIR --scan-only FILE...   (the unwrapped-text check on given files)
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

# Names, not words: shown as they are in every language.
NAMES = {"Kiv B2B", "A1B2C3D4", "English", "Русский", "VLESS+Reality", "VK TURN", "VLESS Reality", "XHTTP (Xray)"}

# Files the unwrapped-text check leaves out (relative to the client folder; a trailing "/" is a
# whole folder). None: a file that shows nothing says so in NOT_SHOWN, a line in its markers.
EXCLUDED = []
# Lines that hand a text to the log or telemetry: English for support, never shown.
LOG_CALL = re.compile(r"\b(?:_log|log_|logEvent|captureMessage|captureException)\s*\(")
# The state object's status and label words are values of its automation interface ("status",
# "labelOverride"); the screens show them through their own translated words.
STATE_WORDS = {"Stopped", "Disconnected", "Invalid", "Starting", "Connecting", "Reasserting", "Started",
               "Connected", "Stopping", "Disconnecting", "Connecting...", "Disconnecting...", "Connect", "VpnState"}
# Code that never shows text to the user. Folders: the automation harness, engine configurations.
# Files: what they say goes to the log, the diagnostics report, telemetry or getLastError()'s
# technical cause, all in English for support; what the user reads of them (a backend failure's
# userText, an enrollment error) is wrapped where it is written, and a new file is scanned.
NOT_SHOWN = [
    "automation/", "engine_config/",
    "core/errors.cpp",  # type names and the technical prefixes the screens strip
    "engines/clash_api_client.cpp", "telemetry/diagnostics_privacy.cpp", "telemetry/diagnostics_service.cpp",
    "telemetry/disconnect_reason.cpp", "engines/egress_probe.cpp", "engines/engine_processes.cpp",
    "engines/engine_version.cpp", "engines/executable_lookup.cpp", "panel/panel_detail.h",
    "panel/pinned_https.cpp", "engines/runtime_directory.cpp", "engines/shared_defaults_store.cpp",
    "engines/start_check.cpp", "panel/subscription_service.cpp", "panel/subscription_service.h",
    "panel/subscription_settings_sync.cpp", "telemetry/telemetry_sanitiser.cpp", "telemetry/telemetry_upload.cpp",
    "protection/windows_protection.cpp", "engines/windows_singbox_backend.cpp", "engines/windows_singbox_backend.h",
    "engines/windows_singbox_backend_protection.cpp", "engines/windows_singbox_backend_start.cpp",
]

QML_TEXT_PROPERTY = re.compile(
    r"^\s*(?:[A-Za-z.]+\s*\{\s*)?(?:text|placeholderText|title|subtitle|label|description|"
    r"Accessible\.name|Accessible\.description|ToolTip\.text)\s*:(.*)$")
STRING = re.compile(r'"(?:[^"\\]|\\.)*"')
QML_WRAPPED = re.compile(r'qsTr(?:anslate|Id)?\s*\((?:\s*"(?:[^"\\]|\\.)*"\s*,)?\s*"(?:[^"\\]|\\.)*"')
CPP_LITERAL = re.compile(r'(?:QStringLiteral|QString::fromUtf8|QLatin1String|QString)\s*\(\s*("(?:[^"\\]|\\.)*")')
CPP_WRAPPED = re.compile(r'\b(?:tr|translate|QT_TR_NOOP|QT_TRANSLATE_NOOP)\s*\(')
# A sentence or a word a user reads: a capitalised word, or words with a space between.
WORDS = re.compile(r"[A-Za-z]{2,}")


def excluded(rel):
    return any(rel == e or rel.startswith(e) for e in EXCLUDED)


def not_shown(rel):
    return any(rel == e or (e.endswith("/") and rel.startswith(e)) for e in NOT_SHOWN)


def strip_comment(line):
    """The line without a // comment (one outside a string)."""
    out, i, quote = [], 0, False
    while i < len(line):
        c = line[i]
        if c == '"' and (i == 0 or line[i - 1] != "\\"):
            quote = not quote
        if not quote and line.startswith("//", i):
            break
        out.append(c)
        i += 1
    return "".join(out)


def is_text(literal):
    body = literal[1:-1]
    return body.strip(" —-,:") not in NAMES and WORDS.search(body) is not None


# A comment that says so keeps a line's texts in English ("technical cause": the text is the cause
# kept for the log and the report, the screen shows a sentence of its own): one on its own line before a function
# covers the function (to its closing brace at the start of a line).
MARKERS = ("English on purpose", "not shown", "technical cause")


def qml_problems(path, rel):
    problems = []
    lines = open(path, encoding="utf-8").read().split("\n")
    in_text = False
    for n, raw in enumerate(lines, 1):
        line = strip_comment(raw)
        m = QML_TEXT_PROPERTY.match(line)
        if m:
            rest, in_text = m.group(1), True
        elif in_text and re.match(r"^\s*[?:+]", line):
            rest = line  # a continued expression of the property above
        else:
            in_text = False
            continue
        for literal in STRING.findall(QML_WRAPPED.sub("", rest)):
            if is_text(literal):
                problems.append(f"{rel}:{n}: unwrapped text {literal}")
    return problems


def cpp_problems(path, rel):
    problems = []
    region = False
    for n, raw in enumerate(open(path, encoding="utf-8").read().split("\n"), 1):
        line = strip_comment(raw)
        marked = any(m in raw for m in MARKERS)
        if marked and raw.strip().startswith("//"):
            region = True
        if region and raw.startswith("}"):
            region = False
            continue
        if region or marked or CPP_WRAPPED.search(line) or LOG_CALL.search(line):
            continue
        for literal in CPP_LITERAL.findall(line):
            body = literal[1:-1]
            if rel.startswith("state/") and body in STATE_WORDS:
                continue
            # Keys, ids, paths and formats are not texts: a text has a capital letter or a space.
            if is_text(literal) and (" " in body.strip() or body[:1].isupper()):
                problems.append(f"{rel}:{n}: unwrapped text {literal}")
    return problems


def scan(client, files=None):
    problems = []
    if files is None:
        files = []
        for root, dirs, names in os.walk(client):
            dirs.sort()
            for name in sorted(names):
                files.append(os.path.join(root, name))
    for path in files:
        rel = os.path.relpath(path, client).replace(os.sep, "/")
        if excluded(rel):
            continue
        if path.endswith(".qml"):
            problems += qml_problems(path, rel)
        elif path.endswith((".cpp", ".h")) and not not_shown(rel):
            problems += cpp_problems(path, rel)
    return problems


def catalogue_problems(client, ts, lupdate):
    """Refreshes a copy of the file from the sources: what is new is unfinished, what is gone vanished."""
    problems = []
    with tempfile.TemporaryDirectory() as tmp:
        copy = os.path.join(tmp, os.path.basename(ts))
        shutil.copyfile(ts, copy)
        run = subprocess.run([lupdate, "-locations", "none", "-extensions", "cpp,h,qml", client, "-ts", copy],
                             capture_output=True, text=True)
        if run.returncode != 0:
            return [f"lupdate failed: {run.stdout}{run.stderr}"]
        root = ET.parse(copy).getroot()
        for context in root.iter("context"):
            name = context.findtext("name")
            for message in context.iter("message"):
                source = message.findtext("source")
                translation = message.find("translation")
                kind = translation.get("type") if translation is not None else "unfinished"
                if kind in ("vanished", "obsolete"):
                    problems.append(f"obsolete entry ({name}): {source!r}")
                elif kind == "unfinished":
                    problems.append(f"untranslated entry ({name}): {source!r}")
                elif message.get("numerus") == "yes":
                    forms = [f.text for f in translation.iter("numerusform")]
                    if len(forms) != 3 or not all(forms):
                        problems.append(f"plural entry without its three Russian forms ({name}): {source!r}")
                elif not (translation.text or "").strip():
                    problems.append(f"empty translation ({name}): {source!r}")
    return problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--client", required=True)
    ap.add_argument("--ts")
    ap.add_argument("--lupdate")
    ap.add_argument("--scan-only", nargs="*")
    args = ap.parse_args()
    if args.scan_only is not None:
        problems = scan(args.client, args.scan_only)
    else:
        problems = catalogue_problems(args.client, args.ts, args.lupdate) + scan(args.client)
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} translation problem(s); refresh the file with the target update_translations,"
              " then translate what it marks unfinished", file=sys.stderr)
        return 1
    print("translations complete, every text wrapped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
