#!/usr/bin/env python3
"""scripts/check-layers on small trees: what it lets through and what it stops."""
import importlib.machinery
import importlib.util
import json
import contextlib
import io
import os
import shutil
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "..", "scripts", "check-layers")
loader = importlib.machinery.SourceFileLoader("check_layers", SCRIPT)
spec = importlib.util.spec_from_loader("check_layers", loader)
check_layers = importlib.util.module_from_spec(spec)
loader.exec_module(check_layers)

LAYERS = {
    "sources": ["app"],
    "include_dirs": ["app"],
    "layers": {
        "core": {"folders": ["app/core"], "may_include": []},
        "services": {"folders": ["app/services"], "may_include": ["core"]},
        "state": {"folders": ["app/state"], "may_include": ["core", "services"]},
        "ui": {"folders": ["app/ui"], "may_include": ["core", "state"]},
        "top": {"folders": ["app"], "may_include": ["core", "services", "state", "ui"]},
    },
}
BASE = {
    "app/core/json.h": "#pragma once\n",
    "app/core/json.cpp": '#include "json.h"\n#include <vector>\n#include "build_settings.h"\n',
    "app/services/panel.h": '#include "core/json.h"\n',
    "app/state/vpn_state.h": '#include "services/panel.h"\n#include "core/json.h"\n',
    "app/ui/screen.h": '#include "state/vpn_state.h"\n',
    "app/main.cpp": '#include "ui/screen.h"\n#include "services/panel.h"\n',
}


def run(extra_files, exceptions=()):
    with tempfile.TemporaryDirectory() as root:
        for path, text in {**BASE, **extra_files}.items():
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(text)
        layers_file = os.path.join(root, "layers.json")
        with open(layers_file, "w") as f:
            json.dump(dict(LAYERS, exceptions=list(exceptions)), f)
        return check_layers.check(root, layers_file)[1]


class CheckLayers(unittest.TestCase):
    def test_the_base_tree_is_within_the_arrows(self):
        self.assertEqual(run({}), [])

    def test_crossings_are_caught(self):
        cases = [
            ("upward", {"app/core/log.h": '#pragma once\n#include "state/vpn_state.h"\n'},
             "app/core/log.h:2: includes app/state/vpn_state.h: layer core may not include layer state"),
            ("sideways", {"app/services/watch.cpp": '#include "ui/screen.h"\n'},
             "layer services may not include layer ui"),
            ("skipping a layer is not a crossing, but ui -> services is not drawn",
             {"app/ui/diag.h": '#include "services/panel.h"\n'}, "layer ui may not include layer services"),
            ("through a relative path", {"app/services/x.cpp": '#include "../state/vpn_state.h"\n'},
             "includes app/state/vpn_state.h"),
            ("with spaces after the hash", {"app/core/y.cpp": '  #  include "ui/screen.h"\n'},
             "layer core may not include layer ui"),
            ("a folder in no layer", {"app/extra/z.cpp": '#include "core/json.h"\n'},
             "app/extra/z.cpp: its folder app/extra belongs to no layer"),
        ]
        for name, files, expected in cases:
            with self.subTest(name):
                problems = run(files)
                self.assertEqual(len(problems), 1, problems)
                self.assertIn(expected, problems[0])

    def test_the_including_folder_is_searched_first(self):
        # "panel.h" from the state folder is the state's own header, not the top folder's one
        # (which state may not include), as the compiler resolves it.
        problems = run({"app/state/panel.h": "#pragma once\n", "app/state/p.cpp": '#include "panel.h"\n',
                        "app/panel.h": "#pragma once\n"})
        self.assertEqual(problems, [])
        problems = run({"app/state/p.cpp": '#include "panel.h"\n', "app/panel.h": "#pragma once\n"})
        self.assertEqual(len(problems), 1, problems)
        self.assertIn("layer state may not include layer top", problems[0])

    def test_exceptions_let_one_crossing_through_and_go_stale(self):
        crossing = {"app/core/log.cpp": '#include "state/vpn_state.h"\n#include "ui/screen.h"\n'}
        allowed = {"from": "app/core/log.cpp", "include": "app/state/vpn_state.h", "why": "moves next"}
        problems = run(crossing, [allowed])
        self.assertEqual(len(problems), 1, problems)
        self.assertIn("ui/screen.h", problems[0])
        stale = run({}, [allowed])
        self.assertEqual(len(stale), 1, stale)
        self.assertIn("no longer occurs", stale[0])

    def test_arrows_that_go_round_are_refused(self):
        # The build links the layers' libraries along the arrows: a cycle would be static
        # libraries that refer to each other.
        layers = json.loads(json.dumps(LAYERS["layers"]))
        layers["core"]["may_include"] = ["ui"]
        with tempfile.TemporaryDirectory() as root:
            layers_file = os.path.join(root, "layers.json")
            with open(layers_file, "w") as f:
                json.dump(dict(LAYERS, layers=layers), f)
            with self.assertRaises(check_layers.LayerError) as caught:
                check_layers.check(root, layers_file)
        self.assertIn("core -> ui -> core", str(caught.exception))

    def test_an_exception_without_a_reason_is_refused(self):
        with self.assertRaises(check_layers.LayerError):
            run({}, [{"from": "app/core/json.cpp", "include": "app/ui/screen.h", "why": ""}])


class TheRepository(unittest.TestCase):
    """The repository's own sources and arrows, and crossings planted in a copy of them."""

    ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.copy = cls.tmp.name
        layers_file = os.path.join(cls.ROOT, "scripts", "layers.json")
        with open(layers_file, encoding="utf-8") as f:
            sources = json.load(f)["sources"]
        for path in check_layers.source_files(cls.ROOT, sources):
            os.makedirs(os.path.join(cls.copy, os.path.dirname(path)), exist_ok=True)
            shutil.copy(os.path.join(cls.ROOT, path), os.path.join(cls.copy, path))
        os.makedirs(os.path.join(cls.copy, "scripts"))
        shutil.copy(layers_file, os.path.join(cls.copy, "scripts", "layers.json"))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def run_check(self, root):
        out = io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(io.StringIO()):
            rc = check_layers.main(["--root", root])
        return rc, out.getvalue()

    def test_the_tree_is_within_its_arrows(self):
        for root in (self.ROOT, self.copy):
            rc, out = self.run_check(root)
            self.assertEqual(rc, 0, out)

    def test_a_planted_crossing_fails_the_check(self):
        cases = [
            ("core includes the state object", "client/core/planted.h", "state/vpn_state.h",
             "layer core may not include layer state"),
            ("the engines include the state object", "client/engines/planted.cpp", "state/vpn_state.h",
             "layer engines may not include layer state"),
            ("the panel includes the engines beside it", "client/panel/planted.cpp", "engines/vpn_backend.h",
             "layer panel may not include layer engines"),
            ("the state object includes a screen", "client/state/planted.cpp", "screens/app_router.h",
             "layer state may not include layer ui"),
            ("the guard's client includes the guard", "client/protection/planted.cpp", "guard_core.h",
             "layer protection may not include layer guard"),
            ("the protocol includes the guard's seam", "protocol/planted.cpp", "platform/system.h",
             "layer protocol may not include layer guard_seam"),
            ("the guard's seam includes guard logic", "guard/platform/planted.h", "pipe_server.h",
             "layer guard_seam may not include layer guard"),
        ]
        for name, path, include, expected in cases:
            with self.subTest(name):
                planted = os.path.join(self.copy, path)
                with open(planted, "w") as f:
                    f.write('#pragma once\n#include "%s"\n' % include)
                try:
                    rc, out = self.run_check(self.copy)
                finally:
                    os.remove(planted)
                self.assertEqual(rc, 1, out)
                self.assertIn("%s:2: includes" % path, out)
                self.assertIn(expected, out)


if __name__ == "__main__":
    unittest.main()
