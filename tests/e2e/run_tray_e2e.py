#!/usr/bin/env python3
"""The tray item as a tray host sees it: a small org.kde.StatusNotifierWatcher of this test's own on
a session bus of its own (dbus-run-session), with which the real client registers its
StatusNotifierItem; the client enrolls, connects and disconnects (scenario tray.json) against the
local panel, the guard stand-in and the engine stand-ins while the test reads the item's Title,
ToolTip and icon over D-Bus as a host would, once in English and once with LANG=ru_RU.UTF-8. The
item's tooltip must name the product and the state in the client's language ("Kiv B2B —
Connected — Amsterdam"), and its icon must change with the state (disconnected, connected,
disconnected again: the first and last alike, the connected one different), and its Title must be
the product's name, "Kiv B2B". The readings are left in en/ and ru/tray-sni.txt in the work folder.

In a network namespace of its own (root, unshare and ip), on an X server of its own (xvfb-run);
needs python3-dbus; exit 77 = skipped otherwise.
"""
import hashlib
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kivtest  # noqa: E402

ITEM = "org.kde.StatusNotifierItem"


def session(args):
    import dbus
    import dbus.service
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib

    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    items = []

    class Watcher(dbus.service.Object):
        """What a tray host offers: items register here; a host is said to be present."""
        IFACE = "org.kde.StatusNotifierWatcher"

        @dbus.service.method(IFACE, in_signature="s", out_signature="", sender_keyword="sender")
        def RegisterStatusNotifierItem(self, service, sender=None):
            # An item names its bus name, or only its path (then the sender's name is meant).
            items.append((sender, service) if service.startswith("/") else (service, "/StatusNotifierItem"))
            self.StatusNotifierItemRegistered(service)

        @dbus.service.method(IFACE, in_signature="s", out_signature="")
        def RegisterStatusNotifierHost(self, service):
            pass

        @dbus.service.signal(IFACE, signature="s")
        def StatusNotifierItemRegistered(self, service):
            pass

        # Spelt out: a host is found through the introspected properties, which dbus-python leaves out.
        @dbus.service.method(dbus.INTROSPECTABLE_IFACE, in_signature="", out_signature="s")
        def Introspect(self):
            return """<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <method name="GetAll"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method>
  </interface>
</node>"""

        @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
        def Get(self, interface, prop):
            return self.GetAll(interface)[prop]

        @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
        def GetAll(self, interface):
            return {"IsStatusNotifierHostRegistered": dbus.Boolean(True), "ProtocolVersion": dbus.Int32(0),
                    "RegisteredStatusNotifierItems": dbus.Array([i[0] for i in items], signature="s")}

    name = dbus.service.BusName("org.kde.StatusNotifierWatcher", bus)  # noqa: F841 (held for the run)
    Watcher(bus, "/StatusNotifierWatcher")

    for lang, connected_word, idle_word in (("C.UTF-8", "Connected", "Disconnected"),
                                             ("ru_RU.UTF-8", "Подключено", "Отключено")):
        run_client(args, bus, items, lang, connected_word, idle_word)
    print("tray item read as a host sees it, in English and in Russian")


def run_client(args, bus, items, lang, connected_word, idle_word):
    """One client in one language: enroll, connect, disconnect; the item read all along."""
    import dbus
    from gi.repository import GLib

    tag = "ru" if lang.startswith("ru") else "en"
    workdir = os.path.join(args.workdir, tag)
    os.makedirs(os.path.join(workdir, "profile"))
    del items[:]
    with open(os.path.join(args.scenarios, "tray.json"), encoding="utf-8") as f:
        scenario_text = f.read().replace("${WORKDIR}", workdir)
    scenario = os.path.join(workdir, "tray.json")
    with open(scenario, "w", encoding="utf-8") as f:
        f.write(scenario_text)
    env = dict(os.environ, LANG=lang, QT_QPA_PLATFORM="xcb",
               ASAN_OPTIONS="detect_leaks=0:" + os.environ.get("ASAN_OPTIONS", ""))
    for var in ("LC_ALL", "LC_MESSAGES", "LANGUAGE"):
        env.pop(var, None)
    log = open(os.path.join(workdir, "tray.log"), "w", encoding="utf-8")
    proc = subprocess.Popen([args.kivvpn, "--profile", os.path.join(workdir, "profile"),
                             "--automation-scenario", scenario], env=env, stdout=log, stderr=subprocess.STDOUT)
    readings = []  # (title, tooltip title, icon digest), each change once
    loop = GLib.MainLoop()
    deadline = time.time() + args.client_timeout

    def icon_digest(props):
        h = hashlib.sha256()
        for w, ht, data in props.get("IconPixmap", []):
            h.update(b"%d:%d:" % (w, ht) + bytes(data))
        name = str(props.get("IconName", ""))
        if name and os.path.isfile(name):  # some versions hand the picture over as a file
            with open(name, "rb") as f:
                h.update(f.read())
        else:
            h.update(name.encode())
        return h.hexdigest()[:16]

    def poll():
        if proc.poll() is not None or time.time() > deadline:
            loop.quit()
            return False
        for service, path in list(items):
            try:
                props = bus.get_object(service, path).GetAll(ITEM, dbus_interface=dbus.PROPERTIES_IFACE)
            except dbus.DBusException:
                continue
            tip = props.get("ToolTip")
            reading = (str(props.get("Title", "")), str(tip[2]) if tip else "", icon_digest(props))
            if not readings or readings[-1] != reading:
                readings.append(reading)
        return True

    GLib.timeout_add(100, poll)
    loop.run()
    if proc.poll() is None:
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        raise RuntimeError("the client did not finish its scenario in time")
    log.close()
    with open(os.path.join(workdir, "tray-sni.txt"), "w", encoding="utf-8") as f:
        f.write("registered: %s\n" % items)
        for r in readings:
            f.write("%r\n" % (r,))
    if proc.returncode != 0:
        with open(os.path.join(workdir, "tray.log"), encoding="utf-8", errors="replace") as f:
            raise RuntimeError("scenario failed (%s); client log tail:\n%s" % (proc.returncode, f.read()[-6000:]))
    if not items:
        raise RuntimeError("%s: the client never registered a StatusNotifierItem with the watcher" % lang)
    if not readings:
        raise RuntimeError("the registered item could not be read")
    # Hosts list a hidden item by its Title.
    if any(r[0] != "Kiv B2B" for r in readings):
        raise RuntimeError("an item not titled Kiv B2B: %s" % sorted({r[0] for r in readings}))
    tips = [r[1] for r in readings]
    bad = [t for t in tips if not t.startswith("Kiv B2B")]
    if bad:
        raise RuntimeError("tooltips that do not name the product: %s" % bad)
    connected = [r for r in readings if connected_word in r[1]]
    idle = [r for r in readings if idle_word in r[1]]
    if not connected or not idle:
        raise RuntimeError("the tooltip never told both states: %s" % tips)
    if {r[2] for r in connected} & {r[2] for r in idle}:
        raise RuntimeError("the icon did not change between disconnected and connected: %s" % readings)
    if idle[0][2] != idle[-1][2] or readings[-1] not in idle:
        raise RuntimeError("the icon did not come back to the disconnected one: %s" % readings)


def main():
    args = kivtest.parse_args(client_timeout=180)
    if args.inside_session:
        return kivtest.inside_session(session, args)
    missing = kivtest.session_missing(modules=("dbus", "gi"))
    if missing:
        return kivtest.skip(missing)
    outside = kivtest.in_network_namespace(args, __file__, slack=120)
    if outside is not None:
        return outside
    return kivtest.run(args, "tray", lambda w: w.run_in_session(__file__))


if __name__ == "__main__":
    sys.exit(main())
