#!/usr/bin/env python3
"""The layer check passes on the tree and names the file and line of every planted fault."""

import importlib.util
import os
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


def at_lines(expected, first):
    """The expected text with {line} as the first planted line and {next} as the one after."""
    return expected.replace("{line}", str(first)).replace("{next}", str(first + 1))


class LayerCheck(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = pathlib.Path(self.tmp.name)
        for top in ("core", "src", "cmake"):
            shutil.copytree(REPO / top, self.root / top, symlinks=True)
        shutil.copy(REPO / "CMakeLists.txt", self.root / "CMakeLists.txt")

    def tearDown(self):
        self.tmp.cleanup()

    def fresh_copy(self):
        self.tearDown()
        self.setUp()

    def run_check(self, *libraries):
        result = subprocess.run([sys.executable, str(CHECK), str(self.root), *libraries],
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

    def assert_fails_with(self, expected, *libraries):
        code, out = self.run_check(*libraries)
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
            ("a source in core/ outside core/src", [("core/planted.h", "src/main/routes.h")],
             "core/planted.h:1: source file outside every module"),
            ("a source in src/ outside every module folder", [("src/planted.h", "src/base/text.h")],
             "src/planted.h:1: source file outside every module"),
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

    def test_an_include_of_a_file_the_check_does_not_read_is_a_fault(self):
        # (name, files planted with their lines, the fault). Each planted file that is no
        # module source would carry the include past the check.
        cases = [
            ("a header under tests/",
             [("tests/support/planted.h", '#include "src/main/routes.h"'),
              ("src/guard/planted.h", '#include "tests/support/planted.h"')],
             "src/guard/planted.h:2: includes 'tests/support/planted.h' (tests/support/planted.h), "
             "which is no source of a module"),
            ("a text file beside the including one",
             [("src/base/planted.txt", '#include "src/main/routes.h"'),
              ("src/base/planted.h", '#include "planted.txt"')],
             "src/base/planted.h:2: includes 'planted.txt' (src/base/planted.txt), which is no "
             "source of a module"),
            ("a module's CMake file",
             [("src/guard/planted.h", '#include "src/main/CMakeLists.txt"')],
             "src/guard/planted.h:2: includes 'src/main/CMakeLists.txt' (src/main/CMakeLists.txt), "
             "which is no source of a module"),
            ("core's CMake file",
             [("core/src/planted.h", '#include "core/CMakeLists.txt"')],
             "core/src/planted.h:2: includes 'core/CMakeLists.txt' (core/CMakeLists.txt), which is "
             "no source of a module"),
            ("the layers file", [("src/guard/planted.h", '#include "../layers.txt"')],
             "src/guard/planted.h:2: includes '../layers.txt' (src/layers.txt), which is no "
             "source of a module"),
        ]
        for name, plants, expected in cases:
            with self.subTest(name):
                self.fresh_copy()
                for relative, line in plants:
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
             "src/guard/CMakeLists.txt:{next}: a link line the check cannot follow: "
             "'${more_libraries}'"),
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
                self.assert_fails_with(at_lines(expected, first))

    def test_every_walk_around_of_a_link_line_is_caught(self):
        # (name, [(file, lines appended)], expected faults with {line} for the first line
        # appended to the last file and {next} for the one after).
        cases = [
            ("another module's target linked from a module below",
             [("src/base/CMakeLists.txt", ["target_link_libraries(fv_core PUBLIC fv_base)"])],
             ["src/base/CMakeLists.txt:{line}: links 'fv_core' of module 'core' outside that "
              "module's folder",
              "src/base/CMakeLists.txt:{line}: module 'core' links 'fv_base' of module 'base', "
              "which sits above it",
              "modules link each other: src/base/CMakeLists.txt:"]),
            ("a name made of a variable",
             [("src/guard/CMakeLists.txt",
               ["set(m console)", "target_link_libraries(fv_guard PUBLIC fv_${m})"])],
             ["src/guard/CMakeLists.txt:{next}: a link line the check cannot follow: "
              "'fv_${m}'"]),
            ("a variable set in the top CMakeLists.txt",
             [("CMakeLists.txt", ["set(FV_GUARD_EXTRA fv_console)"]),
              ("src/guard/CMakeLists.txt",
               ["target_link_libraries(fv_guard PUBLIC", "  ${FV_GUARD_EXTRA})"])],
             ["src/guard/CMakeLists.txt:{next}: a link line the check cannot follow: "
              "'${FV_GUARD_EXTRA}'"]),
            ("a generator expression",
             [("src/guard/CMakeLists.txt",
               ["target_link_libraries(fv_guard PUBLIC $<TARGET_NAME:fv_console>)"])],
             ["src/guard/CMakeLists.txt:{line}: a link line the check cannot follow: "
              "'$<TARGET_NAME:fv_console>'"]),
            ("a link line in the top CMakeLists.txt",
             [("CMakeLists.txt", ["target_link_libraries(fv_guard PUBLIC fv_console)"])],
             ["CMakeLists.txt:{line}: links 'fv_guard' of module 'guard' outside that module's "
              "folder",
              "CMakeLists.txt:{line}: module 'guard' links 'fv_console' of module 'main', which "
              "sits above it"]),
            ("a link line in a test's CMake file",
             [("tests/support/CMakeLists.txt", ["target_link_libraries(fv_core PUBLIC fv_base)"])],
             ["tests/support/CMakeLists.txt:{line}: links 'fv_core' of module 'core' outside "
              "that module's folder",
              "tests/support/CMakeLists.txt:{line}: module 'core' links 'fv_base' of module "
              "'base', which sits above it"]),
            ("an alias made by the module above",
             [("src/main/CMakeLists.txt", ["add_library(ferrovantis::console ALIAS fv_console)"]),
              ("src/guard/CMakeLists.txt",
               ["target_link_libraries(fv_guard PUBLIC ferrovantis::console)"])],
             ["src/guard/CMakeLists.txt:{line}: module 'guard' links 'ferrovantis::console' of "
              "module 'main', which sits above it"]),
            ("an alias made by the module itself",
             [("src/guard/CMakeLists.txt",
               ["add_library(guard_extra ALIAS fv_watch)",
                "target_link_libraries(fv_guard PRIVATE guard_extra)"])],
             ["src/guard/CMakeLists.txt:{next}: module 'guard' links 'guard_extra' of module "
              "'watch', which sits above it"]),
            ("an alias as the linked target",
             [("src/base/CMakeLists.txt",
               ["add_library(core_alias ALIAS fv_core)",
                "target_link_libraries(core_alias INTERFACE fv_base)"])],
             ["src/base/CMakeLists.txt:{next}: links 'fv_core' of module 'core' outside that "
              "module's folder"]),
            ("link_libraries in a module's folder",
             [("src/guard/CMakeLists.txt", ["link_libraries(fv_console)"])],
             ["src/guard/CMakeLists.txt:{line}: module 'guard' links 'fv_console' of module "
              "'main', which sits above it"]),
            ("link_libraries in the top CMakeLists.txt",
             [("CMakeLists.txt", ["link_libraries(fv_console)"])],
             ["CMakeLists.txt:{line}: links 'fv_console' into every target of the folder"]),
        ]
        for name, plants, expected in cases:
            with self.subTest(name):
                self.fresh_copy()
                for relative, lines in plants:
                    path = self.root / relative
                    path.parent.mkdir(parents=True, exist_ok=True)
                    path.touch()
                    first = self.append_lines(relative, *lines)
                for fault in expected:
                    self.assert_fails_with(at_lines(fault, first))

    def test_links_that_keep_the_layers_pass(self):
        cases = [
            ("in comments", "src/guard/CMakeLists.txt",
             ["# target_link_libraries(fv_guard fv_console)", "#[[",
              "target_link_libraries(fv_guard PUBLIC fv_console)", "]]"]),
            ("a sibling, one way", "src/apivault/CMakeLists.txt",
             ["target_link_libraries(fv_apivault PUBLIC fv_rotate)"]),
            ("a module below", "src/guard/CMakeLists.txt",
             ["target_link_libraries(fv_guard PUBLIC fv_base fv_platform)"]),
            ("an alias of a module below", "src/guard/CMakeLists.txt",
             ["add_library(ferrovantis::base ALIAS fv_base)",
              "target_link_libraries(fv_guard PUBLIC ferrovantis::base)"]),
            ("a test program linking any module", "CMakeLists.txt",
             ["add_executable(planted_tests planted.cpp)",
              "target_link_libraries(planted_tests PRIVATE fv_console fv_core)"]),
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



class SymbolCheck(unittest.TestCase):
    """The check over built libraries: each planted module is a static library compiled here."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = pathlib.Path(self.tmp.name)
        (self.root / "src").mkdir()
        shutil.copy(REPO / "src" / "layers.txt", self.root / "src" / "layers.txt")
        rows = (self.root / "src" / "layers.txt").read_text().split("\n")
        self.modules = [m for row in rows for m in row.split("#")[0].split()]
        for module in self.modules:
            (self.root / "src" / module).mkdir()

    def tearDown(self):
        self.tmp.cleanup()

    def library(self, module, source, name=None):
        """module=path of a static library built from the C++ source."""
        name = name or module
        cpp, obj, lib = (self.root / f"{name}{suffix}" for suffix in (".cpp", ".o", ".a"))
        cpp.write_text(source)
        for command in ([os.environ.get("CXX", "c++"), "-c", str(cpp), "-o", str(obj)],
                        [os.environ.get("AR", "ar"), "rcs", str(lib), str(obj)]):
            subprocess.run(command, check=True, capture_output=True)
        return f"{module}={lib}"

    def run_check(self, *libraries):
        """Gives every module without a planted library an empty one."""
        planted = {library.split("=")[0] for library in libraries}
        empty = [self.library(m, "", f"empty_{m}") for m in self.modules if m not in planted]
        result = subprocess.run([sys.executable, str(CHECK), str(self.root), *libraries, *empty],
                                capture_output=True, text=True)
        return result.returncode, result.stdout

    def test_calls_into_a_module_above_are_caught_whatever_declared_them(self):
        console = "namespace fv { int console_port() { return 8064; } }\n"
        cases = [
            ("a declaration written by hand",
             [("main", console),
              ("guard", "namespace fv { int console_port(); }\n"
                        "int guard_port() { return fv::console_port(); }\n")],
             "guard.a[guard.o]: module 'guard' calls 'fv::console_port()' of module 'main', "
             "which sits above it"),
            ("a C name",
             [("main", 'extern "C" int fv_console_port() { return 8064; }\n'),
              ("core", 'extern "C" int fv_console_port();\n'
                       "int core_port() { return fv_console_port(); }\n")],
             "core.a[core.o]: module 'core' calls 'fv_console_port' of module 'main', which sits "
             "above it"),
            ("data of a module above",
             [("watch", "namespace fv { extern const int kWatchLimit = 7; }\n"),
              ("base", "namespace fv { extern const int kWatchLimit; }\n"
                       "int base_limit() { return fv::kWatchLimit; }\n")],
             "base.a[base.o]: module 'base' calls 'fv::kWatchLimit' of module 'watch', which sits "
             "above it"),
            ("siblings calling each other",
             [("apivault", "int expiry_part(); int vault_part() { return expiry_part(); }\n"),
              ("apiexpiry", "int vault_part(); int expiry_part() { return vault_part(); }\n")],
             "modules call each other: "),
        ]
        for name, plants, expected in cases:
            with self.subTest(name):
                code, out = self.run_check(*(self.library(m, s) for m, s in plants))
                self.assertEqual(code, 1, out)
                self.assertIn(expected, out)

    def test_calls_that_keep_the_layers_pass(self):
        cases = [
            ("into a module below",
             [("base", "namespace fv { int base_value() { return 1; } }\n"),
              ("guard", "namespace fv { int base_value(); }\n"
                        "int guard_value() { return fv::base_value(); }\n")]),
            ("a sibling, one way",
             [("apivault", "int vault_part() { return 1; }\n"),
              ("apiexpiry", "int vault_part(); int expiry_part() { return vault_part(); }\n")]),
            ("an inline function a module above also holds",
             [("main", "inline int shared() { return 3; } int main_value() { return shared(); }\n"),
              ("base", "inline int shared() { return 3; } int base_value() { return shared(); }\n")]),
            ("the outside world", [("core", "#include <cstring>\n"
                                            "int core_length(const char* s) { return strlen(s); }\n")]),
        ]
        for name, plants in cases:
            with self.subTest(name):
                code, out = self.run_check(*(self.library(m, s) for m, s in plants))
                self.assertEqual(code, 0, out)
                self.assertIn("modules form layers in what they call", out)

    def test_a_library_that_cannot_be_read_is_a_fault(self):
        cases = [
            ("missing", ["guard=" + str(self.root / "missing.a")],
             "missing.a:1: cannot read the symbols of module 'guard'"),
            ("not a library", ["guard=" + str(self.root / "src" / "layers.txt")],
             "layers.txt:1: cannot read the symbols of module 'guard'"),
            ("a module without a layer", [self.library("nowhere", "int x() { return 1; }\n")],
             "cannot read the symbols of module 'nowhere': no layer in src/layers.txt"),
        ]
        for name, libraries, expected in cases:
            with self.subTest(name):
                code, out = self.run_check(*libraries)
                self.assertEqual(code, 1, out)
                self.assertIn(expected, out)
        # Every module's library is read: one left out is a fault, not a pass.
        result = subprocess.run([sys.executable, str(CHECK), str(self.root),
                                 self.library("core", "int y() { return 2; }\n")],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertIn("src/layers.txt:1: no library of module 'main' to read", result.stdout)


if __name__ == "__main__":
    unittest.main()
