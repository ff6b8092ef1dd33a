#!/usr/bin/env python3
"""Idle benchmark: the client's CPU while connected and idle, with the kill switch off and on and
with the window hidden, the guard's CPU while forwarding, against an empty window of the same build,
and the connect overhead with the kill switch on.

One run of this program measures, `--runs` times in alternating order, on an X server of its own
(Xvfb; the client renders as on a desktop, not offscreen):
  baseline        kiv_minimal_window, an empty Material window, for `--seconds`
  kill switch off kivvpn connected through the stand-ins, idle for `--seconds`
  kill switch on  the same with Internet protection on (forwarding)
  window hidden   the same, its window closed to the notification area as a user closes it
and then runs `kiv_connect_bench <cycles> --kill-switch` once and prints its table. Beside each
client figure: the guard's CPU over the same span, and the guard requests the client made in it
(its log's "guard request:" lines; goal 0).

The client runs as a user would have it: the local panel (ephemeral port, reached through the
build's fixed dial target), the connectivity-probe endpoint, the guard stand-in (installed under
its own folder; needs root) and the engine stand-ins next to kivvpn. An automation scenario
connects, marks the moment by a screenshot file, sleeps through the measurement, then disconnects
and quits. CPU is read from /proc/<pid>/stat (user + system time of all the process's threads,
including ended ones) over the measured span; "with children" adds what the client's waited-for
child processes used (guard relay processes; the engine is not waited for while it runs).
"""
import argparse
import ctypes
import ctypes.util
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """(own, waited children) CPU seconds of a process."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # After the name: state is field 3, utime 14, stime 15, cutime 16, cstime 17 (1-based).
    utime, stime, cutime, cstime = (int(x) for x in fields[11:15])
    return (utime + stime) / TICK, (cutime + cstime) / TICK


class Span:
    def __init__(self, own, children, guard, requests=None):
        self.own = own            # % of one core
        self.children = children  # % of one core, waited children
        self.guard = guard        # % of one core used by the guard service, None when not running
        self.requests = requests  # guard requests the client made in the span, None for no client


def guard_requests(log_path):
    with open(log_path, encoding="utf-8", errors="replace") as f:
        return sum(1 for line in f if "guard request:" in line)


def measure_span(pid, seconds, guard_pid=None, log_path=None):
    r0 = guard_requests(log_path) if log_path else None
    start = time.monotonic()
    own0, ch0 = cpu_seconds(pid)
    g0 = cpu_seconds(guard_pid)[0] if guard_pid else None
    time.sleep(seconds)
    own1, ch1 = cpu_seconds(pid)
    g1 = cpu_seconds(guard_pid)[0] if guard_pid else None
    wall = time.monotonic() - start
    r1 = guard_requests(log_path) if log_path else None
    pct = lambda a, b: (b - a) * 100.0 / wall
    return Span(pct(own0, own1), pct(ch0, ch1), pct(g0, g1) if guard_pid else None,
                r1 - r0 if log_path else None)


class XServer:
    """Xvfb on a free display, and closing a client's window as a window manager's close button
    does (WM_DELETE_WINDOW, then the unmap of a minimised window), with libX11 through ctypes."""

    def __init__(self):
        self.proc = None
        self.display = None

    def start(self):
        for n in range(90, 140):
            if os.path.exists(f"/tmp/.X11-unix/X{n}") or os.path.exists(f"/tmp/.X{n}-lock"):
                continue
            self.proc = subprocess.Popen(["Xvfb", f":{n}", "-screen", "0", "1280x900x24", "-nolisten", "tcp"],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and self.proc.poll() is None:
                if os.path.exists(f"/tmp/.X11-unix/X{n}"):
                    self.display = f":{n}"
                    return self.display
                time.sleep(0.05)
            stop(self.proc)
        raise RuntimeError("Xvfb did not start")

    def stop(self):
        stop(self.proc)

    def windows_of(self, pid):
        tree = subprocess.run(["xwininfo", "-root", "-children", "-display", self.display],
                              stdout=subprocess.PIPE, text=True).stdout
        out = []
        for line in tree.splitlines():
            parts = line.split()
            if not parts or not parts[0].startswith("0x"):
                continue
            prop = subprocess.run(["xprop", "-display", self.display, "-id", parts[0], "_NET_WM_PID"],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
            if prop.strip().endswith(f"= {pid}"):
                out.append(int(parts[0], 16))
        return out

    def mapped(self, window):
        info = subprocess.run(["xwininfo", "-display", self.display, "-id", hex(window)],
                              stdout=subprocess.PIPE, text=True).stdout
        return "IsViewable" in info

    def close(self, window):
        x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XInternAtom.restype = ctypes.c_ulong
        x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        x11.XFlush.argtypes = [ctypes.c_void_p]
        x11.XUnmapWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

        class ClientMessage(ctypes.Structure):
            _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                        ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                        ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

        class Event(ctypes.Union):
            _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

        dpy = x11.XOpenDisplay(self.display.encode())
        if not dpy:
            raise RuntimeError("cannot open the display " + self.display)
        try:
            ev = Event()
            ev.xclient.type = 33  # ClientMessage
            ev.xclient.window = window
            ev.xclient.message_type = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
            ev.xclient.format = 32
            ev.xclient.data[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
            x11.XSendEvent(dpy, window, 0, 0, ctypes.byref(ev))
            x11.XFlush(dpy)
            # Without a notification area on this display the client minimises instead of hiding;
            # with no window manager, the bench does its part of minimising: it unmaps the window.
            time.sleep(1.0)
            if self.mapped(window):
                x11.XUnmapWindow(dpy, window)
                x11.XFlush(dpy)
        finally:
            x11.XCloseDisplay(dpy)


def stop(proc, grace=10):
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def wait_for_file(path, proc, what, seconds=30):
    deadline = time.monotonic() + seconds
    while not (os.path.exists(path) and os.path.getsize(path) > 0):
        if (proc is not None and proc.poll() is not None) or time.monotonic() > deadline:
            raise RuntimeError(what + " did not start")
        time.sleep(0.1)


class World:
    """The panel, the probe endpoint and the guard stand-in for the client runs."""

    def __init__(self, args, tmp):
        self.args, self.tmp = args, tmp
        self.env = dict(os.environ)
        self.panel = self.probe = None
        self.guard_root = os.path.join(tmp, "guard")
        self.guard = os.path.join(args.bin, "kiv-guard")
        self.guard_installed = False

    def start(self):
        ready = os.path.join(self.tmp, "panel.json")
        self.panel = subprocess.Popen([sys.executable, os.path.join(REPO, "tools/panel/kiv_panel.py"), "--host-cert",
                                       self.args.dev_ca, "--port", "0", "--ready-file", ready, "--quiet"])
        wait_for_file(ready, self.panel, "local panel")
        with open(ready, encoding="utf-8") as f:
            info = json.load(f)
        self.panel_port = (info.get("ports") or [info.get("port")])[0]
        port_file = os.path.join(self.tmp, "probe-port")
        self.probe = subprocess.Popen([sys.executable, os.path.join(REPO, "tools/probe/probe_endpoint.py"),
                                       os.path.join(self.args.dev_ca, "probe.crt"),
                                       os.path.join(self.args.dev_ca, "probe.key"), port_file])
        wait_for_file(port_file, self.probe, "probe endpoint")
        with open(port_file, encoding="utf-8") as f:
            self.probe_port = f.read().strip()
        os.makedirs(self.guard_root, mode=0o700)
        self.env["KIV_GUARD_ROOT"] = self.guard_root
        self.env["KIV_GUARD_PROBE_CA"] = os.path.join(self.args.dev_ca, "ca.crt")
        self.env.pop("KIV_PROBE_CONNECT_TO", None)
        subprocess.run([self.guard, "--install"], env=self.env, check=True, timeout=60, stdout=subprocess.DEVNULL)
        self.guard_installed = True
        # Only the engines map the probe host to the local endpoint (the guard asks for the real name).
        self.env["KIV_PROBE_CONNECT_TO"] = "%s:443:127.0.0.1:%s" % (self.args.probe_host, self.probe_port)
        self.x = XServer()
        self.env["DISPLAY"] = self.x.start()
        self.env["QT_QPA_PLATFORM"] = "xcb"

    def guard_pid(self):
        try:
            with open(os.path.join(self.guard_root, "service-status.json"), encoding="utf-8") as f:
                pid = json.load(f).get("pid")
            return pid if isinstance(pid, int) and os.path.exists(f"/proc/{pid}") else None
        except (OSError, ValueError):
            return None

    def stop(self):
        if getattr(self, "x", None):
            self.x.stop()
        if self.guard_installed:
            subprocess.run([self.guard, "--uninstall"], env=self.env, timeout=60, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            self.guard_installed = False
        stop(self.probe)
        stop(self.panel)


def scenario(marker, kill_switch, sleep_ms):
    steps = [
        {"op": "wait", "property": "initialized", "equals": True, "timeout_ms": 30000},
        {"op": "wait", "object": "connectButton", "exists": True, "timeout_ms": 15000},
    ]
    if kill_switch:
        steps += [{"op": "call", "method": "setKillSwitch", "args": [True], "timeout_ms": 30000},
                  {"op": "wait", "property": "killSwitch", "equals": True}]
    steps += [{"op": "click", "object": "connectButton"},
              {"op": "wait", "property": "statusCode", "equals": 2, "timeout_ms": 30000}]
    if kill_switch:
        steps += [{"op": "wait", "property": "protectionPhase", "equals": "forwarding", "timeout_ms": 30000}]
    steps += [
        {"op": "wait", "property": "downloadSpeed", "not_equals": "0 B/s", "timeout_ms": 20000},
        {"op": "screenshot", "path": marker, "settle_ms": 0},
        {"op": "sleep", "ms": sleep_ms},
        # Called, not clicked: the window may be hidden by now.
        {"op": "call", "method": "disconnect", "timeout_ms": 20000},
        {"op": "wait", "property": "status", "equals": "Disconnected", "timeout_ms": 20000},
    ]
    if kill_switch:
        steps += [{"op": "call", "method": "setKillSwitch", "args": [False], "timeout_ms": 30000}]
    steps += [{"op": "quit", "status": 0}]
    return {"id": "idle-bench", "steps": steps}


def run_client(args, world, kill_switch, index, hide=False):
    work = os.path.join(world.tmp, f"client-{index}-{'on' if kill_switch else 'off'}{'-hidden' if hide else ''}")
    profile = os.path.join(work, "profile")
    os.makedirs(profile)
    token = "k7f3a9d2e41b8c60"  # the local panel's demo account
    with open(os.path.join(profile, "preferences.ini"), "w", encoding="utf-8") as f:
        f.write("[General]\nprivacy_disclosure_v1=true\n"
                f"subscription_url=https://panel.kiv.test:{world.panel_port}/subs/{token}/config.json\n")
    marker = os.path.join(work, "connected.png")
    path = os.path.join(work, "scenario.json")
    sleep_ms = int((args.settle + args.seconds + 2) * 1000)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(scenario(marker, kill_switch, sleep_ms), f)
    log_path = os.path.join(work, "client.log")
    with open(log_path, "w", encoding="utf-8") as log:
        client = subprocess.Popen([os.path.join(args.bin, "kivvpn"), "--profile", profile,
                                   "--automation-scenario", path], env=world.env, stdout=log,
                                  stderr=subprocess.STDOUT, start_new_session=True)
        try:
            wait_for_file(marker, client, "the connected client", seconds=120)
            if hide:
                windows = [w for w in world.x.windows_of(client.pid) if world.x.mapped(w)]
                if not windows:
                    raise RuntimeError("the client's window was not found on the display")
                for w in windows:
                    world.x.close(w)
                deadline = time.monotonic() + 10
                while any(world.x.mapped(w) for w in windows):
                    if time.monotonic() > deadline:
                        raise RuntimeError("the client's window stayed on the screen after its close")
                    time.sleep(0.1)
            time.sleep(args.settle)
            span = measure_span(client.pid, args.seconds, world.guard_pid() if kill_switch else None, log_path)
            rc = client.wait(timeout=120)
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
    return span


def run_baseline(args, env):
    proc = subprocess.Popen([os.path.join(args.bin, "kiv_minimal_window")], env=env, stdout=subprocess.PIPE,
                            text=True)
    try:
        for line in proc.stdout:
            if line.strip() == "first-frame":
                break
        time.sleep(args.settle)
        return measure_span(proc.pid, args.seconds)
    finally:
        stop(proc)


def load_average():
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin", required=True, help="folder with kivvpn, kiv-guard, the stand-ins and the benchmarks")
    ap.add_argument("--dev-ca", help="development CA folder (default: BIN/../dev-ca)")
    ap.add_argument("--probe-host", help="the build's probe host (default: from BIN/../CMakeCache.txt)")
    ap.add_argument("--seconds", type=float, default=60.0, help="measured seconds per run")
    ap.add_argument("--settle", type=float, default=3.0, help="seconds after connecting before measuring")
    ap.add_argument("--runs", type=int, default=3, help="runs of each kind")
    ap.add_argument("--cycles", type=int, default=20, help="connect cycles of kiv_connect_bench (0: skip it)")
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

    load_before = load_average()
    results = {"baseline": [], "off": [], "on": [], "hidden": []}
    tmp = tempfile.mkdtemp(prefix="kiv-idle-bench-")
    world = World(args, tmp)
    try:
        world.start()
        for i in range(args.runs):
            order = ["baseline", "off", "on", "hidden"]
            for kind in (order if i % 2 == 0 else order[::-1]):
                if kind == "baseline":
                    results[kind].append(run_baseline(args, world.env))
                else:
                    results[kind].append(run_client(args, world, kind != "off", i, hide=kind == "hidden"))
                span = results[kind][-1]
                extra = "" if span.requests is None else f", guard requests {span.requests}"
                if span.guard is not None:
                    extra += f", guard {span.guard:.3f} %"
                print(f"  run {i + 1} {kind:8}: {span.own:.3f} %{extra}", flush=True)
    finally:
        world.stop()
        shutil.rmtree(tmp, ignore_errors=True)
    load_after = load_average()

    med = lambda xs: statistics.median(xs)
    print()
    print(f"idle CPU, % of one core over {args.seconds:.0f} s, median of {args.runs} "
          f"(load average before {load_before}, after {load_after})")
    print(f"{'':34} {'median':>8} {'runs':>24} {'with children':>14} {'guard':>7} {'requests':>9}")
    names = {"baseline": "empty window", "off": "kivvpn, kill switch off", "on": "kivvpn, kill switch on",
             "hidden": "kivvpn, kill switch on, hidden"}
    for kind in ("baseline", "off", "on", "hidden"):
        spans = results[kind]
        runs = " ".join(f"{s.own:.3f}" for s in spans)
        guard = [s.guard for s in spans if s.guard is not None]
        requests = [s.requests for s in spans if s.requests is not None]
        print(f"{names[kind]:34} {med([s.own for s in spans]):8.3f} {runs:>24} "
              f"{med([s.own + s.children for s in spans]):14.3f} "
              f"{(f'{med(guard):.3f}' if guard else '-'):>7} {(str(max(requests)) if requests else '-'):>9}")
    print("goal: the client at most 0.15 % with the kill switch on and off, 0.05 % hidden; the guard at "
          "most 0.05 % while forwarding; 0 guard requests (requests: the most in one run)")

    if args.cycles > 0:
        print()
        print(f"connect overhead: kiv_connect_bench {args.cycles} --kill-switch (load average {load_average()})")
        sys.stdout.flush()
        done = subprocess.run([os.path.join(args.bin, "kiv_connect_bench"), str(args.cycles), "--kill-switch"],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=1200)
        lines = done.stdout.splitlines()
        table = [i for i, line in enumerate(lines) if line.startswith("connect cycles:")]
        print("\n".join(lines[table[-1]:] if table and done.returncode == 0 else lines[-40:]))
        if done.returncode != 0:
            return done.returncode
    return 0


if __name__ == "__main__":
    sys.exit(main())
