"""Answers questions about the accessible trees of running applications, one JSON request per
line on stdin, one JSON answer per line on stdout. Run with the system Python, which has the
GObject bindings (python3-gi, gir1.2-atspi-2.0), as the user whose session bus the applications
use:  /usr/bin/python3 atspi_agent.py

Requests (every field but "op" optional):
  {"op": "find", "pids": [..], "app": NAME, "match": {..}, "within": {..},
   "timeout": SECONDS, "absent": BOOL}
      The nodes that match, in document order, as soon as there is at least one (or, with
      "absent", as soon as there is none); after the time-out, whatever matches then.
      A match is {"role": .., "name": .., "text": .., "states": [..]}: role, name and text
      compared exactly, every listed state present. "within" limits the search to the
      subtrees of the nodes it matches.
  {"op": "tree", "pids": [..], "app": NAME}
      Every node, in document order.
  {"op": "action", .. as "find" .., "action": NAME}
      Waits as "find" does for the node that matches, which must be the only one, and
      performs its action of that name ("click" when not given) through the accessibility
      bus: the way to press a control where no pointer input reaches the window (a native
      Wayland client). Answers with that node.
  {"op": "set_text", .. as "find" .., "value": TEXT}
      Likewise, replaces the text of the only matching editable node, as typing would.
Each node is {"role", "name", "text", "states", "extents": [x, y, width, height] on the screen
(or null), "depth", "pid"}. An answer is {"ok": true, "nodes": [..]} or {"ok": false,
"error": ..}.

The agent drops its cache before every look, so a long-lived agent sees windows come and go
although it dispatches no events. (Turning the cache off with a cache mask instead makes
libatspi 2.46 hang.)
"""

import json
import sys
import time
import warnings

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

MAX_NODES = 2000
MAX_DEPTH = 40
MAX_APPS = 100
POLL = 0.05
MAX_TIMEOUT = 120


def text_of(node):
    try:
        iface = node.get_text_iface()
        if iface is None:
            return ""
        return Atspi.Text.get_text(iface, 0, Atspi.Text.get_character_count(iface))
    except Exception:
        return ""


def states_of(node):
    try:
        return sorted(s.value_nick for s in node.get_state_set().get_states())
    except Exception:
        return []


def extents_of(node):
    try:
        component = node.get_component_iface()
        if component is None:
            return None
        r = component.get_extents(Atspi.CoordType.SCREEN)
        return [r.x, r.y, r.width, r.height]
    except Exception:
        return None


def describe(node, depth, pid):
    return {"depth": depth, "role": node.get_role_name(), "name": node.get_name() or "",
            "text": text_of(node), "states": states_of(node), "extents": extents_of(node),
            "pid": pid}


def matches(info, want):
    for key in ("role", "name", "text"):
        if key in want and info[key] != want[key]:
            return False
    return all(s in info["states"] for s in want.get("states", ()))


def applications(req):
    """The applications the request is about, each with its process id."""
    pids = req.get("pids")
    name = req.get("app")
    desktop = Atspi.get_desktop(0)
    # The list of applications changes through events this agent never dispatches: ask anew.
    desktop.clear_cache()
    found = []
    for i in range(min(desktop.get_child_count(), MAX_APPS)):
        try:
            app = desktop.get_child_at_index(i)
            if app is None:
                continue
            app.clear_cache()  # and its descendants': roles, names, states, children
            if name is not None and app.get_name() != name:
                continue
            pid = app.get_process_id()
            if pids is not None and pid not in pids:
                continue
            found.append((app, pid))
        except Exception:
            continue  # an application that ended while we asked
    return found


def walk(node, depth, pid, out, keep):
    """Appends (info, node) for every node under node (itself included) that keep accepts."""
    if node is None or depth > MAX_DEPTH or len(out) >= MAX_NODES:
        return
    try:
        info = describe(node, depth, pid)
        count = min(node.get_child_count(), MAX_NODES)
    except Exception:
        return
    if keep(info):
        out.append((info, node))
    for i in range(count):
        try:
            child = node.get_child_at_index(i)
        except Exception:
            continue
        walk(child, depth + 1, pid, out, keep)


def search(req):
    want = req.get("match", {})
    within = req.get("within")
    found = []
    for app, pid in applications(req):
        roots = [(None, app)]
        if within is not None:
            roots = []
            walk(app, 0, pid, roots, lambda info: matches(info, within))
        for _, root in roots:
            walk(root, 0, pid, found, lambda info: matches(info, want))
    return found


def pump():
    """Dispatches the signals that arrived since the last look, so they do not pile up."""
    context = GLib.MainContext.default()
    for _ in range(1000):
        if not context.iteration(False):
            break


def find(req):
    timeout = min(float(req.get("timeout", 0)), MAX_TIMEOUT)
    absent = bool(req.get("absent"))
    end = time.monotonic() + timeout
    while True:
        pump()
        found = search(req)
        if bool(found) != absent or time.monotonic() >= end:
            return found
        time.sleep(POLL)


def only(req):
    found = find(req)
    if len(found) != 1:
        raise LookupError(f"{len(found)} nodes match {req.get('match')}: "
                          f"{[info for info, _ in found][:5]}")
    return found[0]


def act(req):
    info, node = only(req)
    iface = node.get_action_iface()
    if iface is None:
        raise LookupError(f"{info['role']} {info['name']!r} has no actions")
    wanted = req.get("action", "click")
    names = [Atspi.Action.get_action_name(iface, i)
             for i in range(min(Atspi.Action.get_n_actions(iface), 20))]
    if wanted not in names:
        raise LookupError(f"{info['role']} {info['name']!r} has no {wanted!r} action: {names}")
    if not Atspi.Action.do_action(iface, names.index(wanted)):
        raise RuntimeError(f"{wanted!r} on {info['role']} {info['name']!r} refused")
    return [info]


def set_text(req):
    info, node = only(req)
    iface = node.get_editable_text_iface()
    if iface is None:
        raise LookupError(f"{info['role']} {info['name']!r} is not editable")
    if not Atspi.EditableText.set_text_contents(iface, req["value"]):
        raise RuntimeError(f"the text of {info['role']} {info['name']!r} was not set")
    return [info]


def answer(req):
    op = req.get("op")
    if op == "tree":
        out = []
        for app, pid in applications(req):
            walk(app, 0, pid, out, lambda info: True)
        return [info for info, _ in out]
    if op == "find":
        return [info for info, _ in find(req)]
    if op == "action":
        return act(req)
    if op == "set_text":
        return set_text(req)
    raise ValueError(f"unknown request {op!r}")


def main():
    warnings.simplefilter("ignore")
    for line in sys.stdin:
        if not line.strip():
            continue
        try:
            reply = {"ok": True, "nodes": answer(json.loads(line))}
        except Exception as e:  # reported to the test, which decides
            reply = {"ok": False, "error": f"{type(e).__name__}: {e}"}
        sys.stdout.write(json.dumps(reply, ensure_ascii=False) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
