"""The real client running one automation scenario."""
import os
import shutil
import subprocess

from .processes import kill_group


def run_client(kivvpn, scenarios, scenario_name, env_extra, workdir, env_base, timeout, extra_args=()):
    """Runs `scenario_name` (from the scenarios folder, ${WORKDIR} filled in) on the profile in
    <workdir>/profile; raises with the client log's tail unless it ends with status 0."""
    with open(os.path.join(scenarios, scenario_name), encoding="utf-8") as f:
        text = f.read().replace("${WORKDIR}", workdir)
    scenario = os.path.join(workdir, scenario_name)
    with open(scenario, "w", encoding="utf-8") as f:
        f.write(text)
    env = dict(env_base)
    env.update(env_extra)
    cmd = [kivvpn, "--profile", os.path.join(workdir, "profile"), "--automation-scenario", scenario] + list(extra_args)
    # Screenshots under a virtual X server keep the Material shadows that offscreen drops.
    if shutil.which("xvfb-run") and not env.get("DISPLAY"):
        env.pop("QT_QPA_PLATFORM", None)
        env["ASAN_OPTIONS"] = "detect_leaks=0:" + env.get("ASAN_OPTIONS", "")
        cmd = ["xvfb-run", "-a", "-s", "-screen 0 1280x900x24"] + cmd
    elif not env.get("DISPLAY"):
        env["QT_QPA_PLATFORM"] = "offscreen"
    log_path = os.path.join(workdir, scenario_name.replace(".json", ".log"))
    with open(log_path, "w", encoding="utf-8") as log:
        # A session of its own: a time-out (or an interrupted runner) ends the X server with it.
        client = subprocess.Popen(cmd, env=env, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        try:
            rc = client.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            kill_group(client)
            rc = "timeout"
        except BaseException:
            kill_group(client)
            raise
    if rc != 0:
        with open(log_path, encoding="utf-8", errors="replace") as log:
            tail = log.read()[-6000:]
        raise RuntimeError("scenario %s failed (%s); client log tail:\n%s" % (scenario_name, rc, tail))
