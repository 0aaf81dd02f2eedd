#!/usr/bin/env python3
"""Fails when the folders break the layering.

- Only ui/ and app/ may use gtk, gdk and their C++ bindings: a folder below the windows that
  includes a toolkit header or links a toolkit library fails. The includes are read from the
  sources; the libraries from the link lines CMake generates for one probe executable per
  lower module (each links nothing but that module, so its line holds the module's whole
  transitive link interface).
- Nothing includes app/ (main.cpp is the roof), and base/ includes nothing of ours (it is the
  ground every folder stands on).

usage: check_layering.py SOURCE_DIR BUILD_DIR MODULE...
"""
import pathlib
import re
import sys

TOOLKIT_INCLUDE = re.compile(r'^\s*#\s*include\s*[<"](gtk|gtkmm|gdk|gdkmm|gdk-pixbuf)[-/.\w]*[>"]',
                             re.M)
OUR_INCLUDE = re.compile(r'^\s*#\s*include\s*"([a-z_]+)/[^"]*"', re.M)
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".in")
TOOLKIT_LIBRARY = re.compile(r'lib(gtk|gtkmm|gdk|gdkmm|gdk_pixbuf)[-\w.]*|-l(gtk|gdk)[-\w.]*')


def folder_includes(source):
    """Includes of app/ from anywhere, and of any folder of ours from base/."""
    problems = []
    ours = {p.name for p in source.iterdir() if p.is_dir() and not p.name.startswith(".")}
    for path in sorted(source.rglob("*")):
        if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
            continue
        rel = path.relative_to(source)
        if rel.parts[0].startswith("build") or rel.parts[0] in ("tests", "bench", "tools"):
            continue
        for match in OUR_INCLUDE.finditer(path.read_text(errors="replace")):
            folder = match.group(1)
            if folder == "app":
                problems.append(f"{rel} includes {match.group(0).strip()} (nothing includes app/)")
            elif rel.parts[0] == "base" and folder in ours and folder != "base":
                problems.append(f"{rel} includes {match.group(0).strip()} (base/ includes nothing "
                                "of ours)")
    return problems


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
    problems += folder_includes(source)
    for p in problems:
        print(p)
    if problems:
        return 1
    print(f"checked {', '.join(modules)}: no toolkit includes or libraries; nothing includes "
          "app/, base/ includes nothing of ours")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[3:]))
