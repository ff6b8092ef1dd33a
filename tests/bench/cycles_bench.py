#!/usr/bin/env python3
"""Cycles benchmark: does the client grow over many connect / disconnect cycles?

kivvpn, driven by an automation scenario through the real stand-ins (local panel, probe endpoint,
guard stand-in, engine stand-ins), connects and disconnects `--cycles` times. The cycles take turns
over both methods (direct, xhttp) and the kill switch (off, on): cycle k uses method k % 2 and the
kill switch (k // 2) % 2, so every quarter of the run covers all four. After the checkpoint cycles
the client, disconnected, saves a marker file and sleeps; the benchmark then reads its resident
memory, open descriptors and threads from /proc. Printed: the figures per checkpoint, their change
from the first, and the names of the threads and the kinds of descriptors that were added (what
grew, if anything). Needs root (the guard stand-in's pipe).
"""
import argparse
import collections
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from idle_bench import World, wait_for_file  # noqa: E402  the same panel, probe and guard set-up

METHODS = ("direct", "xhttp")


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return -1


def descriptor_kinds(pid):
    """Open descriptors by kind: socket, pipe, anon_inode:[eventfd], or the file's folder."""
    kinds = collections.Counter()
    folder = f"/proc/{pid}/fd"
    for fd in os.listdir(folder):
        try:
            target = os.readlink(os.path.join(folder, fd))
        except OSError:
            continue
        if target.startswith(("socket:", "pipe:")):
            kinds[target.split(":", 1)[0]] += 1
        elif target.startswith("anon_inode:"):
            kinds[target] += 1
        else:
            kinds[os.path.dirname(target) or target] += 1
    return kinds


def thread_names(pid):
    names = collections.Counter()
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                names[f.read().strip()] += 1
        except OSError:
            pass
    return names


def resident_by_mapping(pid):
    """Resident KiB per mapping name ([heap], a library, a memfd), summed. Anonymous memory is split
    into the C library's per-thread malloc arenas (a 64 MiB reservation: a read-write start and an
    inaccessible rest) and the other anonymous mappings (stacks, the toolkit's own)."""
    maps = []  # [start, end, perms, name, rss]
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split(None, 5)
            if head and "-" in head[0] and not head[0].endswith(":"):
                start, end = (int(x, 16) for x in head[0].split("-"))
                name = head[5].strip() if len(head) > 5 else "[anon]"
                maps.append([start, end, head[1], name.removesuffix(" (deleted)"), 0])
            elif head and head[0] == "Rss:" and maps:
                maps[-1][4] = int(head[1])
    for a, b in zip(maps, maps[1:]):
        if (a[3] == b[3] == "[anon]" and a[2].startswith("rw") and b[2].startswith("---") and a[1] == b[0]
                and b[1] - a[0] == 64 << 20):
            a[3] = "[malloc arenas]"
    out = collections.Counter()
    for m in maps:
        out[m[3]] += m[4]
    return out


class Sample:
    def __init__(self, pid):
        self.rss_kib = status_kib(pid, "VmRSS")
        self.threads = thread_names(pid)
        self.fds = descriptor_kinds(pid)
        self.mappings = resident_by_mapping(pid)


def scenario(work, cycles, checkpoints, pause_ms, rest_ms):
    steps = [{"op": "wait", "property": "initialized", "equals": True, "timeout_ms": 30000},
             {"op": "wait", "object": "connectButton", "exists": True, "timeout_ms": 15000}]
    method, kill = "direct", False
    for k in range(1, cycles + 1):
        want_method, want_kill = METHODS[(k - 1) % 2], ((k - 1) // 2) % 2 == 1
        if want_method != method:
            steps.append({"op": "call", "method": "switchMethod", "args": [want_method], "timeout_ms": 30000})
            method = want_method
        if want_kill != kill:
            steps += [{"op": "call", "method": "setKillSwitch", "args": [want_kill], "timeout_ms": 30000},
                      {"op": "wait", "property": "killSwitch", "equals": want_kill}]
            kill = want_kill
        steps += [{"op": "click", "object": "connectButton", "timeout_ms": 30000},
                  {"op": "wait", "property": "statusCode", "equals": 2, "timeout_ms": 30000}]
        if kill:
            steps.append({"op": "wait", "property": "protectionPhase", "equals": "forwarding", "timeout_ms": 30000})
        steps += [{"op": "click", "object": "connectButton", "timeout_ms": 30000},
                  {"op": "wait", "property": "status", "equals": "Disconnected", "timeout_ms": 30000}]
        if k in checkpoints:
            steps += [{"op": "screenshot", "path": os.path.join(work, f"cycle-{k}.png"), "settle_ms": 0},
                      {"op": "sleep", "ms": pause_ms}]
    if rest_ms > 0:  # then at rest, past the idle threads' expiry
        steps += [{"op": "screenshot", "path": os.path.join(work, "rest.png"), "settle_ms": 0},
                  {"op": "sleep", "ms": rest_ms}]
    if kill:
        steps.append({"op": "call", "method": "setKillSwitch", "args": [False], "timeout_ms": 30000})
    steps.append({"op": "quit", "status": 0})
    return {"id": "cycles-bench", "steps": steps}


def delta(before, after):
    """What `after` has more of than `before`, as "name +n" words."""
    out = []
    for name in sorted(set(before) | set(after)):
        d = after.get(name, 0) - before.get(name, 0)
        if d:
            out.append(f"{name} {d:+d}")
    return ", ".join(out) or "nothing"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin", required=True, help="folder with kivvpn, kiv-guard and the stand-ins")
    ap.add_argument("--dev-ca", help="development CA folder (default: BIN/../dev-ca)")
    ap.add_argument("--probe-host", help="the build's probe host (default: from BIN/../CMakeCache.txt)")
    ap.add_argument("--cycles", type=int, default=200, help="connect / disconnect cycles")
    ap.add_argument("--settle", type=float, default=2.0, help="seconds after a checkpoint before reading")
    ap.add_argument("--rest", type=float, default=35.0,
                    help="seconds of rest after the last cycle before a last reading (0: none); idle pool threads "
                         "end after 30 s")
    args = ap.parse_args()
    args.bin = os.path.abspath(args.bin)
    build = os.path.dirname(args.bin)
    args.dev_ca = args.dev_ca or os.path.join(build, "dev-ca")
    if not args.probe_host:
        with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as f:
            for line in f:
                if line.startswith("KIV_PROBE_HOST:"):
                    args.probe_host = line.split("=", 1)[1].strip()
    if os.geteuid() != 0:
        print("skipped: the guard stand-in's pipe is root-only; run as root")
        return 0

    checkpoints = sorted({c for c in (1, 10, args.cycles // 2, args.cycles) if 1 <= c <= args.cycles})
    samples = {}
    tmp = tempfile.mkdtemp(prefix="kiv-cycles-bench-")
    world = World(args, tmp)
    started = time.monotonic()
    try:
        world.start()
        work = os.path.join(tmp, "client")
        profile = os.path.join(work, "profile")
        os.makedirs(profile)
        token = "k7f3a9d2e41b8c60"  # the local panel's demo account
        with open(os.path.join(profile, "preferences.ini"), "w", encoding="utf-8") as f:
            f.write("[General]\nprivacy_disclosure_v1=true\n"
                    f"subscription_url=https://panel.kiv.test:{world.panel_port}/subs/{token}/config.json\n")
        path = os.path.join(work, "scenario.json")
        pause_ms = int((args.settle + 1.5) * 1000)
        with open(path, "w", encoding="utf-8") as f:
            json.dump(scenario(work, args.cycles, checkpoints, pause_ms, int((args.rest + 1.5) * 1000)
                               if args.rest > 0 else 0), f)
        log_path = os.path.join(work, "client.log")
        with open(log_path, "w", encoding="utf-8") as log:
            client = subprocess.Popen([os.path.join(args.bin, "kivvpn"), "--profile", profile,
                                       "--automation-scenario", path], env=world.env, stdout=log,
                                      stderr=subprocess.STDOUT, start_new_session=True)
            try:
                for k in checkpoints:
                    wait_for_file(os.path.join(work, f"cycle-{k}.png"), client, f"cycle {k}", seconds=30 * 60)
                    time.sleep(args.settle)
                    samples[k] = Sample(client.pid)
                    s = samples[k]
                    print(f"  after cycle {k:4}: {s.rss_kib / 1024.0:7.1f} MiB, {sum(s.fds.values())} descriptors, "
                          f"{sum(s.threads.values())} threads ({time.monotonic() - started:.0f} s)", flush=True)
                if args.rest > 0:
                    wait_for_file(os.path.join(work, "rest.png"), client, "the rest", seconds=300)
                    time.sleep(args.rest)
                    samples["rest"] = Sample(client.pid)
                    s = samples["rest"]
                    print(f"  after {args.rest:.0f} s rest: {s.rss_kib / 1024.0:7.1f} MiB, {sum(s.fds.values())} "
                          f"descriptors, {sum(s.threads.values())} threads", flush=True)
                rc = client.wait(timeout=300)
            except BaseException:
                if client.poll() is None:
                    os.killpg(client.pid, signal.SIGKILL)
                    client.wait()
                with open(log_path, encoding="utf-8", errors="replace") as f:
                    sys.stderr.write(f.read()[-4000:])
                raise
        if rc != 0:
            with open(log_path, encoding="utf-8", errors="replace") as f:
                sys.stderr.write(f.read()[-4000:])
            raise RuntimeError(f"client run ended with {rc}")
    finally:
        world.stop()
        shutil.rmtree(tmp, ignore_errors=True)

    first = samples[checkpoints[0]]
    print()
    print(f"{args.cycles} connect / disconnect cycles (direct and xhttp, kill switch off and on), "
          f"{time.monotonic() - started:.0f} s; read {args.settle:.0f} s after each checkpoint, disconnected")
    print(f"{'after cycle':>12} {'RSS MiB':>8} {'change':>7} {'fds':>5} {'change':>7} {'threads':>8} {'change':>7}")
    rows = checkpoints + (["rest"] if "rest" in samples else [])
    for k in rows:
        s = samples[k]
        fds, threads = sum(s.fds.values()), sum(s.threads.values())
        label = k if k != "rest" else f"+{args.rest:.0f} s rest"
        print(f"{label:>12} {s.rss_kib / 1024.0:8.1f} {(s.rss_kib - first.rss_kib) / 1024.0:+7.1f} {fds:5} "
              f"{fds - sum(first.fds.values()):+7} {threads:8} {threads - sum(first.threads.values()):+7}")
    for k in rows[1:]:
        s = samples[k]
        print(f"added since cycle {checkpoints[0]}, at {k}: threads: {delta(first.threads, s.threads)}; "
              f"descriptors: {delta(first.fds, s.fds)}")
    last = samples[rows[-1]]
    grown = sorted(last.mappings, key=lambda n: first.mappings.get(n, 0) - last.mappings[n])[:5]
    print("resident memory added by mapping, KiB: " +
          ", ".join(f"{n} {last.mappings[n] - first.mappings.get(n, 0):+d}" for n in grown))
    print("goal: after the last cycle as after the first, within noise")
    return 0


if __name__ == "__main__":
    sys.exit(main())
