"""One long message under a low memory limit (`ulimit -v`).

Any connection may send the bridge a message as long as the bus allows.
The bus library holds it about twice while reading it, and when an
allocation fails it tries again for ever, deaf to the bus and spinning.
Under a limit the bridge takes messages only as long as fit three times in
the room left: a longer one ends the connection, and the failure line says
that memory ran out; a short one changes nothing.
"""

import resource

import pytest

from conftest import NotificationServer, shown
from held_replies import finish_with_a_press, run_to_stage
from raw_peer import RawPeer
from raw_peer import signal as raw_signal
from test_floods import SANITIZED, bus_name_of

ID = 41
OTHER_ID = 40
MIB = 1024 * 1024
LIMIT = 60 * MIB  # leaves the bridge room for messages of some 15 MiB
# AddressSanitizer reserves terabytes of address space for its shadow: a
# sanitized bridge cannot start under such a limit at all.
pytestmark = pytest.mark.skipif(SANITIZED, reason="a sanitized build cannot run under an address-space limit")

OUT_OF_MEMORY = (f"out of memory: the memory limit of {LIMIT} bytes leaves no room for a message as long as "
                 "the bus may send\n")


def send_long_signal(bus, name, size):
    peer = RawPeer(bus.address)
    peer.send(raw_signal("ActionInvoked", "us", [OTHER_ID, "x" * size], destination=name))
    peer.sync()
    peer.close()


def start_at(bus, start_bridge, stage):
    server = NotificationServer(bus)
    bridge, held = run_to_stage(bus, server, start_bridge, stage, limits={resource.RLIMIT_AS: (LIMIT, LIMIT)})
    return server, held, bridge, bus_name_of(bus, bridge.proc.pid)


@pytest.mark.parametrize("stage", ["Notify", "waiting"])
def test_a_message_too_long_for_the_memory_limit_ends_the_run_with_the_cause(bus, start_bridge, stage):
    _server, held, bridge, name = start_at(bus, start_bridge, stage)
    send_long_signal(bus, name, 24 * MIB)
    if held:
        held.release()
    assert bridge.finish() == 1
    if stage == "Notify":
        assert bridge.stdout == ""
        assert bridge.stderr == ("failed to show actionable notification: "
                                 "Transport endpoint is not connected (os error 107): " + OUT_OF_MEMORY)
    else:
        assert bridge.stdout == shown(ID)
        assert bridge.stderr in ("notification action stream ended: " + OUT_OF_MEMORY,
                                 "notification close stream ended: " + OUT_OF_MEMORY)


@pytest.mark.parametrize("stage", ["Notify", "waiting"])
def test_a_message_within_the_memory_limit_changes_nothing(bus, start_bridge, stage):
    server, held, bridge, name = start_at(bus, start_bridge, stage)
    send_long_signal(bus, name, 4 * MIB)
    finish_with_a_press(bridge, server, held)
