"""Watches a private bus as a monitor and prints every message as a JSON line.

Run by the integration tests as a separate process:
    python3 bus_monitor.py ADDRESS
The first line written is "ready", once the monitor is in place; every later
line is one message that the bus daemon routed, in routing order.
"""

import json
import sys

import dbus
import dbus.bus
import dbus.lowlevel
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

MESSAGE_TYPES = {
    dbus.lowlevel.MESSAGE_TYPE_METHOD_CALL: "method_call",
    dbus.lowlevel.MESSAGE_TYPE_METHOD_RETURN: "method_return",
    dbus.lowlevel.MESSAGE_TYPE_ERROR: "error",
    dbus.lowlevel.MESSAGE_TYPE_SIGNAL: "signal",
}


# dbus-python's classes for the types a variant may hold, most derived first.
VARIANT_TYPES = [
    (dbus.Boolean, "b"), (dbus.Byte, "y"), (dbus.Int16, "n"), (dbus.UInt16, "q"), (dbus.Int32, "i"),
    (dbus.UInt32, "u"), (dbus.Int64, "x"), (dbus.UInt64, "t"), (dbus.Double, "d"), (dbus.ObjectPath, "o"),
    (dbus.Signature, "g"), (dbus.String, "s"), (dbus.Dictionary, "a{}"), (dbus.Array, "a"), (dbus.Struct, "()"),
]


def type_of(value):
    return next((code for cls, code in VARIANT_TYPES if isinstance(value, cls)), type(value).__name__)


def variant_types(args):
    """For each argument of type a{sv} (a dictionary), the D-Bus type of each
    value, which JSON would otherwise lose (a byte reads as any integer)."""
    return [{str(key): type_of(value) for key, value in arg.items()} if isinstance(arg, dbus.Dictionary) else None
            for arg in args]


def describe(message):
    return {
        "type": MESSAGE_TYPES.get(message.get_type(), str(message.get_type())),
        "sender": message.get_sender(),
        "destination": message.get_destination(),
        "serial": message.get_serial(),
        "reply_serial": message.get_reply_serial(),
        "path": message.get_path(),
        "interface": message.get_interface(),
        "member": message.get_member(),
        "error_name": message.get_error_name(),
        "signature": message.get_signature(),
        "no_reply": bool(message.get_no_reply()),
        "auto_start": bool(message.get_auto_start()),
        "interactive": bool(message.get_allow_interactive_authorization()),
        # dbus-python's types derive from int, str, list, dict and tuple.
        "args": message.get_args_list(),
        "variant_types": variant_types(message.get_args_list()),
    }


def main():
    DBusGMainLoop(set_as_default=True)
    connection = dbus.bus.BusConnection(sys.argv[1])
    connection.set_exit_on_disconnect(False)
    connection.call_blocking(
        "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus.Monitoring", "BecomeMonitor", "asu", ([], 0))
    loop = GLib.MainLoop()

    def on_message(_connection, message):
        if message.get_type() == dbus.lowlevel.MESSAGE_TYPE_SIGNAL and \
                message.get_interface() == "org.freedesktop.DBus.Local":
            loop.quit()
        else:
            # Whatever a message holds (a descriptor, say) is written as
            # text: an exception here would leave the message unhandled,
            # and libdbus would answer a method call for the monitor.
            sys.stdout.write(json.dumps(describe(message), default=str) + "\n")
            sys.stdout.flush()
        # A monitor must never answer anything, or the daemon drops it.
        return dbus.lowlevel.HANDLER_RESULT_HANDLED

    connection.add_message_filter(on_message)
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    loop.run()


if __name__ == "__main__":
    main()
