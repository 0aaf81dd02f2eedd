"""What the stand-in services on the session bus (fake_notifications.py, fake_watcher.py,
silent_secrets.py) share: the bus they serve on, and owning their name and running until
SIGTERM or SIGINT, or until the bus goes away."""
import signal
import sys

from gi.repository import Gio, GLib

DBUS_NAME_FLAG_DO_NOT_QUEUE = 4
DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER = 1


def connect(loop):
    """The bus DBUS_SESSION_BUS_ADDRESS names. GLib's shared connection would end the process
    when the bus goes away, and SIGTERM's default action would too: loop ends instead, so that
    the service closes what it writes cleanly."""
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    bus.set_exit_on_close(False)
    bus.connect("closed", lambda *_: loop.quit())
    return bus


def serve(bus, loop, name, path=None, interface_xml=None, on_call=None, on_get=None):
    """Exports the interface at path (when given), owns name, prints "ready" and runs loop
    until a signal ends it; 1 when another owns name, else 0."""
    if path:
        node = Gio.DBusNodeInfo.new_for_xml(interface_xml)
        bus.register_object(path, node.interfaces[0], on_call, on_get, None)
    reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "RequestName", GLib.Variant("(su)", (name, DBUS_NAME_FLAG_DO_NOT_QUEUE)),
                          GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, 5000, None)
    if reply.unpack()[0] != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER:
        print(f"cannot own {name}", file=sys.stderr)
        return 1
    for signum in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signum, loop.quit)
    print("ready", flush=True)
    loop.run()
    return 0
