"""Prints the accessible tree of one running application as JSON: a list of
{"role", "name", "text", "depth"} in document order. Run with the system Python, which has
the GObject bindings (python3-gi, gir1.2-atspi-2.0), as the user whose session bus the
application uses:  /usr/bin/python3 atspi_dump.py APPLICATION_NAME [PROCESS_ID]
With a process id, only that process's application is shown (a killed instance may linger
in the registry for a moment under the same name).
"""

import json
import sys
import warnings

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

MAX_NODES = 2000
MAX_DEPTH = 40


def text_of(node):
    try:
        iface = node.get_text()
    except Exception:
        return ""
    if iface is None:
        return ""
    try:
        return Atspi.Text.get_text(iface, 0, Atspi.Text.get_character_count(iface))
    except Exception:
        return ""


def walk(node, depth, out):
    if node is None or depth > MAX_DEPTH or len(out) >= MAX_NODES:
        return
    try:
        out.append({"depth": depth, "role": node.get_role_name(), "name": node.get_name() or "",
                    "text": text_of(node)})
        count = min(node.get_child_count(), MAX_NODES)
    except Exception:
        return
    for i in range(count):
        walk(node.get_child_at_index(i), depth + 1, out)


def main():
    warnings.simplefilter("ignore")
    wanted = sys.argv[1] if len(sys.argv) > 1 else None
    pid = int(sys.argv[2]) if len(sys.argv) > 2 else None
    desktop = Atspi.get_desktop(0)
    out = []
    for i in range(min(desktop.get_child_count(), 100)):
        app = desktop.get_child_at_index(i)
        if app is None or (wanted is not None and app.get_name() != wanted):
            continue
        try:
            if pid is not None and app.get_process_id() != pid:
                continue
        except Exception:
            continue
        walk(app, 0, out)
    json.dump(out, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
