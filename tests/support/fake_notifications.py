#!/usr/bin/python3
"""A desktop notification service on the session bus, for tests.

Owns org.freedesktop.Notifications on the bus DBUS_SESSION_BUS_ADDRESS names and records
every Notify call as one JSON line in RECORD_FILE:

    {"id", "app_name", "replaces_id", "app_icon", "summary", "body", "actions",
     "desktop_entry", "expire_timeout"}

"id" is what the call returned (a fresh, increasing id unless it replaced one of ours),
"desktop_entry" the hint of that name (null when absent). Prints "ready" once it owns the
name. With --silent it records Notify calls but never answers them, as a hung service would.
Ends on SIGTERM or SIGINT, or when the bus goes away.

usage: fake_notifications.py [--silent] RECORD_FILE   (the system Python: it has the gi bindings)
"""
import json
import sys

from gi.repository import GLib

import bus_service

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
INTERFACE_XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" name="app_name" direction="in"/>
      <arg type="u" name="replaces_id" direction="in"/>
      <arg type="s" name="app_icon" direction="in"/>
      <arg type="s" name="summary" direction="in"/>
      <arg type="s" name="body" direction="in"/>
      <arg type="as" name="actions" direction="in"/>
      <arg type="a{sv}" name="hints" direction="in"/>
      <arg type="i" name="expire_timeout" direction="in"/>
      <arg type="u" name="id" direction="out"/>
    </method>
    <method name="CloseNotification">
      <arg type="u" name="id" direction="in"/>
    </method>
    <method name="GetCapabilities">
      <arg type="as" name="capabilities" direction="out"/>
    </method>
    <method name="GetServerInformation">
      <arg type="s" name="name" direction="out"/>
      <arg type="s" name="vendor" direction="out"/>
      <arg type="s" name="version" direction="out"/>
      <arg type="s" name="spec_version" direction="out"/>
    </method>
    <signal name="NotificationClosed">
      <arg type="u" name="id"/>
      <arg type="u" name="reason"/>
    </signal>
  </interface>
</node>
"""
CLOSED_BY_CALL = 3


def main(argv):
    silent = "--silent" in argv[1:]
    paths = [a for a in argv[1:] if a != "--silent"]
    if len(paths) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    record = open(paths[0], "a", encoding="utf-8")
    loop = GLib.MainLoop()
    state = {"last_id": 0, "open": set(), "held": []}
    bus = bus_service.connect(loop)

    def on_call(connection, sender, path, interface, method, params, invocation):
        if method == "Notify":
            (app_name, replaces_id, app_icon, summary, body, actions, hints,
             expire_timeout) = params.unpack()
            if replaces_id in state["open"]:
                new_id = replaces_id
            else:
                state["last_id"] += 1
                new_id = state["last_id"]
            state["open"].add(new_id)
            record.write(json.dumps({
                "id": new_id, "app_name": app_name, "replaces_id": replaces_id,
                "app_icon": app_icon, "summary": summary, "body": body, "actions": actions,
                "desktop_entry": hints.get("desktop-entry"), "expire_timeout": expire_timeout,
            }, ensure_ascii=False) + "\n")
            record.flush()
            if silent:
                state["held"].append(invocation)  # kept unanswered; the caller times out
                return
            invocation.return_value(GLib.Variant("(u)", (new_id,)))
        elif method == "CloseNotification":
            (closed,) = params.unpack()
            if closed in state["open"]:
                state["open"].discard(closed)
                connection.emit_signal(None, PATH, NAME, "NotificationClosed",
                                       GLib.Variant("(uu)", (closed, CLOSED_BY_CALL)))
            invocation.return_value(None)
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["body"],)))
        elif method == "GetServerInformation":
            invocation.return_value(
                GLib.Variant("(ssss)", ("fake_notifications", "verarovuv tests", "1", "1.2")))
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    status = bus_service.serve(bus, loop, NAME, PATH, INTERFACE_XML, on_call)
    record.close()
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
