#!/usr/bin/env python3
"""The translation check fails where it should: planted faults in a copy of a small client."""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "check_translations.py")
LUPDATE = sys.argv.pop(1) if len(sys.argv) > 1 else "lupdate"

GOOD_QML = '''import QtQuick
Item {
    Text { text: qsTr("Connect") }
    Text { text: "Kiv B2B" }
    Text { objectName: "x"; visible: state === "Connect VPN" }
    Text {
        //: comment
        text: busy ? qsTr("Testing...")
                   : qsTr("Test Connection")
    }
}
'''
GOOD_CPP = '''#include <QObject>
class A : public QObject {
  Q_OBJECT
  QString a() { return tr("Quit"); }
  QString key() { return QStringLiteral("ui_language"); }
  QString log() { return QStringLiteral("Stale session"); }  // not shown
};
'''


def ts(entries):
    unfinished = ' type="unfinished"'
    body = "".join(f"<message><source>{s}</source><translation{'' if t else unfinished}>{t}</translation></message>"
                   for s, t in entries)
    return (f'<?xml version="1.0" encoding="utf-8"?>\n<!DOCTYPE TS>\n<TS version="2.1" language="ru_RU">'
            f"<context><name>good</name>{body}</context></TS>\n")


class Check(unittest.TestCase):
    def run_check(self, files, entries):
        with tempfile.TemporaryDirectory() as d:
            client = os.path.join(d, "client")
            for rel, text in files.items():
                path = os.path.join(client, rel)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w", encoding="utf-8") as f:
                    f.write(text)
            tsfile = os.path.join(d, "ru.ts")
            with open(tsfile, "w", encoding="utf-8") as f:
                f.write(ts(entries))
            run = subprocess.run([sys.executable, CHECK, "--client", client, "--ts", tsfile, "--lupdate", LUPDATE],
                                 capture_output=True, text=True)
            return run.returncode, run.stdout

    GOOD_ENTRIES = [("Connect", "Подключить"), ("Testing...", "Проверка…"), ("Test Connection", "Проверить связь")]

    def test_faults(self):
        # (what is planted, files, .ts entries, what the output must name; None: passes)
        cases = [
            ("nothing", {"screens/good.qml": GOOD_QML}, self.GOOD_ENTRIES, None),
            ("an unwrapped QML text", {"screens/good.qml": GOOD_QML.replace('qsTr("Connect")', '"Connect"')},
             self.GOOD_ENTRIES[1:], 'unwrapped text "Connect"'),
            ("an unwrapped accessible name", {"screens/good.qml": GOOD_QML.replace(
                'Text { text: "Kiv B2B" }', 'Text { text: "Kiv B2B"; Accessible.name: "Close the window" }')},
             self.GOOD_ENTRIES, 'unwrapped text "Close the window"'),
            ("an unwrapped continued expression", {"screens/good.qml": GOOD_QML.replace(
                ': qsTr("Test Connection")', ': "Test Connection"')}, self.GOOD_ENTRIES[:2], 'unwrapped text "Test Connection"'),
            ("an unwrapped C++ text", {"screens/good.qml": GOOD_QML,
                                       "app_tray.cpp": GOOD_CPP.replace('tr("Quit")', 'QStringLiteral("Quit now")')},
             self.GOOD_ENTRIES, 'app_tray.cpp:4: unwrapped text "Quit now"'),
            ("an untranslated entry", {"screens/good.qml": GOOD_QML},
             [("Connect", ""), *self.GOOD_ENTRIES[1:]], "untranslated entry (good): 'Connect'"),
            ("an obsolete entry", {"screens/good.qml": GOOD_QML},
             self.GOOD_ENTRIES + [("Gone", "Нет")], "obsolete entry (good): 'Gone'"),
            ("an unwrapped text of a services file", {"screens/good.qml": GOOD_QML,
                                                      "services/vpn_protection.cpp": GOOD_CPP.replace(
                                                          'tr("Quit")', 'QStringLiteral("Protection is off")')},
             self.GOOD_ENTRIES, 'services/vpn_protection.cpp:4: unwrapped text "Protection is off"'),
            ("an unwrapped text of a core file", {"screens/good.qml": GOOD_QML,
                                                  "core/managed_policy.cpp": 'QString s = QStringLiteral("Managed here");\n'},
             self.GOOD_ENTRIES, 'core/managed_policy.cpp:1: unwrapped text "Managed here"'),
            ("a services text marked as not shown", {"screens/good.qml": GOOD_QML,
                                                    "services/vpn_protection.cpp":
                                                        'QString s = QStringLiteral("Guard gone");  // not shown\n'},
             self.GOOD_ENTRIES, None),
            ("a text of an excluded file", {"screens/good.qml": GOOD_QML,
                                            "state/vpn_state.cpp": 'QString s = QStringLiteral("Connected");\n'},
             self.GOOD_ENTRIES, None),
        ]
        for what, files, entries, expected in cases:
            with self.subTest(what):
                # QML file names are the translation contexts: the fixture's one is "good".
                code, out = self.run_check(files, entries)
                if expected is None:
                    self.assertEqual(code, 0, out)
                else:
                    self.assertNotEqual(code, 0, out)
                    self.assertIn(expected, out)


if __name__ == "__main__":
    unittest.main()
