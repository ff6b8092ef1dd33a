#!/usr/bin/env python3
"""Runs the QML module's qmllint target and fails on unqualified access, unresolved types or a
property that one of our own C++ types does not have."""
import json
import re
import subprocess
import sys

# qmllint 6.4 writes no category into its JSON; these messages mark the kinds that fail.
FAILING = re.compile(r"Unqualified access|was not found|not resolved|unresolved|Could not find|Failed to import"
                     r'|not found on type "kiv::', re.IGNORECASE)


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
            failing = bool(FAILING.search(w.get("message", "")))
            failures += failing
            print(f"{'FAIL' if failing else 'note'}: {entry['filename']}:{w.get('line')}:{w.get('column')}: "
                  f"{w.get('message')}")
    print(f"qmllint: {len(files)} files, {failures} unqualified-access, unresolved-type or missing-property warnings")
    return 1 if failures or not files else 0


if __name__ == "__main__":
    sys.exit(main())
