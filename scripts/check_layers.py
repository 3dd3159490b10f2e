#!/usr/bin/env python3
"""Checks that the program's modules form layers, and that the plain helpers each have one home.

Usage: check_layers.py [REPO_ROOT [MODULE=LIBRARY ...]]

The layers are read from src/layers.txt, bottom first. A module (its sources are the files under
core/src or src/<module>) may include, link and call only modules on its own row or below, and no
two modules may do so to each other, directly or round a longer circle. Without libraries:
- every include is read as the compiler reads it (line splices joined, comments dropped,
  "#include", "%:include", "#include_next" and "#import" alike, quoted names beside the including
  file first, then in the include folders the build names); one whose name is a macro, or that
  reaches a repository file that is no module source, is a fault of its own;
- every link line runs from the module that builds its first argument (aliases followed) to the
  module of each library it names; a module's library linked outside that module's folder, and a
  link line of the program's build that holds a variable, are faults;
- every helper in ONE_HOME must be defined in exactly one source.
With MODULE=LIBRARY pairs (the built static libraries), nm ($NM) reads what each library leaves
undefined and which module defines it: a call into a module above is a fault, whatever declared it.

Prints one line per fault, naming the file and line, and exits with 1 when there is any.
"""

import bisect
import os
import pathlib
import re
import subprocess
import sys

# Helpers that have one home: every definition of each name (overloads included) sits in one
# file under core/ or src/. A helper with a second home, or with none, is a fault. Add a name once
# its copies are gone.
ONE_HOME = [
    "format_hex_byte",
    "append_hex_byte",
    "hex_digit_value",
    "decode_hex",
    "hex_encode",
    "hex_encode_32",
    "unix_time_now",
    "whole_seconds_between",
    "days_from_civil",
    "parse_u64",
    "parse_i64",
    "os_error_text",
    "data_dir",
    "home_folder",
    "home_folder_or_user_profile",
    "damaged_file_name",
    "keep_damaged_copy",
    "move_damaged_file_aside",
    "write_all",
    "send_all",
    "wait_ready",
    "poll_millis_until",
    "sha256",
    "write_file_atomic",
    "read_regular_file",
    "read_regular_file_tail",
    "full_flush",
    "flush_folder",
    "fill_os_random",
    "decode_utf8_char",
    "is_valid_utf8",
    "utf8_lossy",
    "utf8_char_count",
    "first_chars",
    "trim_white_space",
    "json_str_or_empty",
    "split_on_white_space",
    "is_unicode_white_space",
    "append_utf8",
    "append_utf8_lossy",
    "fold_to_ascii_lower",
    "sanitize_text",
    "last_chars",
    "has_control_character",
    "whole_unix_seconds",
    "fill_random",
    "ascii_lower",
    "equal_ignoring_ascii_case",
]

LAYERS_FILE = "src/layers.txt"
# Files under core/src and src/<module> that are not C or C++ sources; no source may include them.
NOT_SOURCE_SUFFIXES = {".txt", ".md", ".cmake"}
MODULE_NAME = re.compile(r"[a-z][a-z0-9_]*$")
# The folders of the build's CMake files, and the ones that build the program itself.
BUILD_FOLDERS = ("cmake", "core", "src", "tests", "bench")
PROGRAM_BUILD = ("CMakeLists.txt", "cmake", "core", "src")


def read_layers(root):
    """The rows of the layers file and any faults in it."""
    rows, faults, seen = [], [], {}
    path = root / LAYERS_FILE
    try:
        text = path.read_text(encoding="utf-8")
    except OSError as error:
        return [], [f"{LAYERS_FILE}:1: cannot read the layers: {error.strerror}"]
    for number, line in enumerate(text.splitlines(), start=1):
        row = line.split("#", 1)[0].split()
        if not row:
            continue
        for module in row:
            where = f"{LAYERS_FILE}:{number}"
            if not MODULE_NAME.match(module):
                faults.append(f"{where}: '{module}' is not a module name")
            elif module in seen:
                faults.append(f"{where}: module '{module}' is already on line {seen[module]}")
            else:
                seen[module] = number
                if module != "core" and not (root / "src" / module).is_dir():
                    faults.append(f"{where}: module '{module}' has no folder src/{module}")
        rows.append(row)
    if not rows:
        faults.append(f"{LAYERS_FILE}:1: no layers")
    return rows, faults


def module_of(relative):
    """The module whose folder holds a repository path: "core" for core/, else src/<module>."""
    parts = pathlib.PurePosixPath(relative).parts
    if parts[:1] == ("core",):
        return "core"
    return parts[1] if parts[:1] == ("src",) and len(parts) > 2 else None


def source_files(root):
    found = [p for top in ("core", "src") for p in sorted((root / top).rglob("*"))]
    return [p for p in found if p.is_file() and p.suffix not in NOT_SOURCE_SUFFIXES
            and p.name != "CMakeLists.txt"]


# --- Reading C and C++ as the preprocessor does -------------------------------------------------

INCLUDE_WORDS = {"include", "include_next", "import"}
DIRECTIVE = re.compile(r"[ \t]*(#|%:)[ \t]*(include_next|include|import)\b[ \t]*(.*)")


TOKEN = re.compile(r"""
    (?P<newline>\n)
  | (?P<comment>//[^\n]*|/\*.*?(?:\*/|\Z))
  | (?P<space>[ \t\f\v\r]+)
  | (?P<raw>(?:u8|[uUL])?R"(?P<delimiter>[^()\\ \t\n]{0,16})\(.*?(?:\)(?P=delimiter)"|\Z))
  | (?P<word>[A-Za-z_]\w*)
  | (?P<number>\.?[0-9](?:[eEpP][+-]|[\w.'])*)
  | (?P<literal>"(?:\\.|[^"\\\n])*"?|'(?:\\.|[^'\\\n])*'?)
  | (?P<hash>\#|%:)
  | (?P<other>.)
""", re.VERBOSE | re.DOTALL)


def splice(text):
    """The text with every backslash-newline joined, and the offset in it where each physical
    line starts."""
    pieces, starts, offset = [], [], 0
    for line in text.split("\n"):
        starts.append(offset)
        line = line.rstrip("\r")
        bare = line.rstrip(" \t")
        joined = bare.endswith("\\")
        body = bare[:-1] if joined else line + "\n"
        pieces.append(body)
        offset += len(body)
    return "".join(pieces), starts


def lex(text):
    """(code, lines): the spliced text with comments and the contents of string and character
    literals blanked (header names kept), as long as the spliced text, so lines(i) is the physical
    line of code[i]. A blanked comment loses its newlines too: a directive goes on after it."""
    s, starts = splice(text)
    out = []
    state = "start"  # of the current line: start, hash (after '#'), include (after #include), other
    i, n = 0, len(s)
    while i < n:
        if state == "include" and s[i] == "<":
            end = i + 1
            while end < n and s[end] not in ">\n":
                end += 1
            end += 1 if end < n and s[end] == ">" else 0
            out.append(s[i:end])
            state, i = "other", end
            continue
        match = TOKEN.match(s, i)
        kind, piece = match.lastgroup, match.group(0)
        if kind == "newline":
            out.append(piece)
            state = "start"
        elif kind == "comment":
            out.append(" " * len(piece))
        elif kind == "space":
            out.append(piece)
        elif kind == "raw" or (kind == "literal" and state != "include"):
            opening = 1 if kind == "literal" else piece.index('"') + 1
            body = len(piece) - opening
            closed = body > 0 and piece[-1] == piece[opening - 1]
            out.append(piece[:opening] + " " * (body - closed) + piece[-1] * closed)
            state = "other"
        elif kind == "word":
            out.append(piece)
            state = "include" if state == "hash" and piece in INCLUDE_WORDS else "other"
        elif kind == "hash":
            out.append(piece)
            state = "hash" if state == "start" else "other"
        else:
            out.append(piece)
            state = "other"
        i = match.end()
    return "".join(out), lambda offset: bisect.bisect_right(starts, offset)


def includes_of(code, lines):
    """(line, name, quoted) for each include directive; name is None when it is not a file name."""
    found = []
    start = 0
    for logical in code.split("\n"):
        match = DIRECTIVE.match(logical)
        if match:
            line = lines(start + match.start(1))
            rest = match.group(3)
            name, quoted = None, False
            if rest.startswith('"') and rest.find('"', 1) > 0:
                name, quoted = rest[1:rest.find('"', 1)], True
            elif rest.startswith("<") and rest.find(">", 1) > 0:
                name = rest[1:rest.find(">", 1)]
            found.append((line, name, quoted))
        start += len(logical) + 1
    return found


class Resolver:
    """Finds the file an include reaches, as the compiler would on a case-sensitive or a
    case-insensitive file system."""

    def __init__(self, root, roots):
        self.root = root
        self.roots = roots
        self.folded = {}
        for top, _, files in (w for t in ("core", "src") for w in os.walk(os.path.join(root, t))):
            for name in files:
                path = os.path.realpath(os.path.join(top, name))
                self.folded.setdefault(path.lower(), path)

    def relative(self, path):
        """The path relative to the repository root, or None outside it."""
        rel = os.path.relpath(path, self.root)
        if rel == ".." or rel.startswith(".." + os.sep) or os.path.isabs(rel):
            return None
        return pathlib.Path(rel).as_posix()

    def resolve(self, including, name, quoted):
        """The repository path the include reaches, or None when it reaches nothing in it."""
        folders = ([os.path.dirname(including)] if quoted else []) + self.roots
        candidates = [os.path.realpath(os.path.join(folder, name)) for folder in folders]
        for candidate in candidates:
            if os.path.isfile(candidate):
                return self.relative(candidate)
            if candidate.lower() in self.folded:
                return self.relative(self.folded[candidate.lower()])
        # A file that is not there yet still names its module.
        for candidate in candidates:
            relative = self.relative(candidate)
            if relative is not None and module_of(relative) is not None:
                return relative
        return None


# --- The checks ---------------------------------------------------------------------------------


def collect_edges(root, layer_of, resolver, texts):
    """(from module, to module) -> the first (file, line) that includes across, and the faults."""
    edges, faults = {}, []
    sources = {path.relative_to(root).as_posix() for path in texts}
    for path, (code, lines) in texts.items():
        relative = path.relative_to(root).as_posix()
        source = module_of(relative)
        if relative.startswith("core/") and not relative.startswith("core/src/"):
            source = None
        if source not in layer_of:
            faults.append(f"{relative}:1: " + (f"module '{source}' has no layer in {LAYERS_FILE}"
                                               if source else "source file outside every module"))
            continue
        for number, name, quoted in includes_of(code, lines):
            where = f"{relative}:{number}"
            if name is None:
                faults.append(f"{where}: an include the check cannot read; name the file itself")
                continue
            reached = resolver.resolve(str(path), name, quoted)
            if reached is None:
                continue
            target = module_of(reached)
            if reached not in sources and (root / reached).exists():
                faults.append(f"{where}: includes '{name}' ({reached}), which is no source of a "
                              "module: a file the check does not read")
            elif target not in layer_of:
                faults.append(f"{where}: includes '{name}' ({reached}) of unknown module "
                              f"'{target}'")
            elif target != source:
                if layer_of[target] > layer_of[source]:
                    faults.append(f"{where}: module '{source}' includes '{name}' ({reached}) of "
                                  f"module '{target}', which sits above it")
                edges.setdefault((source, target), where)
    return edges, faults


CMAKE_SKIPPED = re.compile(r'"(?:\\.|[^"\\])*"?|(#\[(=*)\[(?:.*?\]\2\]|.*)|#[^\n]*)', re.DOTALL)


def cmake_without_comments(text):
    """CMake text with its comments (line and bracket) blanked, newlines kept."""
    return CMAKE_SKIPPED.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)) if m.group(0)[0] == "#"
                             else m.group(0), text)


def cmake_commands(text, names):
    """(command, [(argument, offset)]) for each call of the named commands in comment-free text."""
    pattern = re.compile(r"\b(" + "|".join(names) + r")\s*\(", re.IGNORECASE)
    for match in pattern.finditer(text):
        depth, end = 1, match.end()
        while end < len(text) and depth:
            depth += {"(": 1, ")": -1}.get(text[end], 0)
            end += 1
        arguments = [(m.group(0).strip('"'), m.start())
                     for m in re.compile(r'"[^"]*"|[^\s()"]+').finditer(text, match.end(), end - 1)]
        yield match.group(1).lower(), arguments


INCLUDE_COMMANDS = ["target_include_directories", "include_directories"]
INCLUDE_KEYWORDS = {"SYSTEM", "BEFORE", "AFTER", "PUBLIC", "PRIVATE", "INTERFACE"}
INCLUDE_FLAG = re.compile(r"(?<![\w-])-(?:I|iquote|isystem|idirafter)")
ROOT_VARIABLES = ("${FV_ROOT}", "${CMAKE_SOURCE_DIR}", "${PROJECT_SOURCE_DIR}")
FOLDER_VARIABLES = ("${CMAKE_CURRENT_SOURCE_DIR}", "${CMAKE_CURRENT_LIST_DIR}")
BUILD_VARIABLES = ("${CMAKE_BINARY_DIR}", "${CMAKE_CURRENT_BINARY_DIR}", "${PROJECT_BINARY_DIR}")


def include_folder(argument, root, folder):
    """The folder an include-directory argument names; "" for the build folder, None when the
    argument cannot be followed."""
    if argument.startswith(BUILD_VARIABLES):
        return ""
    for variable in ROOT_VARIABLES:
        argument = argument.replace(variable, root)
    for variable in FOLDER_VARIABLES:
        argument = argument.replace(variable, folder)
    if "$" in argument:
        return None
    return os.path.realpath(os.path.join(folder, argument))


def include_roots(root, files):
    """The folders the build tells the compiler to search, repository root first, and faults for
    any the check cannot follow. `files` holds (repository path, comment-free text)."""
    roots, faults = [str(root)], []
    for relative, text in files:
        folder = os.path.dirname(os.path.join(root, relative))
        for command, arguments in cmake_commands(text, INCLUDE_COMMANDS):
            if command == "target_include_directories":
                arguments = arguments[1:]
            for argument, offset in arguments:
                if argument in INCLUDE_KEYWORDS:
                    continue
                found = include_folder(argument, str(root), folder)
                if found is None:
                    faults.append(f"{relative}:{line_at(text, offset)}: an include folder the "
                                  f"check cannot follow: '{argument}'")
                elif found and found not in roots:
                    roots.append(found)
        for match in INCLUDE_FLAG.finditer(text):
            faults.append(f"{relative}:{line_at(text, match.start())}: an include folder given "
                          "as a compiler flag; name it in target_include_directories")
    return roots, faults


def cmake_files(root):
    """(repository path, text without comments) of every CMake file of the build."""
    paths = [root / "CMakeLists.txt"]
    for top in BUILD_FOLDERS:
        for folder, subfolders, files in os.walk(root / top):
            subfolders[:] = sorted(f for f in subfolders if f != "node_modules")
            paths += [pathlib.Path(folder, f) for f in sorted(files)
                      if f == "CMakeLists.txt" or f.endswith(".cmake")]
    return [(p.relative_to(root).as_posix(),
             cmake_without_comments(p.read_text(encoding="utf-8", errors="replace")))
            for p in paths if p.is_file()]


def line_at(text, pos):
    return text.count("\n", 0, pos) + 1


def collect_links(layer_of, files):
    """(from module, to module) -> the first (file, line) that links across, and the faults. A
    link runs from the module that builds the linked target to the module of each library."""
    owner, alias, built = {}, {}, set()
    for relative, text in files:
        for _, arguments in cmake_commands(text, ["add_library", "add_executable"]):
            names = [name for name, _ in arguments]
            if names[1:2] == ["ALIAS"] and len(names) > 2:
                alias[names[0]] = names[2]
            elif names and module_of(relative) in layer_of:
                owner.setdefault(names[0], module_of(relative))
            built.update(names[:1])
    edges, faults = {}, []
    for relative, text in files:
        home = module_of(relative) if module_of(relative) in layer_of else None
        for command, arguments in cmake_commands(text, ["target_link_libraries", "link_libraries"]):
            hidden = [(a, o) for a, o in arguments if "$" in a]
            if hidden and relative.split("/")[0] in PROGRAM_BUILD:
                faults.append(f"{relative}:{line_at(text, hidden[0][1])}: a link line the check "
                              f"cannot follow: '{hidden[0][0]}'; name the libraries themselves")
                continue
            # link_libraries links every later target of its folder.
            every = command == "link_libraries"
            target = alias.get(arguments[0][0], arguments[0][0]) if arguments else ""
            source = home if every else owner.get(target)
            if not every and source is not None and source != home:
                faults.append(f"{relative}:{line_at(text, arguments[0][1])}: links '{target}' of "
                              f"module '{source}' outside that module's folder")
            for name, offset in arguments[not every:]:
                library, where = alias.get(name, name), f"{relative}:{line_at(text, offset)}"
                linked = owner.get(library)
                if library.startswith("fv_") and library not in built:
                    faults.append(f"{where}: links '{name}', which no module builds")
                if linked is None or linked == source or source is None and not every:
                    continue
                if source is None:
                    faults.append(f"{where}: links '{name}' into every target of the folder")
                    continue
                if layer_of[linked] > layer_of[source]:
                    faults.append(f"{where}: module '{source}' links '{name}' of module "
                                  f"'{linked}', which sits above it")
                edges.setdefault((source, linked), where)
    return edges, faults


DEFINITION_TAIL = re.compile(r"\s*(?:(?:const|noexcept|override|final|&&|&)\s*(?:\([^()]*\)\s*)?)*"
                             r"(?:->[^;{]*)?(?:try\s*)?\{")


def definitions_of(name, bare, lines):
    """Lines where `name` is defined: a function whose parameter list a body follows, or a
    variable a lambda initialises."""
    found = []
    word = r"\b" + re.escape(name) + r"\s*"
    for match in re.finditer(word + r"(?:<[^;{}()]*>\s*)?(\(|=\s*\[)", bare):
        before = bare[max(0, match.start() - 16):match.start()].rstrip()
        if before.endswith(".") or before.endswith("->"):
            continue
        if match.group(1) != "(":
            found.append(lines(match.start()))
            continue
        depth, end = 0, match.end() - 1
        while end < len(bare):
            depth += {"(": 1, ")": -1}.get(bare[end], 0)
            end += 1
            if depth == 0:
                break
        if DEFINITION_TAIL.match(bare, end):
            found.append(lines(match.start()))
    return found


def check_one_home(root, texts):
    faults = []
    for name in ONE_HOME:
        sites = []
        for path, (bare, lines) in texts.items():
            if name in bare:
                relative = path.relative_to(root).as_posix()
                sites += [(relative, line) for line in definitions_of(name, bare, lines)]
        homes = sorted({relative for relative, _ in sites})
        if not sites:
            faults.append(f"scripts/check_layers.py:1: helper '{name}' has no definition under "
                          "core/ or src/")
        elif len(homes) > 1:
            everywhere = ", ".join(f"{r}:{l}" for r, l in sites)
            for relative, line in sites:
                faults.append(f"{relative}:{line}: helper '{name}' is defined in more than one "
                              f"file ({everywhere}); it has one home")
    return faults


def find_circles(edges):
    """Every circle among modules, each once, as a list of modules."""
    graph, circles, seen = {}, [], set()
    for source, target in edges:
        graph.setdefault(source, set()).add(target)

    def walk(start, node, path):
        for nxt in sorted(graph.get(node, ())):
            if nxt == start and frozenset(path) not in seen:
                seen.add(frozenset(path))
                circles.append(list(path))
            elif nxt not in path and nxt > start:
                walk(start, nxt, path + [nxt])

    for start in sorted(graph):
        walk(start, start, [start])
    return circles


def circle_faults(edges, verb):
    faults = []
    for circle in find_circles(edges):
        steps = []
        for i, source in enumerate(circle):
            target = circle[(i + 1) % len(circle)]
            steps.append(f"{edges[(source, target)]}: '{source}' {verb} '{target}'")
        faults.append(f"modules {verb[:-1]} each other: " + "; ".join(steps))
    return faults


def check(root):
    rows, faults = read_layers(root)
    layer_of = {module: depth for depth, row in enumerate(rows) for module in row}
    texts = {path: lex(path.read_text(encoding="utf-8", errors="replace"))
             for path in source_files(root)}
    cmake = cmake_files(root)
    roots, root_faults = include_roots(
        root, [f for f in cmake if f[0].split("/")[0] in PROGRAM_BUILD])
    faults += root_faults
    edges, include_faults = collect_edges(root, layer_of, Resolver(str(root), roots), texts)
    faults += include_faults + circle_faults(edges, "includes")
    links, link_faults = collect_links(layer_of, cmake)
    faults += link_faults + circle_faults(links, "links")
    faults += check_one_home(root, texts)
    return faults, rows


def check_symbols(root, libraries):
    """What the built libraries call: (module, library path) pairs, read with nm. A symbol one
    library leaves undefined belongs to the lowest module that defines it."""
    rows, faults = read_layers(root)
    layer_of = {module: depth for depth, row in enumerate(rows) for module in row}
    given = {module for module, _ in libraries}
    faults += [f"{LAYERS_FILE}:1: no library of module '{m}' to read" for m in layer_of
               if m not in given]
    homes, wanted = {}, []
    for module, path in libraries:
        listed = [subprocess.run([os.environ.get("NM", "nm"), "-P", "-A", *demangled, path],
                                 capture_output=True, text=True) for demangled in ([], ["-C"])]
        if module not in layer_of or listed[0].returncode != 0:
            faults.append(f"{path}:1: cannot read the symbols of module '{module}': "
                          + (listed[0].stderr.strip() or f"no layer in {LAYERS_FILE}"))
            continue
        for line, shown in zip(*(run.stdout.splitlines() for run in listed)):
            where, _, fields = line.partition(": ")
            name, kind = (fields.split() + ["", ""])[:2]
            if kind in ("U", "w", "v"):  # an undefined line ends in its kind: " U"
                wanted.append((module, where, name, shown.partition(": ")[2].rstrip()[:-2]))
            elif kind.isupper() or kind == "u":
                homes.setdefault(name, set()).add(module)
    edges = {}
    for module, where, name, shown in wanted:
        found = homes.get(name, {module})
        target = min(found, key=lambda m: (layer_of[m], m))
        if module not in found:
            if layer_of[target] > layer_of[module]:
                faults.append(f"{where}: module '{module}' calls '{shown}' of module '{target}', "
                              "which sits above it")
            edges.setdefault((module, target), where)
    return faults + circle_faults(edges, "calls"), rows


def main(argv):
    root = pathlib.Path(os.path.realpath(argv[1] if len(argv) > 1 else
                                         pathlib.Path(__file__).parent.parent))
    libraries = [argument.partition("=")[::2] for argument in argv[2:]]
    faults, rows = check_symbols(root, libraries) if libraries else check(root)
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} layer fault(s)", file=sys.stderr)
        return 1
    print(f"modules form layers{' in what they call' if libraries else ''}: "
          + " -> ".join(", ".join(row) for row in rows))
    if not libraries:
        print(f"helpers with one home: {len(ONE_HOME)}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
