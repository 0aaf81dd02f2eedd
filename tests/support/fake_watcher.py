#!/usr/bin/python3
"""A StatusNotifierWatcher on the session bus, for tests and the benchmark: the desktop's
indicator host (a panel's tray, the Shell's AppIndicator extension) reduced to its registry.

Owns org.kde.StatusNotifierWatcher on the bus DBUS_SESSION_BUS_ADDRESS names, takes
RegisterStatusNotifierItem and RegisterStatusNotifierHost, says that a host is registered (so
that indicator libraries register with it instead of falling back to a tray icon of their own),
and drops an item when its owner leaves the bus. Every item that comes or goes is one JSON
line in RECORD_FILE:

    {"event": "registered" | "unregistered", "item": "<bus name><object path>", "pid": N}

pid is the registering process's, as the bus tells it. Prints "ready" once it owns the name.
Ends on SIGTERM or SIGINT, or when the bus goes away.

usage: fake_watcher.py RECORD_FILE   (the system Python: it has the gi bindings)
"""
import json
import sys

from gi.repository import Gio, GLib

import bus_service

NAME = "org.kde.StatusNotifierWatcher"
PATH = "/StatusNotifierWatcher"
# Where an item registered by its bus name alone is found.
ITEM_PATH = "/StatusNotifierItem"
INTERFACE_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem">
      <arg type="s" name="service" direction="in"/>
    </method>
    <method name="RegisterStatusNotifierHost">
      <arg type="s" name="service" direction="in"/>
    </method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered">
      <arg type="s" name="service"/>
    </signal>
    <signal name="StatusNotifierItemUnregistered">
      <arg type="s" name="service"/>
    </signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>
"""


def item_name(sender, service):
    """The item as hosts list it: an object path is taken as one on the sender's connection."""
    if service.startswith("/"):
        return sender + service
    return service + ITEM_PATH


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    record = open(argv[1], "a", encoding="utf-8")
    loop = GLib.MainLoop()
    items = {}  # item -> the watch on its owner's bus name
    bus = bus_service.connect(loop)

    def pid_of(name):
        try:
            reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                  GLib.Variant("(s)", (name,)), GLib.VariantType("(u)"),
                                  Gio.DBusCallFlags.NONE, 5000, None)
            return reply.unpack()[0]
        except GLib.Error:
            return 0  # the owner left already; its item goes with the name watch

    def note(event, item, pid):
        record.write(json.dumps({"event": event, "item": item, "pid": pid}) + "\n")
        record.flush()

    def drop(item):
        Gio.bus_unwatch_name(items.pop(item))
        note("unregistered", item, 0)
        bus.emit_signal(None, PATH, NAME, "StatusNotifierItemUnregistered",
                        GLib.Variant("(s)", (item,)))

    def register(sender, service):
        item = item_name(sender, service)
        owner = sender if service.startswith("/") else service
        if item in items:
            return
        watch = Gio.bus_watch_name_on_connection(
            bus, owner, Gio.BusNameWatcherFlags.NONE, None,
            lambda _c, _n: drop(item) if item in items else None)
        items[item] = watch
        note("registered", item, pid_of(owner))
        bus.emit_signal(None, PATH, NAME, "StatusNotifierItemRegistered",
                        GLib.Variant("(s)", (item,)))

    def on_call(connection, sender, path, interface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            register(sender, params.unpack()[0])
            invocation.return_value(None)
        elif method == "RegisterStatusNotifierHost":
            invocation.return_value(None)  # one host, always there: nothing to keep
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def on_get(connection, sender, path, interface, prop):
        if prop == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", sorted(items))
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        if prop == "ProtocolVersion":
            return GLib.Variant("i", 0)
        return None

    status = bus_service.serve(bus, loop, NAME, PATH, INTERFACE_XML, on_call, on_get)
    record.close()
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
