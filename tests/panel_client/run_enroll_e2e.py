#!/usr/bin/env python3
"""Runs the real client against the local panel on 443/9443 (the client's build settings) with a
scenario that enrolls with a demo code and accepts the privacy notice; checks the screenshots and
that nothing in the profile (the access token, the cached subscription) is open to others."""
import os
import stat
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import kivtest  # noqa: E402
from kivtest import check  # noqa: E402


def exposed_entries(profile, base):
    out = []
    for folder, _dirs, files in os.walk(profile):
        for entry in [folder] + [os.path.join(folder, f) for f in files]:
            mode = os.lstat(entry).st_mode
            if not stat.S_ISLNK(mode) and mode & 0o077:
                out.append("%s %o" % (os.path.relpath(entry, base), mode & 0o7777))
    return sorted(out)


def body(w):
    # The usual umask: files the client creates without care would come out group/other-readable.
    os.umask(0o022)
    w.run_client("enroll.json")
    # POSIX modes; on Windows the per-user folder restricts.
    if os.name == "posix":
        exposed = exposed_entries(w.profile, w.workdir)
        check(not exposed, "profile entries readable by others: " + ", ".join(exposed))
    missing = kivtest.shot_missing(w.workdir, ("activation", "privacy", "home"))
    check(missing is None, "missing screenshot %s" % missing)
    print("screenshots in " + w.workdir)


def main():
    args = kivtest.parse_args(client_timeout=90, probe=False)
    return kivtest.run(args, "enroll", body, probe=False, guard=False)


if __name__ == "__main__":
    sys.exit(main())
