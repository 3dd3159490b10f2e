#!/usr/bin/env python3
"""Checks that the program's modules form layers, and that the plain helpers each have one home.

Usage: check_layers.py [REPO_ROOT]

The layers are read from src/layers.txt, bottom first. A module may include and link only modules
on its own row or below, and no two modules may include (or link) each other, directly or round a
longer circle.

Every include of every file under core/ and src/ is read the way the compiler reads it: line
splices joined, comments dropped, "#include", "%:include", "#include_next" and "#import" alike,
quoted names looked up beside the including file first and then in the include roots, angle names
in the include roots only, and the result normalised. So "../main/routes.h", <src/main/routes.h>
and "./src/main/routes.h" all count as an include of module main. An include whose name is a macro
cannot be read and is a fault of its own.

Every module's CMake files are read for the program's libraries (add_library, add_executable) and
for the libraries each module names: a library of a module above is a fault, as is a link line
naming an fv_ library no module builds.

Every helper in ONE_HOME must be defined in exactly one file under core/ and src/.

Prints one line per fault, naming the file and line, and exits with 1 when there is any.
"""

import bisect
import os
import pathlib
import re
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
    "days_from_civil",
    "parse_u64",
    "parse_i64",
    "os_error_text",
    "data_dir",
    "home_folder",
    "home_folder_or_user_profile",
    "keep_damaged_file_aside",
    "write_all",
    "send_all",
    "sha256",
    "write_file_atomic",
    "read_regular_file",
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
    "name_differs",
    "ascii_lower",
    "equal_ignoring_ascii_case",
]

LAYERS_FILE = "src/layers.txt"
# Files under core/ and src/ that are not C or C++ sources; every other file is read for includes.
NOT_SOURCE_SUFFIXES = {".txt", ".md", ".cmake"}
MODULE_NAME = re.compile(r"[a-z][a-z0-9_]*$")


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
    """The module a repository path belongs to: "core" or the folder under src/."""
    parts = pathlib.PurePosixPath(relative).parts
    if not parts:
        return None
    if parts[0] == "core":
        return "core"
    if parts[0] == "src" and len(parts) > 2:
        return parts[1]
    return None


def source_files(root, top):
    base = root / top
    if not base.is_dir():
        return []
    return [p for p in sorted(base.rglob("*"))
            if p.is_file() and p.suffix not in NOT_SOURCE_SUFFIXES and p.name != "CMakeLists.txt"]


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


class Lines:
    """The physical line of an offset in spliced text."""

    def __init__(self, starts):
        self.starts = starts

    def __getitem__(self, offset):
        return bisect.bisect_right(self.starts, offset)


def lex(text):
    """(code, lines): the spliced text with comments and the contents of string and character
    literals blanked (header names kept), as long as the spliced text, so lines[i] is the physical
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
    return "".join(out), Lines(starts)


def includes_of(code, lines):
    """(line, name, quoted) for each include directive; name is None when it is not a file name."""
    found = []
    start = 0
    for logical in code.split("\n"):
        match = DIRECTIVE.match(logical)
        if match:
            line = lines[start + match.start(1)]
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
    for path, (code, lines) in texts.items():
        relative = path.relative_to(root).as_posix()
        source = module_of(relative)
        if source is None:
            faults.append(f"{relative}:1: source file outside every module")
            continue
        if source not in layer_of:
            faults.append(f"{relative}:1: module '{source}' has no layer in {LAYERS_FILE}")
            continue
        for number, name, quoted in includes_of(code, lines):
            where = f"{relative}:{number}"
            if name is None:
                faults.append(f"{where}: an include the check cannot read; name the file itself")
                continue
            reached = resolver.resolve(str(path), name, quoted)
            target = module_of(reached) if reached else None
            if target is None or target == source:
                continue
            if target not in layer_of:
                faults.append(f"{where}: includes '{name}' ({reached}) of unknown module "
                              f"'{target}'")
                continue
            if layer_of[target] > layer_of[source]:
                faults.append(f"{where}: module '{source}' includes '{name}' ({reached}) of "
                              f"module '{target}', which sits above it")
            edges.setdefault((source, target), where)
    return edges, faults


def cmake_without_comments(text):
    """CMake text with its comments (line and bracket) blanked, newlines kept."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if c == '"':
            end = i + 1
            while end < n and text[end] != '"':
                end += 2 if text[end] == "\\" else 1
            out.append(text[i:end + 1])
            i = end + 1
        elif c == "#":
            bracket = re.match(r"#\[(=*)\[", text[i:])
            if bracket:
                close = text.find("]" + bracket.group(1) + "]", i)
                end = n if close < 0 else close + len(bracket.group(1)) + 2
            else:
                newline = text.find("\n", i)
                end = n if newline < 0 else newline
            out.append(re.sub(r"[^\n]", " ", text[i:end]))
            i = end
        else:
            out.append(c)
            i += 1
    return "".join(out)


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


TARGET = re.compile(r"\b(?:add_library|add_executable)\s*\(\s*([A-Za-z0-9_.+-]+)")
LINK_COMMANDS = ["target_link_libraries", "link_libraries"]
FV_NAME = re.compile(r"(?<![A-Za-z0-9_${}])fv_[A-Za-z0-9_]+\b")


def cmake_files(root, layer_of):
    """module -> [(repository path, text without comments)] for every module's CMake files."""
    folders = {"core": root / "core"} if "core" in layer_of else {}
    src = root / "src"
    if src.is_dir():
        for folder in sorted(src.iterdir()):
            if folder.is_dir() and folder.name in layer_of:
                folders[folder.name] = folder
    files = {}
    for module, folder in folders.items():
        for path in sorted(folder.rglob("*")):
            if path.is_file() and (path.name == "CMakeLists.txt" or path.suffix == ".cmake"):
                text = path.read_text(encoding="utf-8", errors="replace")
                files.setdefault(module, []).append(
                    (path.relative_to(root).as_posix(), cmake_without_comments(text)))
    return files


def line_at(text, pos):
    return text.count("\n", 0, pos) + 1


def collect_links(root, layer_of, files):
    """(from module, to module) -> the first (file, line) that names the library, and faults."""
    owner = {}
    for module, entries in files.items():
        for _, text in entries:
            for match in TARGET.finditer(text):
                owner.setdefault(match.group(1), module)
    edges, faults = {}, []
    for module, entries in files.items():
        for relative, text in entries:
            for match in FV_NAME.finditer(text):
                target = owner.get(match.group(0))
                if target is None or target == module:
                    continue
                where = f"{relative}:{line_at(text, match.start())}"
                if layer_of[target] > layer_of[module]:
                    faults.append(f"{where}: module '{module}' links '{match.group(0)}' of "
                                  f"module '{target}', which sits above it")
                edges.setdefault((module, target), where)
            for _, arguments in cmake_commands(text, LINK_COMMANDS):
                for argument, offset in arguments:
                    for match in FV_NAME.finditer(argument):
                        if match.group(0) not in owner:
                            faults.append(f"{relative}:{line_at(text, offset)}: links "
                                          f"'{match.group(0)}', which no module builds")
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
            found.append(lines[match.start()])
            continue
        depth, end = 0, match.end() - 1
        while end < len(bare):
            depth += {"(": 1, ")": -1}.get(bare[end], 0)
            end += 1
            if depth == 0:
                break
        if DEFINITION_TAIL.match(bare, end):
            found.append(lines[match.start()])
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
    graph = {}
    for source, target in edges:
        graph.setdefault(source, set()).add(target)
    circles = []
    seen = set()

    def walk(start, node, path):
        for nxt in sorted(graph.get(node, ())):
            if nxt == start:
                key = frozenset(path)
                if key not in seen:
                    seen.add(key)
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
    src = root / "src"
    if src.is_dir():
        for folder in sorted(src.iterdir()):
            if folder.is_dir() and folder.name not in layer_of:
                files = sorted(p for p in folder.rglob("*") if p.is_file()) or [folder]
                faults += [f"{p.relative_to(root).as_posix()}:1: module '{folder.name}' has no "
                           f"layer in {LAYERS_FILE}" for p in files]
    texts = {}
    for top in ("core", "src"):
        for path in source_files(root, top):
            module = module_of(path.relative_to(root).as_posix())
            if module is not None and module not in layer_of:
                continue
            texts[path] = lex(path.read_text(encoding="utf-8", errors="replace"))
    cmake = cmake_files(root, layer_of)
    build_files = []
    for path in [root / "CMakeLists.txt"] + sorted((root / "cmake").glob("*.cmake")):
        if path.is_file():
            text = path.read_text(encoding="utf-8", errors="replace")
            build_files.append((path.relative_to(root).as_posix(), cmake_without_comments(text)))
    roots, root_faults = include_roots(root, build_files + [f for e in cmake.values() for f in e])
    faults += root_faults
    edges, include_faults = collect_edges(root, layer_of, Resolver(str(root), roots), texts)
    faults += include_faults + circle_faults(edges, "includes")
    links, link_faults = collect_links(root, layer_of, cmake)
    faults += link_faults + circle_faults(links, "links")
    faults += check_one_home(root, texts)
    return faults, rows


def main(argv):
    root = pathlib.Path(argv[1] if len(argv) > 1 else pathlib.Path(__file__).parent.parent)
    faults, rows = check(pathlib.Path(os.path.realpath(root)))
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} layer fault(s)", file=sys.stderr)
        return 1
    print("modules form layers: " + " -> ".join(", ".join(row) for row in rows))
    print(f"helpers with one home: {len(ONE_HOME)}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
