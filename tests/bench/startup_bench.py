#!/usr/bin/env python3
"""Start-up benchmark: kivvpn on a fresh profile against an empty Material window of the same build.

Both programs run alternately (ABBA order), so a change of machine load hits both alike. Reported:
the median time from launch to the first frame and the median resident memory at idle, their
ratios (of the medians), and their differences in milliseconds and megabytes, because a fixed cost
hides behind a slow baseline in a ratio alone. kivvpn runs with KIV_STARTUP_TRACE set; its per-step
marks are summarised as medians. Idle means two seconds after the first frame and, for kivvpn,
after its state object finished its start-up.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

FIRST_FRAME = "first-frame"
GOAL = 1.10  # of the empty window's first frame and idle resident memory
INIT_DONE = "state object init done"


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def proportional_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return -1


def resident_by_mapping(pid):
    """Resident KiB per mapped file or kind of memory ([heap], [anon], a library), summed."""
    out, name = {}, None
    try:
        with open(f"/proc/{pid}/smaps") as f:
            for line in f:
                head = line.split(None, 5)
                if head and "-" in head[0] and not head[0].endswith(":"):
                    name = head[5].strip().removesuffix(" (deleted)") if len(head) > 5 else "[anon]"
                    # The programs themselves compare as one: the program's own code and data.
                    if name.endswith(("/kivvpn", "/kiv_minimal_window")):
                        name = "(the program itself)"
                    elif name.startswith("/"):
                        name = os.path.basename(name)
                elif head and head[0] == "Rss:":
                    out[name] = out.get(name, 0) + int(head[1])
    except OSError:
        pass
    return out


class Run:
    def __init__(self, first_frame_ms, rss_kib, pss_kib, steps, mappings=None):
        self.first_frame_ms = first_frame_ms
        self.rss_kib = rss_kib
        self.pss_kib = pss_kib
        self.steps = steps  # [(step, ms since the first mark, resident KiB)]
        self.mappings = mappings or {}  # resident KiB per mapping at idle


def measure(argv, idle_s, wait_init, timeout_s=30.0):
    env = dict(os.environ, KIV_REPORT_FIRST_FRAME="1")
    if wait_init:
        env["KIV_STARTUP_TRACE"] = "1"
    steps = []
    init_done = threading.Event()

    start = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def read_stderr():
        for line in proc.stderr:
            parts = line.split(None, 4)
            if len(parts) == 5 and parts[0] == "startup":
                steps.append((parts[4].strip(), float(parts[1]), int(parts[3])))
                if parts[4].strip() == INIT_DONE:
                    init_done.set()

    reader = threading.Thread(target=read_stderr, daemon=True)
    reader.start()
    try:
        first_frame_ms = None
        for line in proc.stdout:  # blocks until the program prints; no polling
            if line.strip() == FIRST_FRAME:
                first_frame_ms = (time.monotonic() - start) * 1000.0
                break
        if first_frame_ms is None:
            raise RuntimeError(f"{argv[0]} ended without a first frame (exit {proc.wait()})")
        if wait_init and not init_done.wait(timeout_s):
            raise RuntimeError(f"{argv[0]}: no '{INIT_DONE}' within {timeout_s} s")
        time.sleep(idle_s)
        rss, pss, mappings = resident_kib(proc.pid), proportional_kib(proc.pid), resident_by_mapping(proc.pid)
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        reader.join(5)
    return Run(first_frame_ms, rss, pss, list(steps), mappings)


def load_average():
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin", required=True, help="folder with kivvpn and kiv_minimal_window")
    ap.add_argument("--runs", type=int, default=5, help="runs of each program")
    ap.add_argument("--idle", type=float, default=2.0, help="seconds of idle before memory is read")
    ap.add_argument("--client", default=None, help="kivvpn executable (default: BIN/kivvpn)")
    ap.add_argument("--check-marks", action="store_true",
                    help="run kivvpn once and fail unless the marks this benchmark waits for appear")
    args = ap.parse_args()
    client = args.client or os.path.join(args.bin, "kivvpn")
    baseline = os.path.join(args.bin, "kiv_minimal_window")
    if args.check_marks:
        profile = tempfile.mkdtemp(prefix="kiv-bench-profile-")
        try:
            run = measure([client, "--profile", profile], 0.0, wait_init=True, timeout_s=60.0)
        except RuntimeError as e:
            print(f"start-up marks missing: {e}")
            return 1
        finally:
            shutil.rmtree(profile, ignore_errors=True)
        print(f"first frame after {run.first_frame_ms:.0f} ms; marks: " + ", ".join(s for s, _, _ in run.steps))
        return 0

    load_before = load_average()
    runs = {"baseline": [], "kivvpn": []}
    for i in range(args.runs):
        order = ["baseline", "kivvpn"] if i % 2 == 0 else ["kivvpn", "baseline"]
        for name in order:
            if name == "baseline":
                runs[name].append(measure([baseline], args.idle, wait_init=False))
            else:
                profile = tempfile.mkdtemp(prefix="kiv-bench-profile-")
                try:
                    runs[name].append(measure([client, "--profile", profile], args.idle, wait_init=True))
                finally:
                    shutil.rmtree(profile, ignore_errors=True)
    load_after = load_average()

    med = lambda xs: statistics.median(xs)
    ms = {n: med([r.first_frame_ms for r in rs]) for n, rs in runs.items()}
    mb = {n: med([r.rss_kib for r in rs]) / 1024.0 for n, rs in runs.items()}
    pss = {n: med([r.pss_kib for r in rs]) / 1024.0 for n, rs in runs.items()}
    spread = {n: (min(r.first_frame_ms for r in rs), max(r.first_frame_ms for r in rs)) for n, rs in runs.items()}

    print(f"runs: {args.runs} of each, alternating; load average before {load_before}, after {load_after}")
    print(f"{'':10} {'first frame ms':>15} {'(min-max)':>13} {'idle RSS MB':>12} {'idle PSS MB':>12}")
    for n in ("baseline", "kivvpn"):
        lo, hi = spread[n]
        print(f"{n:10} {ms[n]:15.0f} {f'{lo:.0f}-{hi:.0f}':>13} {mb[n]:12.1f} {pss[n]:12.1f}")
    time_ratio, memory_ratio = ms['kivvpn'] / ms['baseline'], mb['kivvpn'] / mb['baseline']
    print(f"{'ratio':10} {time_ratio:15.2f} {'':13} {memory_ratio:12.2f} {pss['kivvpn'] / pss['baseline']:12.2f}")
    print(f"{'difference':10} {ms['kivvpn'] - ms['baseline']:+15.0f} {'':13} {mb['kivvpn'] - mb['baseline']:+12.1f} "
          f"{pss['kivvpn'] - pss['baseline']:+12.1f}")
    verdict = lambda ratio: "met" if ratio <= GOAL else "not met"
    print(f"goal, medians of {args.runs} alternating runs: first frame at most {GOAL:.2f}x the empty window's "
          f"({time_ratio:.2f}x, {verdict(time_ratio)}), idle resident memory at most {GOAL:.2f}x "
          f"({memory_ratio:.2f}x, {verdict(memory_ratio)})")

    # Where the extra idle memory sits: medians per mapping, the largest differences.
    names = {n for rs in runs.values() for r in rs for n in r.mappings}
    extra = {n: med([r.mappings.get(n, 0) for r in runs["kivvpn"]]) - med([r.mappings.get(n, 0) for r in runs["baseline"]])
             for n in names}
    print("idle resident memory kivvpn holds beyond the empty window, by mapping (KiB): " +
          ", ".join(f"{n} {extra[n]:+.0f}" for n in sorted(names, key=lambda n: -extra[n])[:8]))

    # Per-step medians of kivvpn's own marks (time since main was entered; resident memory then).
    order, at, kib = [], {}, {}
    for r in runs["kivvpn"]:
        for step, t, k in r.steps:
            if step not in at:
                order.append(step)
                at[step], kib[step] = [], []
            at[step].append(t)
            kib[step].append(k)
    order.sort(key=lambda step: med(at[step]))
    before_main = [r.first_frame_ms - t for r in runs["kivvpn"] for s, t, _ in r.steps if s == "first frame"]
    print()
    print("kivvpn start-up steps: medians over the runs, times since main was entered"
          + (f" (launch to main: {med(before_main):.0f} ms)" if before_main else ""))
    print(f"{'step':40} {'at ms':>8} {'step ms':>8} {'RSS MB':>7}")
    previous = 0.0
    for step in order:
        t = med(at[step])
        print(f"{step:40} {t:8.1f} {t - previous:8.1f} {med(kib[step]) / 1024.0:7.1f}")
        previous = t
    return 0


if __name__ == "__main__":
    sys.exit(main())
