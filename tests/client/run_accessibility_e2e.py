#!/usr/bin/env python3
"""What a screen reader gets, end to end: the real client on an X server of its own (xvfb-run) and
a session bus of its own (dbus-run-session) with QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1, read and
driven through AT-SPI (pyatspi) as a screen reader would: roles, names and states of every
control on the enrollment, home, locations, settings and diagnostics screens, the application
and window named "Kiv B2B", and the alerts (an empty code, a refused domain, "Diagnostics copied")
announced as they appear. The tree it read is left in accessibility.txt in the work folder.

Needs xvfb-run, dbus-run-session and python3-pyatspi (scripts/bootstrap installs them); exit 77 =
skipped otherwise.
"""
import argparse
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import kivtest  # noqa: E402

# Roles a user acts on: each needs a name.
INTERACTIVE = {"push button", "toggle button", "check box", "radio button", "text", "entry", "password text",
               "list item", "switch", "link", "menu item"}


class Failed(RuntimeError):
    pass


def inside(args):
    import pyatspi  # noqa: E402 (only inside the session)
    from gi.repository import GLib  # noqa: E402

    events = []

    def on_event(event):
        try:
            src = event.source
            events.append((event.type, event.detail1, src.getRoleName(), src.name))
        except Exception:  # a source gone before it is read
            pass

    pyatspi.Registry.registerEventListener(on_event, "object:state-changed:showing", "object:children-changed", "object:property-change:accessible-name", "window")
    # The bus and registry start here, before the client looks for them.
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

    def walk(acc, out, depth=0):
        try:
            states = acc.getState()
            out.append((depth, acc.getRoleName(), acc.name, acc.description,
                        {pyatspi.stateToString(s) for s in states.getStates()}, acc))
            for i in range(acc.childCount):
                child = acc.getChildAtIndex(i)
                if child is not None and depth < 60:
                    walk(child, out, depth + 1)
        except Exception:
            pass
        return out

    def tree(app):
        return walk(app, [])

    def find(app, role, name=None, prefix=False, timeout=10, scrolled_away=False):
        # `scrolled_away`: also one below the fold of a scrolling screen (a reader moves to it).
        deadline = time.time() + timeout
        while time.time() < deadline:
            for _, r, n, _, states, acc in tree(app):
                if r == role and ("showing" in states or scrolled_away) and (
                        name is None or n == name or (prefix and n.startswith(name))):
                    return acc
            pump(0.2)
        raise Failed("no showing %s %r" % (role, name))

    def press(acc):
        action = acc.queryAction()
        if action.nActions < 1:
            raise Failed("%s %r offers no action" % (acc.getRoleName(), acc.name))
        names = [action.getName(i) for i in range(action.nActions)]
        for wanted in ("Press", "Toggle", "press", "toggle", "click"):
            if wanted in names:
                action.doAction(names.index(wanted))
                return
        raise Failed("%s %r offers only %s" % (acc.getRoleName(), acc.name, names))

    def announced(text, since, timeout=5):
        deadline = time.time() + timeout
        while time.time() < deadline:
            for kind, shown, role, name in events[since:]:
                if shown == 1 and role in ("alert", "notification") and text in name:
                    return
            pump(0.2)
        raise Failed("no alert announced with %r; events: %s" % (text, events[-30:]))

    report = []

    def record(screen, app):
        report.append("## " + screen)
        problems = []
        for depth, role, name, desc, states, _ in tree(app):
            if "showing" not in states:
                continue
            shown = sorted(s for s in states if s in ("checkable", "checked", "selected", "focused", "editable")
                           ) + ([] if "sensitive" in states else ["disabled"])
            report.append("%s%s | %r | %s%s" % ("  " * depth, role, name, ",".join(shown),
                                                 (" | " + desc) if desc else ""))
            if role in INTERACTIVE and not name.strip():
                problems.append("%s without a name on %s" % (role, screen))
        if problems:
            raise Failed("; ".join(problems))

    def start_client(profile):
        env = dict(os.environ)
        env.update({"QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1", "QT_QPA_PLATFORM": "xcb",
                    "ASAN_OPTIONS": env.get("ASAN_OPTIONS", "detect_leaks=0")})
        log = open(os.path.join(args.workdir, os.path.basename(profile) + ".log"), "w")
        proc = subprocess.Popen([args.kivvpn, "--profile", profile], env=env, stdout=log, stderr=subprocess.STDOUT)
        deadline = time.time() + 30
        while time.time() < deadline:
            app = app_of(proc.pid)
            if app is not None:
                try:
                    if app.childCount > 0:
                        return proc, app
                except Exception:
                    pass
            if proc.poll() is not None:
                raise Failed("the client ended at start: %s" % proc.returncode)
            pump(0.3)
        raise Failed("the client never appeared on the accessibility bus")

    def stop_client(proc):
        kivtest.stop(proc, timeout=15)

    shutil.rmtree(args.workdir, ignore_errors=True)
    os.makedirs(args.workdir)
    proc = None
    try:
        # A new user: the enrollment screen.
        fresh = os.path.join(args.workdir, "fresh")
        os.makedirs(fresh)
        proc, app = start_client(fresh)
        if app.name != "Kiv B2B":
            raise Failed("the application reads as %r, not \"Kiv B2B\"" % app.name)
        find(app, "frame", "Kiv B2B")
        field = find(app, "text", "Enrollment code")
        if not field.getState().contains(pyatspi.STATE_FOCUSED):
            raise Failed("the enrollment code field does not start focused")
        record("enrollment", app)
        since = len(events)
        press(find(app, "push button", "Activate"))
        announced("enrollment code", since)
        stop_client(proc)

        # An enrolled user who agreed to the notice: home, locations, settings, diagnostics.
        enrolled = os.path.join(args.workdir, "enrolled")
        os.makedirs(enrolled)
        shutil.copyfile(args.prefs, os.path.join(enrolled, "preferences.ini"))
        proc, app = start_client(enrolled)
        find(app, "push button", "Connect")
        location = find(app, "push button", "Location: ", prefix=True)
        record("home", app)

        press(location)
        servers = find(app, "list", "Locations")
        radios = [acc for _, r, _, _, states, acc in walk(servers, []) if r == "radio button"]
        if not radios:
            raise Failed("the locations list holds %d radio buttons" % len(radios))
        checked = [r.name for r in radios if r.getState().contains(pyatspi.STATE_CHECKED)]
        if len(checked) != 1:
            raise Failed("locations checked: %s (one expected)" % checked)
        record("locations", app)
        press(find(app, "push button", "Back"))

        press(find(app, "push button", "Settings"))
        toggles = {}
        for title in ("Kill Switch", "Russian IP Bypass", "Extended Bypass", "Ad Blocking"):
            for _, role, name, _, states, acc in tree(app):
                if name == title and "showing" in states and role != "label":
                    toggles[title] = (role, states)
            if title not in toggles:
                raise Failed("no %s switch" % title)
            role, states = toggles[title]
            # A check box, toggle button or switch is checkable by its role.
            if role not in ("check box", "toggle button", "switch") and "checkable" not in states:
                raise Failed("%s reads as %s without a checkable state" % (title, role))
        # The preferences' values: kill switch off, bypasses and ad blocking on.
        for title, on in (("Kill Switch", False), ("Russian IP Bypass", True), ("Ad Blocking", True)):
            if ("checked" in toggles[title][1]) != on:
                raise Failed("%s reads %s" % (title, "checked" if not on else "unchecked"))
        methods = [(n, s) for _, r, n, _, s, _ in tree(app) if r == "radio button" and "showing" in s]
        if not methods or sum("checked" in s for _, s in methods) != 1:
            raise Failed("connection methods: %s" % [(n, sorted(s & {"checked"})) for n, s in methods])
        find(app, "text", "Domain to bypass the VPN")
        record("settings", app)
        since = len(events)
        press(find(app, "push button", "Add domain"))
        announced("domain", since)

        press(find(app, "push button", "Connection Diagnostics", scrolled_away=True))
        find(app, "push button", "Test Connection")
        record("diagnostics", app)
        since = len(events)
        press(find(app, "push button", "Copy Diagnostics Log", scrolled_away=True))
        announced("Diagnostics copied", since)
    finally:
        if proc is not None:
            stop_client(proc)
        with open(os.path.join(args.workdir, "accessibility.txt"), "w") as out:
            out.write("\n".join(report) + "\n")
    print("accessibility tree checked; see " + os.path.join(args.workdir, "accessibility.txt"))
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kivvpn", required=True)
    ap.add_argument("--prefs", required=True, help="preferences of an enrolled profile")
    ap.add_argument("--workdir", required=True)
    ap.add_argument(kivtest.INSIDE_SESSION, action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    args.workdir = os.path.abspath(args.workdir)
    if args.inside_session:
        return kivtest.inside_session(inside, args)
    missing = kivtest.session_missing(modules=("pyatspi",))
    if missing:
        return kivtest.skip(missing)
    return kivtest.run_in_session(__file__, sys.argv[1:], os.environ, timeout=150)


if __name__ == "__main__":
    sys.exit(main())
