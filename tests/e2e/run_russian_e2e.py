#!/usr/bin/env python3
"""The client in Russian, end to end: the real client with LANG=ru_RU.UTF-8, the local panel, the
guard stand-in and the engine stand-ins enrolls, accepts the privacy notice, connects, visits home,
locations, settings and diagnostics, and disconnects, running the layout check on every screen at
420 px and 1000 px (scenario russian.json). Meanwhile the accessibility tree (AT-SPI, the names a
screen reader reads: every label's text, every control's name and description) is read again and
again (each screen is held for a few seconds for that); no text seen may be one of the English
source texts of the translation, except names.
Screenshots ru-*.png and the texts seen (ru-texts.txt) are left in the work folder.

Everything runs inside a network namespace of this test's own (root, unshare and ip), on an X
server (xvfb-run) and session bus (dbus-run-session) of its own; exit 77 = skipped otherwise.
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_connect_e2e as base  # noqa: E402

INSIDE_NS = "--inside-namespace"
INSIDE_SESSION = "--inside-session"
SYSTEM_PYTHON = "/usr/bin/python3"
SCREENS = ("activation-420", "privacy-420", "privacy-1000", "home-420", "home-connected-420", "home-connected-1000",
           "locations-420", "settings-420", "settings-1000", "diagnostics-420", "diagnostics-1000",
           "home-disconnected-420")
# Names that read the same in both languages.
NAMES = {"VPN", "Kiv B2B", "VLESS", "XHTTP", "VLESS Reality", "XHTTP (Xray)", "VLESS+Reality", "VK TURN", "English"}
# A Russian word of each screen: each must have been seen.
SEEN_ON_EACH_SCREEN = ("Активировать", "Согласиться и продолжить", "Подключено", "Серверы", "Настройки",
                       "Блокировка без VPN", "Способ подключения", "Диагностика подключения", "Версия приложения",
                       "Текущий сеанс", "Отключено")


def english_sources(ts):
    return {m.findtext("source") for m in ET.parse(ts).getroot().iter("message")}


def session(args):
    """Inside the bus: the client runs its scenario while the accessibility tree is read."""
    import pyatspi  # noqa: E402 (only inside the session)
    from gi.repository import GLib  # noqa: E402

    pyatspi.Registry.getDesktop(0)

    def pump(seconds):
        loop = GLib.MainLoop()
        GLib.timeout_add(int(seconds * 1000), loop.quit)
        loop.run()

    def app_of(pid):
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            try:
                if app is not None and app.get_process_id() == pid:
                    return app
            except Exception:
                continue
        return None

    def texts(acc, out, depth=0):
        try:
            if "showing" in {pyatspi.stateToString(s) for s in acc.getState().getStates()}:
                for t in (acc.name, acc.description):
                    if t and t.strip():
                        out.add(t.strip())
            for i in range(acc.childCount):
                child = acc.getChildAtIndex(i)
                if child is not None and depth < 60:
                    texts(child, out, depth + 1)
        except Exception:  # an object gone while it is read
            pass
        return out

    with open(os.path.join(args.scenarios, "russian.json"), encoding="utf-8") as f:
        scenario_text = f.read().replace("${WORKDIR}", args.workdir)
    scenario = os.path.join(args.workdir, "russian.json")
    with open(scenario, "w", encoding="utf-8") as f:
        f.write(scenario_text)
    env = dict(os.environ)
    for name in ("LC_ALL", "LC_MESSAGES", "LANGUAGE"):
        env.pop(name, None)
    env.update({"LANG": "ru_RU.UTF-8", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1", "QT_QPA_PLATFORM": "xcb",
                "ASAN_OPTIONS": "detect_leaks=0:" + env.get("ASAN_OPTIONS", "")})
    log_path = os.path.join(args.workdir, "russian.log")
    seen = set()
    with open(log_path, "w", encoding="utf-8") as log:
        proc = subprocess.Popen([args.kivvpn, "--profile", os.path.join(args.workdir, "profile"),
                                 "--automation-scenario", scenario], env=env, stdout=log, stderr=subprocess.STDOUT)
        deadline = time.time() + args.client_timeout
        app = None
        while proc.poll() is None and time.time() < deadline:
            app = app or app_of(proc.pid)
            if app is not None:
                texts(app, seen)
            pump(0.2)
        if proc.poll() is None:
            proc.send_signal(signal.SIGKILL)
            proc.wait()
            raise RuntimeError("the client did not finish its scenario in time")
    with open(os.path.join(args.workdir, "ru-texts.txt"), "w", encoding="utf-8") as f:
        f.write("\n".join(sorted(seen)) + "\n")
    if proc.returncode != 0:
        with open(log_path, encoding="utf-8", errors="replace") as log:
            raise RuntimeError("scenario failed (%s); client log tail:\n%s" % (proc.returncode, log.read()[-6000:]))
    english = sorted(t for t in seen & english_sources(args.ts) if t not in NAMES)
    if english:
        raise RuntimeError("English texts on the Russian screens: %s" % english)
    missing = [w for w in SEEN_ON_EACH_SCREEN if not any(w in t for t in seen)]
    if missing:
        raise RuntimeError("never seen (a screen not read, or not in Russian): %s; seen: %s" % (missing, sorted(seen)))
    for shot in SCREENS:
        path = os.path.join(args.workdir, "ru-%s.png" % shot)
        if not os.path.isfile(path) or os.path.getsize(path) == 0:
            raise RuntimeError("missing screenshot " + path)
    return 0


def namespace(args):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=10)
    shutil.rmtree(args.workdir, ignore_errors=True)
    os.makedirs(os.path.join(args.workdir, "profile"))
    guard_root = os.path.join(args.workdir, "guard")
    os.makedirs(guard_root, mode=0o700)
    guard = os.path.join(os.path.dirname(os.path.abspath(args.kivvpn)), "kiv-guard")
    tmp = tempfile.mkdtemp(prefix="kiv-e2e-russian-")
    runtime = tempfile.mkdtemp(prefix="kiv-e2e-russian-run-")
    panel = probe = None
    guard_installed = False
    env = dict(os.environ)
    try:
        panel, _ = base.start_panel(args, tmp)
        probe, probe_port = base.start_probe(args, tmp)
        base.install_guard(args, guard, guard_root, env, probe_port)
        guard_installed = True
        python = SYSTEM_PYTHON if os.path.exists(SYSTEM_PYTHON) else sys.executable
        # A tall screen: the settings page is read whole in a window taller than its content.
        cmd = ["xvfb-run", "-a", "-s", "-screen 0 1280x2000x24", "dbus-run-session", "--", python,
               os.path.abspath(__file__), INSIDE_SESSION] + [a for a in sys.argv[1:] if a != INSIDE_NS]
        rc = subprocess.run(cmd, env=dict(env, XDG_RUNTIME_DIR=runtime), timeout=args.client_timeout + 60).returncode
        if rc == 0:
            print("Russian walk passed; screenshots in " + args.workdir)
        return rc
    except (RuntimeError, subprocess.SubprocessError, OSError) as e:
        print("FAILED: %s" % e, file=sys.stderr)
        return 1
    finally:
        if guard_installed:
            subprocess.run([guard, "--uninstall"], env=env, timeout=60, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        base.stop(probe)
        base.stop(panel)
        shutil.rmtree(tmp, ignore_errors=True)
        shutil.rmtree(runtime, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    for name in ("--kivvpn", "--panel", "--probe", "--dev-ca", "--probe-host", "--scenarios", "--workdir", "--ts"):
        ap.add_argument(name, required=True)
    ap.add_argument("--client-timeout", type=int, default=240)
    ap.add_argument(INSIDE_NS, action="store_true", help=argparse.SUPPRESS)
    ap.add_argument(INSIDE_SESSION, action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    args.workdir = os.path.abspath(args.workdir)
    if args.inside_session:
        try:
            return session(args)
        except (RuntimeError, OSError, subprocess.SubprocessError) as e:
            print("FAILED: %s" % e, file=sys.stderr)
            return 1
    if args.inside_namespace:
        return namespace(args)
    python = SYSTEM_PYTHON if os.path.exists(SYSTEM_PYTHON) else sys.executable
    have_pyatspi = subprocess.run([python, "-c", "import pyatspi"], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL).returncode == 0
    if os.geteuid() != 0 or not all(shutil.which(t) for t in ("unshare", "ip", "xvfb-run", "dbus-run-session")) \
            or not have_pyatspi:
        print("SKIPPED: needs root, unshare, ip, xvfb-run, dbus-run-session and python3-pyatspi")
        return base.SKIP
    cmd = ["unshare", "--net", "--", sys.executable, os.path.abspath(__file__), INSIDE_NS] + sys.argv[1:]
    return subprocess.run(cmd, timeout=args.client_timeout + 120).returncode


if __name__ == "__main__":
    sys.exit(main())
