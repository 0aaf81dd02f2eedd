#!/usr/bin/env python3
"""Fails when a folder below the windows includes a toolkit header or links a toolkit library.

Only ui/ and app/ may use gtk, gdk and their C++ bindings. The includes are read from the
sources; the libraries from the link lines CMake generates for one probe executable per
lower module (each links nothing but that module, so its line holds the module's whole
transitive link interface).

usage: check_layering.py SOURCE_DIR BUILD_DIR MODULE...
"""
import pathlib
import re
import sys

TOOLKIT_INCLUDE = re.compile(r'^\s*#\s*include\s*[<"](gtk|gtkmm|gdk|gdkmm|gdk-pixbuf)[-/.\w]*[>"]',
                             re.M)
TOOLKIT_LIBRARY = re.compile(r'lib(gtk|gtkmm|gdk|gdkmm|gdk_pixbuf)[-\w.]*|-l(gtk|gdk)[-\w.]*')


def main(source_dir, build_dir, modules):
    source, build = pathlib.Path(source_dir), pathlib.Path(build_dir)
    problems = []
    for module in modules:
        folder = source / module
        if not folder.is_dir():
            problems.append(f"{module}/: no such folder")
            continue
        for path in sorted(folder.rglob("*")):
            if path.suffix not in (".h", ".hpp", ".cpp", ".cc", ".in"):
                continue
            for match in TOOLKIT_INCLUDE.finditer(path.read_text(errors="replace")):
                problems.append(f"{path.relative_to(source)} includes {match.group(0).strip()}")
        link = build / "tests" / "CMakeFiles" / f"layering_probe_{module}.dir" / "link.txt"
        if not link.is_file():
            problems.append(f"{module}: no generated link line at {link}")
            continue
        for match in sorted(set(m.group(0) for m in TOOLKIT_LIBRARY.finditer(link.read_text()))):
            problems.append(f"{module} links {match}")
    for p in problems:
        print(p)
    if problems:
        return 1
    print(f"checked {', '.join(modules)}: no toolkit includes or libraries")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[3:]))
