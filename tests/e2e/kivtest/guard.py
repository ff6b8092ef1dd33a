"""The guard stand-in: installing it under a root of the test's own, and its filter table."""
import json
import os
import subprocess
import threading

FORWARDING = set(range(2000, 2008))   # the forwarding permits while an engine runs
BLOCKING = set(range(100, 136))       # the kill switch's blocking filters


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
    """Samples the guard's filter table while a client runs: did the blocking set and the
    forwarding permits appear. A context manager: the sampling ends with the block."""

    def __init__(self, guard_root):
        super().__init__(daemon=True)
        self.guard_root = guard_root
        self.saw_blocking = False
        self.saw_forwarding = False
        self.stop = threading.Event()

    def run(self):
        while not self.stop.is_set():
            table = filters_in_force(self.guard_root)
            self.saw_blocking |= BLOCKING <= table
            self.saw_forwarding |= FORWARDING <= table
            self.stop.wait(0.1)

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.join()
        return False


def install(guard, guard_root, dev_ca, probe_host, probe_port, env):
    """Installs and starts the guard stand-in under `guard_root`, then maps the probe host in `env`
    for the engines it starts afterwards."""
    env["KIV_GUARD_ROOT"] = guard_root
    env["KIV_GUARD_PROBE_CA"] = os.path.join(dev_ca, "ca.crt")
    env.pop("KIV_PROBE_CONNECT_TO", None)
    subprocess.run([guard, "--install"], env=env, check=True, timeout=30, stdout=subprocess.DEVNULL)
    # Only the engines map the probe host to the local endpoint: the guard asks the health
    # inbound for the real host name, which is all the inbound's rules let through.
    if probe_port is not None:
        env["KIV_PROBE_CONNECT_TO"] = "%s:443:127.0.0.1:%s" % (probe_host, probe_port)


def uninstall(guard, env):
    subprocess.run([guard, "--uninstall"], env=env, timeout=60, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
