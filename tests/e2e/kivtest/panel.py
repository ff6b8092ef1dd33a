"""The local panel and the probe endpoint as children of a runner, and the panel's admin API."""
import json
import os
import subprocess
import sys
import urllib.request

from .processes import stop, wait_for_file


def start_panel(panel_script, dev_ca, tmp, bind=None):
    """The local panel on 443/9443 (loopback unless `bind`): (process, its ready-file record)."""
    ready = os.path.join(tmp, "panel.json")
    cmd = [sys.executable, panel_script, "--host-cert", dev_ca, "--port", "443", "--port", "9443",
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


def start_probe(probe_script, dev_ca, tmp):
    """The connectivity-probe endpoint: (process, its port as text)."""
    port_file = os.path.join(tmp, "probe-port")
    probe = subprocess.Popen([sys.executable, probe_script, os.path.join(dev_ca, "probe.crt"),
                              os.path.join(dev_ca, "probe.key"), port_file])
    try:
        wait_for_file(port_file, probe, "probe endpoint")
        with open(port_file, encoding="utf-8") as f:
            return probe, f.read().strip()
    except BaseException:
        stop(probe)
        raise


class PanelAdmin:
    """The panel's plain-HTTP admin API on loopback."""

    def __init__(self, port):
        self.base = "http://127.0.0.1:%d" % port

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"content-type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as reply:
            text = reply.read().decode()
        return json.loads(text) if text else None

    def requests(self, path_prefix):
        log = self.call("GET", "/admin/requests?path_prefix=" + path_prefix)
        return log if isinstance(log, list) else log.get("requests", [])
