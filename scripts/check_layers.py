#!/usr/bin/env python3
"""Checks that the program's modules form layers: each module includes only modules below it
(or beside it on the same layer), and no two modules include each other, directly or round a
longer circle.

Usage: check_layers.py [REPO_ROOT]

Reads every '#include "core/..."' and '#include "src/..."' line of the sources under core/ and
src/. Prints one line per fault, naming the file and line, and exits with 1 when there is any.
"""

import pathlib
import re
import sys

# Bottom layer first. A new module gets its row here before its first include is accepted.
LAYERS = [
    ["core"],
    ["base"],
    ["antelope", "platform"],
    ["yubikey"],
    ["guard"],
    ["guardfiles"],
    ["watch"],
    ["rotate", "apivault", "apiexpiry"],
    ["main"],
]
LAYER_OF = {module: depth for depth, row in enumerate(LAYERS) for module in row}

SOURCE_SUFFIXES = {".h", ".hpp", ".c", ".cc", ".cpp"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"((?:core|src)/[^"]+)"')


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


def collect_edges(root):
    """(from module, to module) -> the first (file, line) that includes across."""
    edges = {}
    faults = []
    for top in ("core", "src"):
        base = root / top
        if not base.is_dir():
            continue
        for path in sorted(base.rglob("*")):
            if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
                continue
            relative = path.relative_to(root).as_posix()
            source = module_of(relative)
            if source is None:
                continue
            if source not in LAYER_OF:
                faults.append(f"{relative}:1: module '{source}' has no layer in {__file__}")
                continue
            text = path.read_text(encoding="utf-8", errors="replace")
            for number, line in enumerate(text.splitlines(), start=1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                target = module_of(match.group(1))
                if target is None or target == source:
                    continue
                where = f"{relative}:{number}"
                if target not in LAYER_OF:
                    faults.append(f"{where}: includes '{match.group(1)}' of unknown module "
                                  f"'{target}'")
                    continue
                if LAYER_OF[target] > LAYER_OF[source]:
                    faults.append(f"{where}: module '{source}' includes '{match.group(1)}' of "
                                  f"module '{target}', which sits above it")
                edges.setdefault((source, target), where)
    return edges, faults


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


def check(root):
    edges, faults = collect_edges(root)
    for circle in find_circles(edges):
        steps = []
        for i, source in enumerate(circle):
            target = circle[(i + 1) % len(circle)]
            steps.append(f"{edges[(source, target)]}: '{source}' includes '{target}'")
        faults.append("modules include each other: " + "; ".join(steps))
    return faults


def main(argv):
    root = pathlib.Path(argv[1] if len(argv) > 1 else pathlib.Path(__file__).parent.parent)
    faults = check(root.resolve())
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} layer fault(s)", file=sys.stderr)
        return 1
    print("modules form layers: " + " -> ".join(", ".join(row) for row in LAYERS))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
