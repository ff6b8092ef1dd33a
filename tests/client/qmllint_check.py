#!/usr/bin/env python3
"""Runs the QML module's qmllint target and fails on any warning it reports (and on a missing or
empty report)."""
import json
import subprocess
import sys


def main() -> int:
    cmake, build_dir, target, report = sys.argv[1:5]
    # qmllint exits non-zero on any warning; the report decides.
    run = subprocess.run([cmake, "--build", build_dir, "--target", target], capture_output=True, text=True,
                         timeout=300)
    try:
        with open(report, encoding="utf-8") as f:
            files = json.load(f)["files"]
    except (OSError, ValueError, KeyError) as e:
        print(run.stdout, run.stderr, sep="\n")
        print(f"no qmllint report at {report}: {e}")
        return 1
    failures = 0
    for entry in files:
        for w in entry.get("warnings", []):
            failures += 1
            print(f"FAIL: {entry['filename']}:{w.get('line')}:{w.get('column')}: {w.get('message')}")
        if not entry.get("success", True) and not entry.get("warnings"):
            failures += 1
            print(f"FAIL: {entry['filename']}: qmllint did not finish this file")
    print(f"qmllint: {len(files)} files, {failures} warnings")
    return 1 if failures or not files else 0


if __name__ == "__main__":
    sys.exit(main())
