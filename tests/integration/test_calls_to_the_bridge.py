"""Method calls that other connections send to the bridge.

The D-Bus Specification expects every connection to answer
org.freedesktop.DBus.Peer and to answer any other call with an UnknownMethod
error, so that no caller waits out its timeout; a call flagged
NO_REPLY_EXPECTED gets nothing. The bridge's own conversation and outcome
stay as they are.
"""

import dbus
import dbus.lowlevel
import pytest

from conftest import WAIT, NotificationServer, new_connection, unique_names
from held_replies import finish_with_a_press, run_to_stage
from test_bus import members

PEER = "org.freedesktop.DBus.Peer"
UNKNOWN_METHOD = "org.freedesktop.DBus.Error.UnknownMethod"
USUAL_CALLS = ["Hello", "GetCapabilities", "AddMatch", "GetNameOwner", "AddMatch", "GetNameOwner", "AddMatch",
               "Notify", "CloseNotification"]


def machine_id():
    for path in ("/etc/machine-id", "/var/lib/dbus/machine-id"):
        try:
            with open(path) as file:
                return file.read().strip()
        except OSError:
            continue
    return None


def call(bus, name, interface, member, signature="", args=(), path="/"):
    return bus.client.call_blocking(name, path, interface, member, signature, args, timeout=WAIT)


# (interface, member, signature, args, path): each must get UnknownMethod.
UNKNOWN_CALLS = {
    "introspect": ("org.freedesktop.DBus.Introspectable", "Introspect", "", (), "/"),
    "properties": ("org.freedesktop.DBus.Properties", "GetAll", "s", ("x",), "/org/freedesktop/Notifications"),
    "notifications-interface": ("org.freedesktop.Notifications", "GetCapabilities", "", (),
                                "/org/freedesktop/Notifications"),
    "anything": ("com.example.Anything", "Whatever", "u", (7,), "/a/b"),
}


def assert_unknown(bus, name, interface, member, signature, args, path="/"):
    with pytest.raises(dbus.exceptions.DBusException) as refused:
        call(bus, name, interface, member, signature, args, path)
    assert refused.value.get_dbus_name() == UNKNOWN_METHOD, (member, refused.value)
    assert member in refused.value.get_dbus_message()


@pytest.mark.parametrize("stage", ["Notify", "waiting"])
def test_other_calls_get_unknown_method_and_the_run_goes_on(bus, server, start_bridge, stage):
    bridge, held = run_to_stage(bus, server, start_bridge, stage)
    name = bus.bridge_name()
    for interface, member, signature, args, path in UNKNOWN_CALLS.values():
        assert_unknown(bus, name, interface, member, signature, args, path)

    # NO_REPLY_EXPECTED: nothing comes back. Another call after it is
    # answered only once the bridge has read the first.
    silent = dbus.lowlevel.MethodCallMessage(name, "/", "org.freedesktop.DBus.Introspectable", "Introspect")
    silent.set_no_reply(True)
    bus.client.send_message(silent)
    assert_unknown(bus, name, "com.example.Anything", "After", "", ())

    finish_with_a_press(bridge, server, held)
    calls = bus.calls_from(name)
    assert members(calls)[:len(USUAL_CALLS)] == USUAL_CALLS
    answers = [m for m in bus.monitor.snapshot() if m["sender"] == name and m["reply_serial"]]
    assert silent.get_serial() not in [m["reply_serial"] for m in answers]
    assert [m["type"] for m in answers] == ["error"] * (len(UNKNOWN_CALLS) + 1)


@pytest.mark.parametrize("stage", ["Notify", "waiting"])
def test_peer_is_answered(unmonitored_bus, start_bridge, stage):
    bus = unmonitored_bus
    server = NotificationServer(bus)
    before = unique_names(bus)
    bridge, held = run_to_stage(bus, server, start_bridge, stage)
    name = new_connection(bus, before)
    for path in ("/", "/org/freedesktop/Notifications"):
        assert call(bus, name, PEER, "Ping", path=path) is None
    expected_id = machine_id()
    if expected_id:
        assert call(bus, name, PEER, "GetMachineId") == expected_id
    assert_unknown(bus, name, PEER, "Ping", "s", ("x",))
    assert_unknown(bus, name, PEER, "Reboot", "", ())
    finish_with_a_press(bridge, server, held)
