#!/usr/bin/env python3
"""Fails when the folders break the layering.

- Only ui/ and app/ may use gtk, gdk and their C++ bindings: a folder below the windows that
  includes a toolkit header or links a toolkit library fails. The includes are read from the
  sources; the libraries from the link lines CMake generates for one probe executable per
  lower module (each links nothing but that module, so its line holds the module's whole
  transitive link interface).
- Folders include only downward, in the order CONTRIBUTING.md's Layering list gives (read from
  that list, so that a folder added there is checked at once): base/ includes nothing of ours,
  nothing includes app/, and every other folder includes only its own and those below it.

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


def layer_order(contributing):
    """Each folder's rank in the Layering list of CONTRIBUTING.md, from the ground up.

    The list's numbered items each begin with the folders they name (`base/`, or `text/`,
    `desktop/`, ... given in their order); a later folder stands higher.
    """
    section = re.search(r"^## Layering\n(.*?)(?=^## |\Z)", contributing, re.M | re.S)
    if not section:
        return {}
    ranks = {}
    for item in re.finditer(r"^\d+\.\s+((?:`[a-z_]+/[^`]*`[,:]?\s*)+)", section.group(1), re.M):
        for folder in re.findall(r"`([a-z_]+)/[^`]*`", item.group(1)):
            ranks.setdefault(folder, len(ranks))
    return ranks


def folder_includes(source):
    """Includes of a folder of ours that stands higher in CONTRIBUTING.md's order, as file:line.

    base/ is the ground and includes nothing of ours; app/ is the roof and nothing includes it.
    """
    ranks = layer_order((source / "CONTRIBUTING.md").read_text())
    if not ranks:
        return ["CONTRIBUTING.md: no folder order under \"## Layering\""]
    problems = []
    ours = {p.name for p in source.iterdir() if p.is_dir() and not p.name.startswith(".")}
    for path in sorted(source.rglob("*")):
        if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
            continue
        rel = path.relative_to(source)
        if rel.parts[0].startswith("build") or rel.parts[0] in ("tests", "bench", "tools"):
            continue
        text = path.read_text(errors="replace")
        for match in OUR_INCLUDE.finditer(text):
            folder, here = match.group(1), rel.parts[0]
            if folder not in ours or folder == here:
                continue
            where = f"{rel}:{text.count(chr(10), 0, match.start(1)) + 1}"
            include = match.group(0).strip()
            if here not in ranks or folder not in ranks:
                unlisted = here if here not in ranks else folder
                problems.append(f"{where} includes {include} ({unlisted}/ is not in "
                                "CONTRIBUTING.md's folder order)")
            elif ranks[folder] > ranks[here]:
                problems.append(f"{where} includes {include} ({folder}/ stands above {here}/ in "
                                "CONTRIBUTING.md's folder order)")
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
    print(f"checked {', '.join(modules)}: no toolkit includes or libraries; every folder "
          "includes only folders below it in CONTRIBUTING.md's order")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[3:]))
