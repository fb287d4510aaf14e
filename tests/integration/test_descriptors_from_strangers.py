"""File descriptors that another connection sends the bridge.

Any connection may send the bridge a message carrying descriptors, and the
bus daemon passes them on. The kernel installs them as they are read; under
a low open-file limit they do not fit, and the bus library drops the whole
connection. The bridge raises its soft limit to the hard one at start, so
that they fit and are closed with their message; where the hard limit is
low too, the run still ends, and the failure line names the limit.
"""

import os
import resource

import dbus
import dbus.lowlevel
import pytest

from conftest import CLOSED, NOTIFICATIONS_PATH, REQUEST, NotificationServer, action, new_connection, shown, unique_names
from test_bus import ID

HARD_LIMIT = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
# The most descriptors one message carries on Linux, and a few of the bridge's own.
ROOM_NEEDED = 253 + 16


def send_descriptors(bus, destination, per_message, messages):
    """Signals from the harness's connection to the bridge alone, each
    carrying `per_message` descriptors of /dev/null; returns once the daemon
    has routed them."""
    with open(os.devnull) as null:
        for _ in range(messages):
            signal = dbus.lowlevel.SignalMessage(NOTIFICATIONS_PATH, "com.example.Stranger", "Descriptors")
            signal.append(*[dbus.types.UnixFd(null) for _ in range(per_message)], signature="h" * per_message)
            signal.set_destination(destination)
            bus.client.send_message(signal)
    bus.call_daemon("GetId")


def show(bus, start_bridge, open_files):
    """A server and a bridge shown on a bus without a monitor (a monitor
    would be sent the descriptors too); returns both and the bridge's name."""
    server = NotificationServer(bus)
    before = unique_names(bus)
    bridge = start_bridge(bus.bridge_env(), limits={resource.RLIMIT_NOFILE: open_files})
    bridge.write(REQUEST)
    bridge.wait_for_stdout(shown(ID))
    return server, bridge, new_connection(bus, before)


SENDS = {"one": (1, 1), "sixteen": (16, 1), "many": (8, 100)}


@pytest.mark.skipif(HARD_LIMIT != resource.RLIM_INFINITY and HARD_LIMIT < ROOM_NEEDED,
                    reason=f"the hard open-file limit here ({HARD_LIMIT}) leaves nothing to raise to")
@pytest.mark.parametrize("soft", [4, 5, 16])
@pytest.mark.parametrize("per_message, messages", SENDS.values(), ids=SENDS.keys())
def test_descriptors_under_a_low_soft_limit_change_nothing(unmonitored_bus, start_bridge, soft, per_message,
                                                           messages):
    bus = unmonitored_bus
    server, bridge, name = show(bus, start_bridge, (soft, HARD_LIMIT))
    send_descriptors(bus, name, per_message, messages)
    assert bridge.stays_quiet(), (bridge.stdout, bridge.stderr)

    server.emit("ActionInvoked", "us", [ID, "action-0"])
    assert bridge.finish() == 0
    assert (bridge.stdout, bridge.stderr) == (shown(ID) + action(0) + CLOSED, "")
    assert server.calls().count("CloseNotification") == 1


@pytest.mark.parametrize("limit", [4, 16])
def test_descriptors_beyond_a_low_hard_limit_end_the_run_with_the_cause(unmonitored_bus, start_bridge, limit):
    _server, bridge, name = show(unmonitored_bus, start_bridge, (limit, limit))
    send_descriptors(unmonitored_bus, name, 16, 2)
    assert bridge.finish() == 1
    assert bridge.stdout == shown(ID)
    cause = (f": the open-file limit of {limit} leaves no room for file descriptors that another connection "
             "may send\n")
    assert bridge.stderr in ("notification action stream ended" + cause, "notification close stream ended" + cause)
