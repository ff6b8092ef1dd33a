#!/usr/bin/env python3
"""The Debian package from this build, installed into a fresh Debian 12 root.

Builds kiv-b2b with deploy/debian/build_deb.py, checks it with lintian (no error or warning),
makes a minimal Debian 12 root with debootstrap from Debian's registry (in the test's own folder;
downloaded packages are kept in --cache for the next run), installs the package there with
`dpkg -i` and its dependencies from the registry (`apt-get -f install`), then checks the installed
files, owners and modes against the package, the engines' group, `systemd-analyze verify` of both
units, the installed guard and client (`--version`, a policy read through `kivvpn --check-policy`
from /etc/kiv-b2b), and finally purges it and finds nothing of it left: no file, no unit link, no
group, no process. Everything that reaches the guard's filter engine runs in a network namespace
of its own, so the host's ruleset is never touched.

Needs root, debootstrap and network access to deb.debian.org (exit 77 = skipped without them).
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import time

SKIP = 77
MIRROR = "http://deb.debian.org/debian"


def check(condition, message):
    if not condition:
        raise RuntimeError(message)


def run(cmd, **kw):
    kw.setdefault("check", True)
    kw.setdefault("timeout", 600)
    return subprocess.run(cmd, **kw)


class Root:
    """The Debian root made by the test."""

    def __init__(self, path):
        self.path = path

    def file(self, path):
        return os.path.join(self.path, path.lstrip("/"))


def package_entries(deb):
    """(path, type, mode, owner) of every entry of the package's data."""
    out = run(["dpkg-deb", "-c", deb], capture_output=True, text=True).stdout
    entries = []
    for line in out.splitlines():
        perms, owner, _size, _date, _time, name = line.split(None, 5)
        name = name.split(" -> ")[0]
        path = "/" + name[2:].rstrip("/") if name != "./" else "/"
        entries.append((path, perms[0], perms, owner))
    return entries


def mode_text(st):
    import stat
    return stat.filemode(st.st_mode)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--workdir", required=True)
    ap.add_argument("--cache", required=True)
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("SKIPPED: a chroot and dpkg in it need root")
        return SKIP
    for tool in ("debootstrap", "dpkg-deb", "unshare", "systemd-analyze"):
        if not shutil.which(tool):
            print("SKIPPED: %s is not installed (scripts/bootstrap installs it)" % tool)
            return SKIP

    started = time.monotonic()
    shutil.rmtree(args.workdir, ignore_errors=True)
    os.makedirs(args.workdir)
    os.makedirs(args.cache, exist_ok=True)
    deb = os.path.join(args.workdir, "kiv-b2b_1.0.0_amd64.deb")
    try:
        run([sys.executable, os.path.join(args.source, "deploy/debian/build_deb.py"), "--bin", args.bin,
             "--source", args.source, "--output", deb], stdout=subprocess.DEVNULL)
        if shutil.which("lintian"):
            r = run(["lintian", "--fail-on", "error,warning", deb], check=False, capture_output=True, text=True)
            tags = [l for l in r.stdout.splitlines() if l[:2] in ("E:", "W:")]
            check(r.returncode == 0 and not tags, "lintian: %s%s" % ("\n".join(tags), r.stderr[-2000:]))
        print("package built and checked in %.0f s" % (time.monotonic() - started))

        root = Root(os.path.join(args.workdir, "root"))
        # systemd itself (not running): the units' targets for systemd-analyze, and systemctl.
        r = run(["debootstrap", "--variant=minbase", "--include=systemd", "--cache-dir=" + os.path.abspath(args.cache), "bookworm",
                 root.path, MIRROR], check=False, capture_output=True, text=True)
        if r.returncode != 0:
            if "Failed getting release file" in r.stdout + r.stderr or "Couldn't download" in r.stdout + r.stderr:
                print("SKIPPED: Debian's registry cannot be reached")
                return SKIP
            raise RuntimeError("debootstrap failed:\n" + (r.stdout + r.stderr)[-3000:])
        print("Debian 12 root made in %.0f s" % (time.monotonic() - started))
        # apt keeps what it downloads beside debootstrap's packages, for the next run.
        apt_cache = os.path.join(os.path.abspath(args.cache), "apt")
        os.makedirs(os.path.join(apt_cache, "partial"), exist_ok=True)
        with open(root.file("/etc/apt/apt.conf.d/90kiv-test"), "w") as f:
            f.write('Dir::Cache::Archives "/var/cache/kiv-test-apt/";\nAPT::Install-Recommends "false";\n')
        os.makedirs(root.file("/var/cache/kiv-test-apt"))
        shutil.copy(deb, root.file("/tmp/kiv-b2b.deb"))

        def in_root(command, net=True, **kw):
            # The shared apt cache is bound in for this command only.
            bind = "mount --bind %s %s && " % (apt_cache, root.file("/var/cache/kiv-test-apt"))
            shell = bind + "mount -t proc proc %s/proc && exec chroot %s /usr/bin/env -i " \
                "PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive LANG=C.UTF-8 %s" % (
                    root.path, root.path, command)
            kw.setdefault("capture_output", True)
            kw.setdefault("text", True)
            return run(["unshare", "--mount", "--fork"] + ([] if net else ["--net"]) + ["sh", "-c", shell], **kw)

        # dpkg -i stops at the missing dependencies; apt brings them from the registry and configures it.
        in_root("dpkg -i /tmp/kiv-b2b.deb", check=False)
        r = in_root("apt-get update -q", check=False)
        check(r.returncode == 0, "apt-get update: " + (r.stdout + r.stderr)[-2000:])
        r = in_root("apt-get -f install -y -q", check=False)
        check(r.returncode == 0, "apt-get -f install: " + (r.stdout + r.stderr)[-3000:])
        status = in_root("dpkg-query -W -f='${Status}' kiv-b2b").stdout
        check(status == "install ok installed", "package status: " + status)
        print("installed with its dependencies in %.0f s" % (time.monotonic() - started))

        # Files, owners and modes as the package says; nothing of the package writable by others.
        entries = package_entries(deb)
        for path, kind, perms, owner in entries:
            target = root.file(path)
            # A folder may be the root's own link (merged /usr: /lib is usr/lib).
            st = os.stat(target) if kind == "d" else os.lstat(target)
            check(mode_text(st) == perms, "%s: mode %s, package says %s" % (path, mode_text(st), perms))
            check((st.st_uid, st.st_gid) == (0, 0) and owner == "root/root", "%s: owner %d:%d" % (path, st.st_uid, st.st_gid))
        check(in_root("getent group kivb2b-engine", check=False).returncode == 0, "no kivb2b-engine group")
        check(os.path.islink(root.file("/etc/systemd/system/multi-user.target.wants/kivb2b-guard.service")),
              "the guard's unit is not enabled")
        check(os.path.islink(root.file("/etc/systemd/system/sysinit.target.wants/kivb2b-guard-boot.service")),
              "the boot unit is not enabled")

        # The units as systemd reads them, against the installed files.
        for unit in ("kivb2b-guard.service", "kivb2b-guard-boot.service"):
            # The manual page is checked with the files above (the root has no man).
            r = run(["systemd-analyze", "verify", "--man=no", "--root=" + root.path, "/lib/systemd/system/" + unit],
                    check=False, capture_output=True, text=True)
            problems = [l for l in (r.stdout + r.stderr).splitlines() if unit in l or "kiv" in l]
            check(r.returncode == 0 and not problems, "systemd-analyze verify %s:\n%s" % (unit, r.stdout + r.stderr))

        # The installed programs from their installed paths.
        r = in_root("/usr/lib/kiv-b2b/kiv-guard --version")
        check(r.stdout.strip() == "kiv-guard 1.0.0", "guard --version: %r" % r.stdout)
        r = in_root("kivvpn --version")
        check(r.stdout.strip().startswith("kivvpn 1.0.0"), "client --version: %r" % r.stdout)
        r = in_root("kivvpn --check-policy")
        check(json.loads(r.stdout) == {"source": "/etc/kiv-b2b/policy.json", "problems": []}, "no policy: " + r.stdout)
        policy = root.file("/etc/kiv-b2b/policy.json")
        with open(policy, "w") as f:
            json.dump({"kill_switch": True, "locked": ["kill_switch"], "enrollment_code": "ACME-1"}, f)
        os.chmod(policy, 0o644)
        read = json.loads(in_root("kivvpn --check-policy").stdout)
        check(read == {"source": "/etc/kiv-b2b/policy.json", "enrollment_code": "(set)", "kill_switch": True,
                       "locked": ["kill_switch"], "problems": []}, "policy read: %r" % read)
        os.chmod(policy, 0o666)
        r = in_root("kivvpn --check-policy", check=False)
        check(r.returncode == 1 and json.loads(r.stdout)["problems"] == ["the policy file can be written by other users"],
              "world-writable policy: %r" % r.stdout)
        r = in_root("kivvpn --login", check=False)
        check(r.returncode == 0, "--login without connect_at_login should exit quietly: %r" % (r.stdout + r.stderr))
        os.remove(policy)  # the administrator's file, not the package's
        print("installed files and programs checked in %.0f s" % (time.monotonic() - started))

        # In a network namespace of its own: the installed guard turns the kill switch on, the package
        # is upgraded (unpacked again over itself) and the block stays in force throughout; then the
        # purge removes the filters and stops the guard.
        script = r"""set -e
/usr/lib/kiv-b2b/kiv-guard --install
echo enable | /usr/lib/kiv-b2b/kiv-guard --request
nft list table inet kivguard > /tmp/before.txt
dpkg -i /tmp/kiv-b2b.deb
nft list table inet kivguard > /tmp/after.txt
cmp -s /tmp/before.txt /tmp/after.txt || { echo "the filters changed in the upgrade"; exit 3; }
dpkg --purge kiv-b2b
if nft list table inet kivguard >/dev/null 2>&1; then echo "filters left after purge"; exit 4; fi
grep -c 'kiv 100 block persistent' /tmp/before.txt
rm -f /tmp/before.txt /tmp/after.txt /tmp/kiv-b2b.deb
"""
        with open(root.file("/tmp/lifecycle.sh"), "w") as f:
            f.write(script)
        shutil.copy(deb, root.file("/tmp/kiv-b2b.deb"))
        r = in_root("sh /tmp/lifecycle.sh", net=False, check=False)
        os.remove(root.file("/tmp/lifecycle.sh"))
        check(r.returncode == 0 and r.stdout.strip().endswith("1"),
              "kill switch across upgrade and purge (%s):\n%s" % (r.returncode, (r.stdout + r.stderr)[-3000:]))
        left = []
        for d, dirs, files in os.walk(root.path):
            rel = os.path.relpath(d, root.path)
            if rel.startswith(("proc", "var/cache/kiv-test-apt")):
                dirs[:] = []
                continue
            for name in dirs + files:
                if re.match(r"(kiv-b2b|kivb2b|kivvpn|kiv-guard)", name.lower()):
                    left.append(os.path.join("/", rel, name))
        check(not left, "left after purge: %s" % left)
        for path, kind, _, _ in entries:
            if kind != "d":
                check(not os.path.lexists(root.file(path)), "left after purge: " + path)
        check(in_root("getent group kivb2b-engine", check=False).returncode != 0, "the engines' group is left")
        running = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                if os.readlink("/proc/%s/root" % pid) == root.path:
                    running.append(pid)
            except OSError:
                pass  # gone, or a process this test may not look at (not one it started)
        check(not running, "processes left in the root: %s" % running)
        print("purged, nothing left; %.0f s in all" % (time.monotonic() - started))
        return 0
    except (RuntimeError, subprocess.SubprocessError, OSError, ValueError, KeyError) as e:
        print("FAILED: %s" % e, file=sys.stderr)
        return 1
    finally:
        # A guard that a failed step left running in the root (started by this test) ends here.
        root_path = os.path.join(args.workdir, "root")
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                if os.readlink("/proc/%s/root" % pid) == root_path:
                    os.kill(int(pid), 9)
            except OSError:
                pass
        shutil.rmtree(root_path, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
