"""Method returns and errors forged by another connection on the bus.

The session bus lets any connection send a reply to a call it never
received (the stock policy allows sending to any destination), stamped
with that connection's unique name as sender. A reply is to be believed
only from the connection that the call went to: the bus daemon for its own
methods, the owner of org.freedesktop.Notifications for the server's. A
forged reply must change nothing: the bridge keeps waiting, shows the true
id and reports the true outcome.
"""

import threading
from dataclasses import dataclass

import pytest

from conftest import CLOSED, action, bridge_environment, request_line, shown, unavailable
from forging_proxy import ForgingProxy
from held_replies import HeldReply
from raw_peer import RawPeer, error_reply, method_return
from raw_peer import signal as raw_signal
from test_bus import close_requests, members

ID = 41  # what the mock server answers to Notify
FORGED_ID = 999
REQUEST = request_line(actions=["A", "B"])


def forged_errors(peer, destination, serials):
    return [error_reply(destination, serial) for serial in serials]


def forged_returns(signature, args):
    def replies(peer, destination, serials):
        return [method_return(destination, serial, signature, args) for serial in serials]
    return replies


@dataclass
class Forgery:
    held: str                 # the server method whose reply is held
    replies: object           # (peer, bridge name, serials) -> forged messages
    capabilities: tuple = ("body", "actions")


FORGERIES = {
    "capabilities-without-actions": Forgery("GetCapabilities", forged_returns("as", [[]])),
    "capabilities-error": Forgery("GetCapabilities", forged_errors),
    "notify-other-id": Forgery("Notify", forged_returns("u", [FORGED_ID])),
    "notify-error": Forgery("Notify", forged_errors),
    "close-return": Forgery("CloseNotification", forged_returns("", [])),
    "close-error": Forgery("CloseNotification", forged_errors),
}


def call_serial(bus, bridge_name, member):
    call = bus.monitor.wait_for(
        lambda m: m["type"] == "method_call" and m["sender"] == bridge_name and m["member"] == member,
        f"the bridge's {member} call")
    return call["serial"]


def forge(bus, server, bridge, forgery):
    """Runs the bridge up to the held call and, while it waits, delivers
    replies forged by another connection for its serial and those around it."""
    held = HeldReply(server, forgery.held, answer=f"ret = {list(forgery.capabilities)!r}\n"
                     if forgery.held == "GetCapabilities" else None)
    bridge.write(REQUEST)
    if forgery.held == "CloseNotification":
        bridge.wait_for_stdout(shown(ID))
        bridge.write("close\n")
    held.wait_arrived()
    name = bus.bridge_name()
    serial = call_serial(bus, name, forgery.held)
    peer = RawPeer(bus.address)
    bus.helper_names.add(peer.unique_name)
    peer.send(b"".join(forgery.replies(peer, name, range(max(1, serial - 8), min(serial + 9, 1 << 32)))))
    peer.sync()
    assert bridge.stays_quiet(), "the bridge acted on a forged reply"
    held.release()
    return peer, name


def assert_true_outcome_despite_the_sprayer(bus, server, bridge, peer, name):
    """The sprayer claims a button press for the true id and for its own;
    only the server's own press counts."""
    bridge.wait_for_stdout(shown(ID))
    for notification_id in (ID, FORGED_ID):
        peer.send(raw_signal("ActionInvoked", "us", [notification_id, "action-0"], destination=name))
    peer.sync()
    server.emit("ActionInvoked", "us", [ID, "action-1"])
    assert bridge.finish() == 0
    assert (bridge.stdout, bridge.stderr) == (shown(ID) + action(1) + CLOSED, "")
    assert close_requests(bus, name) == [[ID]]


@pytest.mark.parametrize("forgery", FORGERIES.values(), ids=FORGERIES.keys())
def test_forged_replies_change_nothing(bus, server, start_bridge, forgery):
    bridge = start_bridge(bus.bridge_env())
    peer, name = forge(bus, server, bridge, forgery)

    if forgery.held == "CloseNotification":
        assert bridge.finish() == 0
        assert (bridge.stdout, bridge.stderr) == (shown(ID) + CLOSED, "")
    else:
        assert_true_outcome_despite_the_sprayer(bus, server, bridge, peer, name)


# What each call could plausibly be answered with; GetNameOwner names the
# sprayer as the server.
PLAUSIBLE = {
    "GetCapabilities": ("as", [[]]),
    "AddMatch": ("", []),
    "GetNameOwner": ("s", None),
    "Notify": ("u", [FORGED_ID]),
    "CloseNotification": ("", []),
}


@pytest.mark.parametrize("kind", ["return", "error"])
@pytest.mark.parametrize("member", PLAUSIBLE)
def test_a_reply_from_another_connection_ahead_of_the_true_one_is_ignored(bus, server, start_bridge, member, kind):
    # Every call of `member` finds a reply from the sprayer's connection
    # already waiting, with the call's serial (see forging_proxy.py).
    peer = RawPeer(bus.address)
    bus.helper_names.add(peer.unique_name)

    def forge(call_member, serial, bridge_name):
        if call_member != member:
            return []
        if kind == "error":
            return [error_reply(bridge_name, serial, sender=peer.unique_name)]
        signature, args = PLAUSIBLE[member]
        return [method_return(bridge_name, serial, signature, [peer.unique_name] if args is None else args,
                              sender=peer.unique_name)]

    proxy = ForgingProxy(bus.directory / "proxy", bus.socket_path, forge)
    try:
        held = HeldReply(server, "CloseNotification") if member == "CloseNotification" else None
        bridge = start_bridge(bridge_environment(DBUS_SESSION_BUS_ADDRESS=proxy.address))
        bridge.write(REQUEST)
        if member != "CloseNotification":
            assert_true_outcome_despite_the_sprayer(bus, server, bridge, peer, bus.bridge_name())
        else:
            bridge.wait_for_stdout(shown(ID))
            bridge.write("close\n")
            held.wait_arrived()
            assert bridge.stays_quiet(), "closed before the server answered"
            held.release()
            assert bridge.finish() == 0
            assert (bridge.stdout, bridge.stderr) == (shown(ID) + CLOSED, "")
        assert member in proxy.forged_calls
    finally:
        proxy.close()


def test_forged_actions_capability_does_not_override_the_server(bus, server, start_bridge):
    bridge = start_bridge(bus.bridge_env())
    forge(bus, server, bridge, Forgery("GetCapabilities", forged_returns("as", [["actions"]]), capabilities=("body",)))
    assert bridge.finish() == 0
    assert (bridge.stdout, bridge.stderr) == (unavailable("notification-actions-unsupported"), "")
    assert "Notify" not in members(bus.calls_from(bus.bridge_name()))


class Sprayer:
    """Sprays plausible replies to every early call, without pause, at the
    unique name that the next connection to the bus will get (the daemon
    hands them out in order), for the serials that the bridge's bus library
    counts up from 1 (Hello is 1): only the check of who answered stops it."""

    def __init__(self, bus):
        self.peer = RawPeer(bus.address)
        bus.helper_names.add(self.peer.unique_name)
        prefix, number = self.peer.unique_name.rsplit(".", 1)
        self.target = f"{prefix}.{int(number) + 1}"
        burst = [method_return(self.target, 2, "as", [["actions"]])]
        burst += [method_return(self.target, serial, "s", [self.peer.unique_name]) for serial in range(3, 8)]
        burst += [method_return(self.target, 8, "u", [FORGED_ID])]
        self._burst = b"".join(burst)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._spray, daemon=True)
        self._thread.start()

    def _spray(self):
        while not self._stop.is_set():
            self.peer.send(self._burst)

    def stop(self):
        self._stop.set()
        self._thread.join()


def test_forged_replies_without_a_server_show_nothing(bus, start_bridge):
    # No notification server: the daemon answers GetCapabilities with an
    # error, and the sprayer claims "actions", the ownership of the name and
    # an id.
    sprayer = Sprayer(bus)
    try:
        bridge = start_bridge(bus.bridge_env())
        bridge.write(REQUEST)
        status = bridge.finish()
    finally:
        sprayer.stop()
    assert bus.bridge_name() == sprayer.target
    assert (status, bridge.stdout, bridge.stderr) == (0, unavailable("notification-capabilities-unavailable"), "")
