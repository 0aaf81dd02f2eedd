#!/usr/bin/env python3
"""The folder-order rule of check_layering.py, on small trees made for each case."""
import pathlib
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import check_layering  # noqa: E402

CONTRIBUTING = """# Contributing

## Layering

Folders include only downward, in this order from the ground up:

1. `base/`: the ground (`paths`, `files`).
2. `text/`, `core/`, `connection/`, in this order: each may include `base/` and the folders
   before it (`core/` includes `text/`).
3. `ui/`: the windows.
4. `app/main.cpp`: the start.

## Names

`zzz/` is not a layer.
"""


def problems_of(files, contributing=CONTRIBUTING):
    with tempfile.TemporaryDirectory() as root:
        source = pathlib.Path(root)
        (source / "CONTRIBUTING.md").write_text(contributing)
        for name, text in files.items():
            path = source / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        return check_layering.folder_includes(source)


class LayerOrder(unittest.TestCase):
    def test_order_is_read_from_the_numbered_items_only(self):
        self.assertEqual(check_layering.layer_order(CONTRIBUTING),
                         {"base": 0, "text": 1, "core": 2, "connection": 3, "ui": 4, "app": 5})

    def test_a_folder_added_to_the_list_takes_its_place(self):
        added = CONTRIBUTING.replace("`text/`, `core/`", "`text/`, `login/`, `core/`")
        self.assertEqual(list(check_layering.layer_order(added)),
                         ["base", "text", "login", "core", "connection", "ui", "app"])


class FolderIncludes(unittest.TestCase):
    def test_includes_that_pass(self):
        cases = {
            "downward within the list": {"core/a.cpp": '#include "text/t.h"\n', "text/t.h": ""},
            "same folder": {"core/a.cpp": '#include "core/b.h"\n', "core/b.h": ""},
            "ui includes the lower folders": {"ui/w.cpp": '#include "connection/c.h"\n',
                                              "connection/c.h": ""},
            "app includes ui": {"app/main.cpp": '#include "ui/w.h"\n', "ui/w.h": ""},
            "tests are not layered": {"tests/t.cpp": '#include "app/main.h"\n', "app/main.h": ""},
            "a system header": {"base/p.cpp": "#include <glib.h>\n"},
        }
        for name, files in cases.items():
            with self.subTest(name):
                self.assertEqual(problems_of(files), [])

    def test_upward_includes_fail_with_file_and_line(self):
        cases = {
            "base includes ours": ({"base/p.cpp": '// x\n#include "text/t.h"\n', "text/t.h": ""},
                                   "base/p.cpp:2 includes"),
            "upward within the list": ({"text/t.cpp": '#include "core/c.h"\n', "core/c.h": ""},
                                       "text/t.cpp:1 includes"),
            "a lower folder includes ui": ({"core/c.cpp": '\n\n#include "ui/w.h"\n',
                                            "ui/w.h": ""}, "core/c.cpp:3 includes"),
            "ui includes app": ({"ui/w.cpp": '#include "app/x.h"\n', "app/x.h": ""},
                                "ui/w.cpp:1 includes"),
            "a folder missing from the list": ({"zzz/z.cpp": '#include "base/p.h"\n',
                                                "base/p.h": ""}, "zzz/z.cpp:1 includes"),
        }
        for name, (files, start) in cases.items():
            with self.subTest(name):
                found = problems_of(files)
                self.assertEqual(len(found), 1, found)
                self.assertTrue(found[0].startswith(start), found)

    def test_no_order_written_fails(self):
        found = problems_of({"core/c.cpp": '#include "base/p.h"\n', "base/p.h": ""},
                            contributing="# Contributing\n")
        self.assertEqual(len(found), 1)
        self.assertIn("no folder order", found[0])


if __name__ == "__main__":
    unittest.main()
