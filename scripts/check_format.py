#!/usr/bin/env python3
"""Checks that every C and C++ file of the program, its tests and its benchmarks is laid out as
the repository's .clang-format says.

Usage: check_format.py [REPO_ROOT] [CLANG_FORMAT]

Prints clang-format's own report for each file off the layout and exits with 1 when there is any.
"""

import pathlib
import subprocess
import sys

FOLDERS = ["core", "src", "tests", "bench"]
SUFFIXES = {".cpp", ".h"}
SKIPPED = {"node_modules"}


def sources(root):
    found = [p for p in root.glob("*") if p.is_file() and p.suffix in SUFFIXES]
    for folder in FOLDERS:
        for path in (root / folder).rglob("*"):
            if path.suffix in SUFFIXES and path.is_file() and not SKIPPED & set(path.parts):
                found.append(path)
    return sorted(found)


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    clang_format = sys.argv[2] if len(sys.argv) > 2 else "clang-format"
    files = sources(root)
    if not files:
        print(f"no C or C++ files under {root}")
        return 1
    result = subprocess.run([clang_format, "--dry-run", "--Werror", *map(str, files)],
                            cwd=root, capture_output=True, text=True)
    if result.returncode != 0:
        sys.stdout.write(result.stderr or result.stdout)
        return 1
    print(f"files on the layout: {len(files)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
