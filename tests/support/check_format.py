#!/usr/bin/env python3
"""Fails when a C++ source of the project differs from what clang-format makes of it.

usage: check_format.py SOURCE_DIR
"""
import pathlib
import subprocess
import sys

SKIP = {".git"}


def sources(root):
    for path in sorted(root.rglob("*")):
        parts = path.relative_to(root).parts
        if parts[0] in SKIP or parts[0].startswith("build"):
            continue
        if path.suffix in (".cpp", ".h") and path.is_file():
            yield path


def main(source_dir):
    root = pathlib.Path(source_dir)
    files = [str(p) for p in sources(root)]
    result = subprocess.run(["clang-format", "--dry-run", "--Werror", *files],
                            capture_output=True, text=True, timeout=600)
    if result.returncode != 0:
        print(result.stderr[-20000:])
        print("unformatted: run clang-format -i on the files named above")
        return 1
    print(f"{len(files)} files formatted")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
