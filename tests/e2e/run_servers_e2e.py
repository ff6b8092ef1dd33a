#!/usr/bin/env python3
"""Server choice and method switching end to end: the real client with the local panel, the
guard stand-in and the engine stand-ins, four client runs on one profile:

  servers_live.json      connected over sing-box, the latency test and a tile tap on the
                         locations screen: the selector switches through the Clash API and the
                         engine process stays the same
  servers_fallback.json  the stand-in's selector switch fails with "write: broken pipe": the
                         choice falls back to a restart with trigger "live_switch_fallback"
  servers_xhttp.json     connected over XHTTP: a choice restarts xray (trigger "xhttp_mode")
  servers_method.json    "direct" -> "xhttp" while connected: "Switching..." meanwhile, then
                         xray running and sing-box gone

A watcher samples this test's engine processes and the sing-box selector's "now" while the
client runs. Needs root for the guard's pipe (exit 77 = skipped).
"""
import json
import os
import sys
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kivtest  # noqa: E402


def engine_pids(bin_dir, guard_root):
    """{"sing-box": {pid, ...}, "xray": {...}} for the engines of this test (by their guard root)."""
    out = {"sing-box": set(), "xray": set()}
    wanted = ("KIV_GUARD_ROOT=" + guard_root).encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            exe = os.readlink("/proc/%s/exe" % entry)
            if os.path.dirname(exe) != bin_dir or os.path.basename(exe) not in out:
                continue
            with open("/proc/%s/environ" % entry, "rb") as f:
                if wanted not in f.read().split(b"\0"):
                    continue
            # The version probe and the configuration check before a start are short-lived
            # processes of their own.
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                argv = f.read().split(b"\0")
            if len(argv) > 1 and argv[1] in (b"check", b"version"):
                continue
            with open("/proc/%s/stat" % entry, encoding="ascii", errors="replace") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            found.append((os.path.basename(exe), int(entry), ppid))
        except (OSError, ValueError, IndexError):
            continue
    # A stand-in's front forks its script: for a moment the child still has the front's image and
    # arguments. It is the same engine, not a second one.
    pids = {pid for _, pid, _ in found}
    for name, pid, ppid in found:
        if ppid not in pids:
            out[name].add(pid)
    return out


def find_file(root, name):
    for folder, _, files in os.walk(root):
        if name in files:
            return os.path.join(folder, name)
    return None


def selector_now(profile):
    """The sing-box selector's current member as the engine's Clash API reports it, or None."""
    path = find_file(profile, "sing-box.json")
    if not path:
        return None
    try:
        with open(path, encoding="utf-8") as f:
            api = json.load(f)["experimental"]["clash_api"]
        req = urllib.request.Request("http://%s/proxies/select" % api["external_controller"],
                                     headers={"Authorization": "Bearer " + api.get("secret", "")})
        with urllib.request.urlopen(req, timeout=1) as reply:
            return json.loads(reply.read().decode("utf-8")).get("now")
    except (OSError, ValueError, KeyError, TypeError):
        return None


class EngineWatch(threading.Thread):
    def __init__(self, bin_dir, guard_root, profile):
        super().__init__(daemon=True)
        self.bin_dir, self.guard_root, self.profile = bin_dir, guard_root, profile
        self.seen = {"sing-box": set(), "xray": set()}
        self.now = []  # selector members in the order they were seen
        self.last = None
        self.stop = threading.Event()

    def run(self):
        while not self.stop.is_set():
            pids = engine_pids(self.bin_dir, self.guard_root)
            self.last = pids
            for kind, found in pids.items():
                self.seen[kind] |= found
            if pids["sing-box"]:
                now = selector_now(self.profile)
                if now and (not self.now or self.now[-1] != now):
                    self.now.append(now)
            self.stop.wait(0.1)


def watched_run(w, scenario, env_extra, marks=()):
    """Runs one scenario under a watcher; `marks` are screenshot files at which to snapshot the
    engines. Returns the watcher and {mark: engines at that moment}."""
    bin_dir, guard_root = w.bin_dir, w.guard_root
    watch = EngineWatch(bin_dir, guard_root, w.profile)
    watch.start()
    snapshots = {}

    def snap():
        for mark in marks:
            path = os.path.join(w.workdir, mark)
            while not watch.stop.is_set() and not os.path.exists(path):
                time.sleep(0.05)
            snapshots[mark] = engine_pids(bin_dir, guard_root)

    marker = threading.Thread(target=snap, daemon=True)
    marker.start()
    try:
        w.run_client(scenario, env_extra)
    finally:
        watch.stop.set()
        watch.join()
        marker.join(timeout=5)
    return watch, snapshots


def events(profile):
    """Telemetry events recorded on disk by the client, in order."""
    out = []
    for folder, _, files in os.walk(profile):
        for name in sorted(files):
            if not name.endswith(".ndjson"):
                continue
            with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
                for line in f:
                    try:
                        record = json.loads(line)
                    except ValueError:
                        continue
                    if isinstance(record, dict):
                        out.append(record)
    return out


def find_event(records, name):
    return [r for r in records if r.get("event") == name]


def fields_of(record):
    fields = record.get("fields")
    return fields if isinstance(fields, dict) else {}


def body(w):
    # 1. Live switch from the locations screen.
    watch, _ = watched_run(w, "servers_live.json",
                           {"KIV_STANDIN_DELAYS": "nl-amsterdam=42,de-frankfurt=180,fi-helsinki=timeout"})
    if len(watch.seen["sing-box"]) != 1:
        raise RuntimeError("live switch: expected one sing-box process, saw %s" % sorted(watch.seen["sing-box"]))
    if watch.now[-2:] != ["nl-amsterdam", "de-frankfurt"]:
        raise RuntimeError("live switch: the selector went %s" % watch.now)
    records = events(w.profile)
    if not find_event(records, "server_switched_live"):
        raise RuntimeError("live switch: no server_switched_live event")
    print("live switch: one sing-box process %s, selector %s" % (sorted(watch.seen["sing-box"]), watch.now))

    # 2. A transient failure of the switch falls back to a restart.
    watch, _ = watched_run(w, "servers_fallback.json", {"KIV_STANDIN_SELECT_FAIL": "write: broken pipe"})
    records = events(w.profile)
    fallback = find_event(records, "server_switch_live_fallback")
    restarted = [r for r in find_event(records, "server_switched_reconnect")
                 if fields_of(r).get("trigger") == "live_switch_fallback"]
    if not fallback or not restarted:
        raise RuntimeError("fallback: events %s / %s" % (fallback, restarted))
    if "broken pipe" not in fields_of(restarted[-1]).get("trigger_message", ""):
        raise RuntimeError("fallback: trigger message %s" % fields_of(restarted[-1]))
    if len(watch.seen["sing-box"]) != 2:
        raise RuntimeError("fallback: expected two sing-box processes, saw %s" % sorted(watch.seen["sing-box"]))
    print("fallback: restart with live_switch_fallback, sing-box %s" % sorted(watch.seen["sing-box"]))

    # 3. Over XHTTP a choice restarts xray.
    watch, _ = watched_run(w, "servers_xhttp.json", {})
    records = events(w.profile)
    if not [r for r in find_event(records, "server_switched_reconnect") if fields_of(r).get("trigger") == "xhttp_mode"]:
        raise RuntimeError("xhttp: no restart with trigger xhttp_mode")
    if len(watch.seen["xray"]) != 2 or watch.seen["sing-box"]:
        raise RuntimeError("xhttp: engines seen %s" % watch.seen)
    print("xhttp: xray restarted %s" % sorted(watch.seen["xray"]))

    # 4. Method switch across the engine boundary while connected.
    watch, snaps = watched_run(w, "servers_method.json", {},
                               marks=("switching.png", "method-switched.png"))
    after = snaps.get("method-switched.png")
    if not after or not after["xray"] or after["sing-box"]:
        raise RuntimeError("method switch: engines after the switch %s" % after)
    records = events(w.profile)
    if not find_event(records, "mode_switch_engine_boundary_ready") or not find_event(records, "mode_switch_completed"):
        raise RuntimeError("method switch: boundary/completed events missing")
    print("method switch: sing-box %s then xray %s" % (sorted(watch.seen["sing-box"]), sorted(after["xray"])))

    for shot in ("locations-connected", "live-switched", "switching", "method-switched"):
        path = os.path.join(w.workdir, shot + ".png")
        if not os.path.isfile(path) or os.path.getsize(path) == 0:
            raise RuntimeError("missing screenshot " + path)
    print("screenshots in " + w.workdir)


def main():
    args = kivtest.parse_args(client_timeout=180)
    if not kivtest.is_root():
        return kivtest.skip("the guard stand-in's pipe is root-only; run this test as root")
    return kivtest.run(args, "servers", body)


if __name__ == "__main__":
    sys.exit(main())
