#!/usr/bin/env python3
"""Connect and disconnect end to end: the real client with the local panel on 443/9443, the
probe endpoint, the guard stand-in and the engine stand-ins. Three client runs on one profile:

  connect.json  enroll, accept, connect, disconnect; then kill switch on, connect, disconnect
  blocked.json  kill switch on with the tunnel down: connected but "Internet blocked"
  error.json    the engine refuses its configuration: the red error line
  unsupported.json  the engine binary is of an unsupported version: the red error line names both

While the first run is connected with the kill switch on, the guard's filter table must hold the
forwarding permits 2000-2007; after it, they must be gone while the blocking filters 100-135
remain. Screenshots land in the work folder. Needs root for the guard's pipe (exit 77 = skipped).
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
FORWARDING = set(range(2000, 2008))
BLOCKING = set(range(100, 136))


def pid_alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except (OSError, TypeError, ValueError):
        return False


def filters_in_force(guard_root):
    try:
        with open(os.path.join(guard_root, "filters.json"), encoding="utf-8") as f:
            table = json.load(f)
    except (OSError, ValueError):
        return set()
    out = set()
    for entry in table if isinstance(table, list) else []:
        if not isinstance(entry, dict):
            continue
        # Dynamic filters of a process that is gone are no longer in force.
        if entry.get("kind") == "dynamic" and not pid_alive(entry.get("pid")):
            continue
        if isinstance(entry.get("number"), int):
            out.add(entry["number"])
    return out


class FilterWatch(threading.Thread):
    """Samples the guard's filter table while a client runs."""

    def __init__(self, guard_root):
        super().__init__(daemon=True)
        self.guard_root = guard_root
        self.saw_forwarding = False
        self.stop = threading.Event()

    def run(self):
        while not self.stop.is_set():
            if FORWARDING <= filters_in_force(self.guard_root):
                self.saw_forwarding = True
            self.stop.wait(0.1)


def wait_for_file(path, proc, what, seconds=20):
    deadline = time.time() + seconds
    while not (os.path.exists(path) and os.path.getsize(path) > 0):
        if (proc is not None and proc.poll() is not None) or time.time() > deadline:
            raise RuntimeError(what + " did not start")
        time.sleep(0.1)


def stop(proc):
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def start_panel(args, tmp, bind=None):
    """The local panel on 443/9443 (loopback unless `bind`): (process, its ready-file record)."""
    ready = os.path.join(tmp, "panel.json")
    cmd = [sys.executable, args.panel, "--host-cert", args.dev_ca, "--port", "443", "--port", "9443",
           "--ready-file", ready, "--quiet"]
    if bind:
        cmd += ["--bind", bind]
    panel = subprocess.Popen(cmd)
    try:
        wait_for_file(ready, panel, "local panel on 443/9443")
        with open(ready, encoding="utf-8") as f:
            return panel, json.load(f)
    except BaseException:
        stop(panel)
        raise


def start_probe(args, tmp):
    """The connectivity-probe endpoint: (process, its port as text)."""
    port_file = os.path.join(tmp, "probe-port")
    probe = subprocess.Popen([sys.executable, args.probe, os.path.join(args.dev_ca, "probe.crt"),
                              os.path.join(args.dev_ca, "probe.key"), port_file])
    try:
        wait_for_file(port_file, probe, "probe endpoint")
        with open(port_file, encoding="utf-8") as f:
            return probe, f.read().strip()
    except BaseException:
        stop(probe)
        raise


def install_guard(args, guard, guard_root, env, probe_port):
    """Installs and starts the guard stand-in under `guard_root`, then maps the probe host in `env`
    for the engines it starts afterwards."""
    env["KIV_GUARD_ROOT"] = guard_root
    env["KIV_GUARD_PROBE_CA"] = os.path.join(args.dev_ca, "ca.crt")
    env.pop("KIV_PROBE_CONNECT_TO", None)
    subprocess.run([guard, "--install"], env=env, check=True, timeout=30, stdout=subprocess.DEVNULL)
    # Only the engines map the probe host to the local endpoint: the guard asks the health
    # inbound for the real host name, which is all the inbound's rules let through.
    env["KIV_PROBE_CONNECT_TO"] = "%s:443:127.0.0.1:%s" % (args.probe_host, probe_port)


def run_client(args, scenario_name, env_extra, workdir, env_base, extra_args=()):
    with open(os.path.join(args.scenarios, scenario_name), encoding="utf-8") as f:
        text = f.read().replace("${WORKDIR}", workdir)
    scenario = os.path.join(workdir, scenario_name)
    with open(scenario, "w", encoding="utf-8") as f:
        f.write(text)
    env = dict(env_base)
    env.update(env_extra)
    cmd = [args.kivvpn, "--profile", os.path.join(workdir, "profile"), "--automation-scenario", scenario] + list(extra_args)
    # Screenshots under a virtual X server keep the Material shadows that offscreen drops.
    if shutil.which("xvfb-run") and not env.get("DISPLAY"):
        env.pop("QT_QPA_PLATFORM", None)
        env["ASAN_OPTIONS"] = "detect_leaks=0:" + env.get("ASAN_OPTIONS", "")
        cmd = ["xvfb-run", "-a", "-s", "-screen 0 1280x900x24"] + cmd
    elif not env.get("DISPLAY"):
        env["QT_QPA_PLATFORM"] = "offscreen"
    log_path = os.path.join(workdir, scenario_name.replace(".json", ".log"))
    with open(log_path, "w", encoding="utf-8") as log:
        client = subprocess.Popen(cmd, env=env, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        try:
            rc = client.wait(timeout=args.client_timeout)
        except subprocess.TimeoutExpired:
            os.killpg(client.pid, signal.SIGKILL)
            client.wait()
            rc = "timeout"
    if rc != 0:
        with open(log_path, encoding="utf-8", errors="replace") as log:
            tail = log.read()[-6000:]
        raise RuntimeError("scenario %s failed (%s); client log tail:\n%s" % (scenario_name, rc, tail))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kivvpn", required=True)
    ap.add_argument("--panel", required=True)
    ap.add_argument("--probe", required=True)
    ap.add_argument("--dev-ca", required=True)
    ap.add_argument("--probe-host", required=True)
    ap.add_argument("--scenarios", required=True)
    ap.add_argument("--workdir", required=True)
    ap.add_argument("--client-timeout", type=int, default=120)
    args = ap.parse_args()

    if os.geteuid() != 0:
        print("SKIPPED: the guard stand-in's pipe is root-only; run this test as root")
        return SKIP

    shutil.rmtree(args.workdir, ignore_errors=True)
    guard_root = os.path.join(args.workdir, "guard")
    os.makedirs(os.path.join(args.workdir, "profile"))
    os.makedirs(guard_root, mode=0o700)
    bin_dir = os.path.dirname(os.path.abspath(args.kivvpn))
    guard = os.path.join(bin_dir, "kiv-guard")
    tmp = tempfile.mkdtemp(prefix="kiv-e2e-")
    panel = probe = None
    guard_installed = False
    env = dict(os.environ)
    try:
        panel, _ = start_panel(args, tmp)
        probe, probe_port = start_probe(args, tmp)
        install_guard(args, guard, guard_root, env, probe_port)
        guard_installed = True

        watch = FilterWatch(guard_root)
        watch.start()
        try:
            run_client(args, "connect.json", {}, args.workdir, env)
        finally:
            watch.stop.set()
            watch.join()
        if not watch.saw_forwarding:
            raise RuntimeError("the forwarding permits 2000-2007 never appeared while connected")
        left = filters_in_force(guard_root)
        if left & FORWARDING:
            raise RuntimeError("forwarding permits left after the disconnect: %s" % sorted(left & FORWARDING))
        if not BLOCKING <= left:
            raise RuntimeError("blocking filters missing after the disconnect: %s" % sorted(BLOCKING - left))

        run_client(args, "blocked.json", {"KIV_STANDIN_TUNNEL_DOWN": "1"}, args.workdir, env)
        run_client(args, "error.json", {"KIV_STANDIN_CHECK_FAIL": "outbound[0]: refused by the test"},
                   args.workdir, env)
        # An engine binary of a version the client does not write for is refused before any start.
        run_client(args, "unsupported.json", {"KIV_STANDIN_SINGBOX_VERSION": "1.11.4"}, args.workdir, env)

        for shot in ("idle", "connecting", "connected", "connected-kill-switch", "internet-blocked", "error",
                     "unsupported-engine"):
            path = os.path.join(args.workdir, shot + ".png")
            if not os.path.isfile(path) or os.path.getsize(path) == 0:
                raise RuntimeError("missing screenshot " + path)
        print("screenshots in " + args.workdir)
        return 0
    except (RuntimeError, subprocess.SubprocessError, OSError) as e:
        print("FAILED: %s" % e, file=sys.stderr)
        events = os.path.join(guard_root, "events.log")
        if os.path.exists(events):
            with open(events, encoding="utf-8", errors="replace") as f:
                print("guard events:\n" + f.read()[-3000:], file=sys.stderr)
        return 1
    finally:
        if guard_installed:
            subprocess.run([guard, "--uninstall"], env=env, timeout=60, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        stop(probe)
        stop(panel)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
