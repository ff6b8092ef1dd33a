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
import os
import signal
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kivtest  # noqa: E402
from kivtest import check  # noqa: E402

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
    missing = kivtest.shot_missing(args.workdir, ["ru-" + shot for shot in SCREENS])
    check(missing is None, "missing screenshot %s" % missing)


def main():
    args = kivtest.parse_args(client_timeout=240, extra=("--ts",))
    if args.inside_session:
        return kivtest.inside_session(session, args)
    missing = kivtest.session_missing(modules=("pyatspi",))
    if missing:
        return kivtest.skip(missing)
    outside = kivtest.in_network_namespace(args, __file__, slack=120)
    if outside is not None:
        return outside

    def body(w):
        # A tall screen: the settings page is read whole in a window taller than its content.
        w.run_in_session(__file__, screen="1280x2000x24")
        print("Russian walk passed; screenshots in " + w.workdir)
    return kivtest.run(args, "russian", body)


if __name__ == "__main__":
    sys.exit(main())
