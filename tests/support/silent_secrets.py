#!/usr/bin/python3
"""A Secret Service that never answers, for tests: a hung keyring daemon.

Owns org.freedesktop.secrets on the bus DBUS_SESSION_BUS_ADDRESS names, then drops every
method call that reaches it (the introspection and property calls of a client's set-up
included), so a client waits until its own time limit. Prints "ready" once it owns the name.
Ends on SIGTERM or SIGINT, or when the bus goes away.

usage: silent_secrets.py   (the system Python: it has the gi bindings)
"""
import sys

from gi.repository import Gio, GLib

import bus_service

NAME = "org.freedesktop.secrets"


def main():
    loop = GLib.MainLoop()
    bus = bus_service.connect(loop)

    def drop_calls(connection, message, incoming):
        if incoming and message.get_message_type() == Gio.DBusMessageType.METHOD_CALL:
            return None  # never answered
        return message

    bus.add_filter(drop_calls)
    return bus_service.serve(bus, loop, NAME)


if __name__ == "__main__":
    sys.exit(main())
