#!/usr/bin/env python3
"""The layer check passes on the tree and names the file and line of every planted fault."""

import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

REPO = pathlib.Path(__file__).resolve().parents[2]
CHECK = REPO / "scripts" / "check_layers.py"


class LayerCheck(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = pathlib.Path(self.tmp.name)
        for top in ("core", "src"):
            shutil.copytree(REPO / top, self.root / top)

    def tearDown(self):
        self.tmp.cleanup()

    def run_check(self):
        result = subprocess.run([sys.executable, str(CHECK), str(self.root)],
                                capture_output=True, text=True)
        return result.returncode, result.stdout

    def plant(self, relative, *includes):
        path = self.root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        old = path.read_text() if path.exists() else "#pragma once\n"
        lines = old.splitlines()
        # After the first line, so the reported line number is not simply the last one.
        lines[1:1] = [f'#include "{include}"' for include in includes]
        path.write_text("\n".join(lines) + "\n")

    def test_the_tree_passes(self):
        code, out = self.run_check()
        self.assertEqual(code, 0, out)
        self.assertIn("modules form layers", out)

    def test_planted_faults_are_named_with_file_and_line(self):
        cases = [
            ("back-include", [("src/guard/guard_state.h", "src/main/routes.h")],
             "src/guard/guard_state.h:2: module 'guard' includes 'src/main/routes.h'"),
            ("core reaching up", [("core/src/result.h", "src/antelope/util.h")],
             "core/src/result.h:2: module 'core' includes 'src/antelope/util.h'"),
            ("watcher including rotation", [("src/watch/watcher.cpp", "src/rotate/watcher_hooks.h")],
             "src/watch/watcher.cpp:2: module 'watch' includes 'src/rotate/watcher_hooks.h'"),
            # The tracker really uses the vault's detector, so the back edge is the planted one
            # and the forward edge is named by a file that sorts before the real ones.
            ("siblings including each other",
             [("src/apivault/a_vault.h", "src/apiexpiry/expiry.h"),
              ("src/apiexpiry/a_expiry.h", "src/apivault/key_detector.h")],
             "modules include each other: src/apiexpiry/a_expiry.h:2: 'apiexpiry' includes "
             "'apivault'; src/apivault/a_vault.h:2: 'apivault' includes 'apiexpiry'"),
            ("module without a layer", [("src/newthing/a.h", "src/antelope/util.h")],
             "src/newthing/a.h:1: module 'newthing' has no layer"),
        ]
        for name, plants, expected in cases:
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                for relative, include in plants:
                    self.plant(relative, include)
                code, out = self.run_check()
                self.assertEqual(code, 1, out)
                self.assertIn(expected, out)

    def test_a_sibling_include_one_way_passes(self):
        self.plant("src/apivault/vault.h", "src/rotate/watcher_hooks.h")
        code, out = self.run_check()
        self.assertEqual(code, 0, out)


if __name__ == "__main__":
    unittest.main()
