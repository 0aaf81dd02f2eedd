#!/usr/bin/python3
"""A Secret Service that never answers, for tests: a hung keyring daemon.

Owns org.freedesktop.secrets on the bus DBUS_SESSION_BUS_ADDRESS names, then drops every
method call that reaches it (the introspection and property calls of a client's set-up
included), so a client waits until its own time limit. Prints "ready" once it owns the name.
Ends on SIGTERM or SIGINT, or when the bus goes away.

usage: silent_secrets.py   (the system Python: it has the gi bindings)
"""
import signal
import sys

from gi.repository import Gio, GLib

NAME = "org.freedesktop.secrets"
DBUS_NAME_FLAG_DO_NOT_QUEUE = 4
DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER = 1


def main():
    loop = GLib.MainLoop()
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    bus.set_exit_on_close(False)
    bus.connect("closed", lambda *_: loop.quit())

    def drop_calls(connection, message, incoming):
        if incoming and message.get_message_type() == Gio.DBusMessageType.METHOD_CALL:
            return None  # never answered
        return message

    bus.add_filter(drop_calls)
    reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "RequestName", GLib.Variant("(su)", (NAME, DBUS_NAME_FLAG_DO_NOT_QUEUE)),
                          GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, 5000, None)
    if reply.unpack()[0] != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER:
        print(f"cannot own {NAME}", file=sys.stderr)
        return 1
    for signum in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signum, loop.quit)
    print("ready", flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
