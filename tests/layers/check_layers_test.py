#!/usr/bin/env python3
"""The layer check passes on the tree and names the file and line of every planted fault."""

import importlib.util
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

REPO = pathlib.Path(__file__).resolve().parents[2]
CHECK = REPO / "scripts" / "check_layers.py"


def load_check():
    spec = importlib.util.spec_from_file_location("check_layers", CHECK)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class LayerCheck(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = pathlib.Path(self.tmp.name)
        for top in ("core", "src"):
            shutil.copytree(REPO / top, self.root / top, symlinks=True)

    def tearDown(self):
        self.tmp.cleanup()

    def fresh_copy(self):
        self.tearDown()
        self.setUp()

    def run_check(self):
        result = subprocess.run([sys.executable, str(CHECK), str(self.root)],
                                capture_output=True, text=True)
        return result.returncode, result.stdout

    def plant(self, relative, *includes):
        self.plant_lines(relative, *[f'#include "{include}"' for include in includes])

    def plant_lines(self, relative, *lines):
        """Puts the lines after the first line of the file (a new file starts "#pragma once"), so
        the reported line number is not simply the last one."""
        path = self.root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        old = path.read_text() if path.exists() else "#pragma once\n"
        text = old.splitlines()
        text[1:1] = "\n".join(lines).split("\n")
        path.write_text("\n".join(text) + "\n")

    def append_lines(self, relative, *lines):
        """Appends the lines; returns the line number of the first."""
        path = self.root / relative
        old = path.read_text()
        if not old.endswith("\n"):
            old += "\n"
        path.write_text(old + "\n".join(lines) + "\n")
        return old.count("\n") + 1

    def assert_fails_with(self, expected):
        code, out = self.run_check()
        self.assertEqual(code, 1, out)
        self.assertIn(expected, out)
        return out

    def test_the_tree_passes(self):
        code, out = self.run_check()
        self.assertEqual(code, 0, out)
        self.assertIn("modules form layers", out)

    def test_planted_faults_are_named_with_file_and_line(self):
        cases = [
            ("back-include", [("src/guard/guard_state.h", "src/main/routes.h")],
             "src/guard/guard_state.h:2: module 'guard' includes 'src/main/routes.h'"),
            ("core reaching up", [("core/src/result.h", "src/antelope/public_key.h")],
             "core/src/result.h:2: module 'core' includes 'src/antelope/public_key.h'"),
            ("watcher including rotation", [("src/watch/watcher.cpp", "src/rotate/watcher_hooks.h")],
             "src/watch/watcher.cpp:2: module 'watch' includes 'src/rotate/watcher_hooks.h'"),
            # The tracker really uses the vault's detector, so the back edge is the planted one
            # and the forward edge is named by a file that sorts before the real ones.
            ("siblings including each other",
             [("src/apivault/a_vault.h", "src/apiexpiry/expiry.h"),
              ("src/apiexpiry/a_expiry.h", "src/apivault/key_detector.h")],
             "modules include each other: src/apiexpiry/a_expiry.h:2: 'apiexpiry' includes "
             "'apivault'; src/apivault/a_vault.h:2: 'apivault' includes 'apiexpiry'"),
            ("module without a layer", [("src/newthing/a.h", "src/antelope/public_key.h")],
             "src/newthing/a.h:1: module 'newthing' has no layer"),
        ]
        for name, plants, expected in cases:
            with self.subTest(name):
                self.fresh_copy()
                for relative, include in plants:
                    self.plant(relative, include)
                self.assert_fails_with(expected)

    def test_every_spelling_of_a_back_include_is_read(self):
        # (name, lines planted after line 1 of a new guard header, line of the fault, target).
        main = "src/main/routes.h"
        cases = [
            ("quoted from the root", ['#include "src/main/routes.h"'], 2, main),
            ("angle from the root", ["#include <src/main/routes.h>"], 2, main),
            ("dot slash", ['#include "./src/main/routes.h"'], 2, main),
            ("parent folder", ['#include "../main/routes.h"'], 2, main),
            ("same folder, then out", ['#include "./../main/routes.h"'], 2, main),
            ("round through its own folder", ['#include "../guard/../main/routes.h"'], 2, main),
            ("root spelling walking out and back", ['#include "src/guard/../main/routes.h"'], 2,
             main),
            ("doubled slashes in angles", ["#include <src//main//routes.h>"], 2, main),
            ("spaces and a comment", ['/* first */  #  include   "src/main/routes.h"  // x'], 2,
             main),
            ("comment between the words", ['#include /*', '*/ "src/main/routes.h"'], 2, main),
            ("spliced line", ["#\\", 'include "src/main/routes.h"'], 2, main),
            ("digraph", ['%:include "src/main/routes.h"'], 2, main),
            ("include_next", ['#include_next "src/main/routes.h"'], 2, main),
            ("import", ['#import "src/main/routes.h"'], 2, main),
            ("letter case of a case-blind disk", ['#include "SRC/Main/routes.h"'], 2, main),
            ("a file not there yet", ['#include "../main/not_there_yet.h"'], 2,
             "src/main/not_there_yet.h"),
            ("after other lines", ["// one", "", '#include "../main/routes.h"'], 4, main),
        ]
        for name, lines, line, target in cases:
            with self.subTest(name):
                self.fresh_copy()
                self.plant_lines("src/guard/planted.h", *lines)
                self.assert_fails_with(f"src/guard/planted.h:{line}: module 'guard' includes ")
                self.assert_fails_with(f"({target}) of module 'main', which sits above it")

    def test_includes_from_deeper_folders_and_odd_files_are_read(self):
        cases = [
            ("core/src/ledger/planted.h", '#include "../../../src/antelope/public_key.h"',
             "core/src/ledger/planted.h:2: module 'core' includes '../../../src/antelope/public_key.h' "
             "(src/antelope/public_key.h) of module 'antelope'"),
            ("core/src/planted.cpp", "#include <src/base/unique_fd.h>",
             "core/src/planted.cpp:2: module 'core' includes 'src/base/unique_fd.h'"),
            ("src/guard/planted.inc", '#include "../watch/watcher.h"',
             "src/guard/planted.inc:2: module 'guard' includes '../watch/watcher.h'"),
        ]
        for relative, line, expected in cases:
            with self.subTest(relative):
                self.fresh_copy()
                self.plant_lines(relative, line)
                self.assert_fails_with(expected)

    def test_an_include_named_by_a_macro_is_a_fault(self):
        self.plant_lines("src/guard/planted.h", '#define FV_HIDDEN "src/main/routes.h"',
                         "#include FV_HIDDEN")
        self.assert_fails_with("src/guard/planted.h:3: an include the check cannot read")

    def test_include_folders_of_the_build_are_followed(self):
        self.append_lines("src/guard/CMakeLists.txt",
                          "target_include_directories(fv_guard PRIVATE ${FV_ROOT}/src)")
        self.plant_lines("src/guard/planted.h", "#include <main/routes.h>")
        self.assert_fails_with("src/guard/planted.h:2: module 'guard' includes 'main/routes.h' "
                               "(src/main/routes.h) of module 'main'")

    def test_include_folders_the_check_cannot_follow_are_faults(self):
        cases = [
            ("a variable", ["target_include_directories(fv_guard PRIVATE ${SOMEWHERE})"],
             "an include folder the check cannot follow: '${SOMEWHERE}'"),
            ("a compiler flag", ["target_compile_options(fv_guard PRIVATE", "  -I${FV_ROOT}/src)"],
             "an include folder given as a compiler flag"),
        ]
        for name, lines, expected in cases:
            with self.subTest(name):
                self.fresh_copy()
                first = self.append_lines("src/guard/CMakeLists.txt", *lines)
                self.assert_fails_with(f"src/guard/CMakeLists.txt:{first + len(lines) - 1}: "
                                       + expected)

    def test_what_is_not_an_include_passes(self):
        cases = [
            ("in a block comment", ["/*", '#include "src/main/routes.h"', "*/"]),
            ("in a line comment", ['// #include "src/main/routes.h"']),
            ("in a string", ['const char* text = "#include \\"src/main/routes.h\\"";']),
            ("in a raw string", ['const char* text = R"(', '#include "src/main/routes.h"', ')";']),
            ("spliced comment", ["// a comment \\", '#include "src/main/routes.h"']),
            ("a module's own header, relatively", ['#include "guard_state.h"']),
            ("a module below, relatively", ['#include "../antelope/public_key.h"']),
            ("a system header", ["#include <string>"]),
        ]
        for name, lines in cases:
            with self.subTest(name):
                self.fresh_copy()
                self.plant_lines("src/guard/planted.h", *lines)
                code, out = self.run_check()
                self.assertEqual(code, 0, out)

    def test_a_sibling_include_one_way_passes(self):
        self.plant("src/apivault/vault.h", "src/rotate/watcher_hooks.h")
        code, out = self.run_check()
        self.assertEqual(code, 0, out)

    def test_link_lines_are_checked(self):
        # (name, module CMake file, lines appended, expected fault with {line} for the first).
        cases = [
            ("library of a module above", "src/guard/CMakeLists.txt",
             ["target_link_libraries(fv_guard PUBLIC fv_console)"],
             "src/guard/CMakeLists.txt:{line}: module 'guard' links 'fv_console' of module 'main', "
             "which sits above it"),
            ("core linking up", "core/CMakeLists.txt",
             ["target_link_libraries(fv_core PUBLIC", "  fv_base)"],
             "core/CMakeLists.txt:{next}: module 'core' links 'fv_base' of module 'base'"),
            ("through a variable", "src/guard/CMakeLists.txt",
             ["set(more_libraries fv_watch)",
              "target_link_libraries(fv_guard PUBLIC ${more_libraries})"],
             "src/guard/CMakeLists.txt:{line}: module 'guard' links 'fv_watch' of module 'watch'"),
            ("library no module builds", "src/guard/CMakeLists.txt",
             ["target_link_libraries(fv_guard PUBLIC fv_nothing)"],
             "src/guard/CMakeLists.txt:{line}: links 'fv_nothing', which no module builds"),
            ("siblings linking each other", "src/apivault/CMakeLists.txt",
             ["target_link_libraries(fv_apivault PUBLIC fv_apiexpiry)"],
             "modules link each other: src/apiexpiry/CMakeLists.txt:"),
            ("siblings linking each other, this side", "src/apivault/CMakeLists.txt",
             ["target_link_libraries(fv_apivault PUBLIC fv_apiexpiry)"],
             "src/apivault/CMakeLists.txt:{line}: 'apivault' links 'apiexpiry'"),
        ]
        for name, relative, lines, expected in cases:
            with self.subTest(name):
                self.fresh_copy()
                first = self.append_lines(relative, *lines)
                self.assert_fails_with(expected.format(line=first, next=first + 1))

    def test_links_that_keep_the_layers_pass(self):
        cases = [
            ("in comments", "src/guard/CMakeLists.txt",
             ["# target_link_libraries(fv_guard fv_console)", "#[[",
              "target_link_libraries(fv_guard PUBLIC fv_console)", "]]"]),
            ("a sibling, one way", "src/apivault/CMakeLists.txt",
             ["target_link_libraries(fv_apivault PUBLIC fv_rotate)"]),
            ("a module below", "src/guard/CMakeLists.txt",
             ["target_link_libraries(fv_guard PUBLIC fv_base fv_platform)"]),
        ]
        for name, relative, lines in cases:
            with self.subTest(name):
                self.fresh_copy()
                self.append_lines(relative, *lines)
                code, out = self.run_check()
                self.assertEqual(code, 0, out)

    def test_the_layers_file_is_checked(self):
        cases = [
            ("module twice", "core\nbase\nbase\n", "src/layers.txt:3: module 'base' is already on "
             "line 2"),
            ("module without a folder", "core\nbase nowhere\n",
             "src/layers.txt:2: module 'nowhere' has no folder src/nowhere"),
            ("folder without a row", "core\nbase\n",
             "module 'main' has no layer in src/layers.txt"),
        ]
        for name, rows, expected in cases:
            with self.subTest(name):
                self.fresh_copy()
                (self.root / "src" / "layers.txt").write_text(rows)
                self.assert_fails_with(expected)

    def test_the_layers_file_decides_the_order(self):
        # Swapping two floors turns the real includes and links of the upper one into faults.
        layers = self.root / "src" / "layers.txt"
        rows = layers.read_text().split("\n")
        guardfiles, watch = rows.index("guardfiles"), rows.index("watch")
        rows[guardfiles], rows[watch] = "watch", "guardfiles"
        layers.write_text("\n".join(rows))
        self.assert_fails_with("module 'watch' includes ")
        self.assert_fails_with("src/watch/CMakeLists.txt:")
        self.assert_fails_with(" module 'watch' links 'fv_guardfiles' of module 'guardfiles', "
                               "which sits above it")

    def test_a_second_definition_of_a_listed_helper_is_named(self):
        # (name, lines planted in a new file of module main, line of the planted definition).
        cases = [
            ("decode_hex", ["namespace fv {", "bool decode_hex(int x) { return x != 0; }", "}"], 3),
            ("unix_time_now", ["namespace {", "", "std::uint64_t", "unix_time_now() noexcept", "{",
                               "  return 0;", "}", "}"], 5),
            ("write_file_atomic",
             ["static bool write_file_atomic(const char* path,", "    const char* text) {",
              "  return path == text;", "}"], 2),
            ("utf8_lossy", ["auto utf8_lossy(int x) -> int { return x; }"], 2),
            ("first_chars", ["namespace {", "const auto first_chars = [](int x) { return x; };",
                             "}"], 3),
            ("hex_encode", ["std::string hex_encode(std::span<const std::uint8_t> bytes) try {",
                            "  return {};", "} catch (...) {", "  return {};", "}"], 2),
            ("days_from_civil", ["namespace fv::planted {",
                                 "long days_from_civil(long y, unsigned m, unsigned d) {",
                                 "  return y + m + d;", "}", "}"], 3),
        ]
        for helper, lines, line in cases:
            with self.subTest(helper):
                self.fresh_copy()
                self.plant_lines("src/main/planted.cpp", *lines)
                self.assert_fails_with(f"src/main/planted.cpp:{line}: helper '{helper}' is defined "
                                       "in more than one file")

    def test_calls_and_declarations_of_a_helper_pass(self):
        self.plant_lines(
            "src/main/planted.cpp",
            "bool decode_hex(std::string_view hex, std::span<std::uint8_t> out);",
            "void use(std::string_view text, Thing& thing, Thing* other) {",
            "  if (decode_hex(text)) {",
            "  }",
            "  while (auto bytes = decode_hex(text)) {",
            "  }",
            "  thing.decode_hex(text) ;",
            "  other->decode_hex(text);",
            "  thing.first_chars = [](int) { return 0; };",
            "  const auto bytes = decode_hex(text);",
            '  const char* quoted = "decode_hex(x) {";',
            "  // decode_hex(text) {",
            "}")
        code, out = self.run_check()
        self.assertEqual(code, 0, out)

    def test_every_listed_helper_has_its_home_and_the_list_stays_true(self):
        check = load_check()
        faults, _ = check.check(REPO)
        self.assertEqual([f for f in faults if "helper" in f], [])
        check.ONE_HOME.append("no_such_helper")
        faults, _ = check.check(self.root)
        self.assertIn("helper 'no_such_helper' has no definition under core/ or src/",
                      "\n".join(faults))


if __name__ == "__main__":
    unittest.main()
