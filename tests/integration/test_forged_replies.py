"""Method returns and errors forged by another connection on the bus.

The session bus lets any connection send a reply to a call it never
received (the stock policy allows sending to any destination), and the
bridge's call serials are the same in every run. A reply is to be believed
only from the connection that the call went to: the bus daemon for its own
methods, the owner of org.freedesktop.Notifications for the server's. A
forged reply must change nothing: the bridge keeps waiting, shows the true
id and reports the true outcome.
"""

import os
import signal
import threading
from dataclasses import dataclass

import pytest

from conftest import CLOSED, action, request_line, shown, unavailable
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


def the_sprayer_as_owner(peer, destination, serials):
    """Every call answered as GetNameOwner would be, naming the sprayer."""
    return [method_return(destination, serial, "s", [peer.unique_name]) for serial in serials]


@dataclass
class Forgery:
    held: str                 # the server method whose reply is held
    replies: object           # (peer, bridge name, serials) -> forged messages
    ahead: bool = False       # forge the replies to the calls that follow `held`
    capabilities: tuple = ("body", "actions")


FORGERIES = {
    "capabilities-without-actions": Forgery("GetCapabilities", forged_returns("as", [[]])),
    "capabilities-error": Forgery("GetCapabilities", forged_errors),
    "subscriptions-error": Forgery("GetCapabilities", forged_errors, ahead=True),
    "subscriptions-owner-is-the-sprayer": Forgery("GetCapabilities", the_sprayer_as_owner, ahead=True),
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
    """Runs the bridge up to the held call and delivers the forged replies.

    Replies to the server's methods are forged while the held call waits,
    for its serial and those around it. Replies to the bus daemon's methods
    cannot be outrun once the call is made (the daemon answers at once), so
    they are placed in the bridge's socket before the call: the bridge is
    stopped while the GetCapabilities reply and then the forged replies to
    the next serials are routed to it."""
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
    if forgery.ahead:
        os.kill(bridge.proc.pid, signal.SIGSTOP)
        held.release()
        peer.send(b"".join(forgery.replies(peer, name, range(serial + 1, serial + 6))))
        peer.sync()
        os.kill(bridge.proc.pid, signal.SIGCONT)
    else:
        peer.send(b"".join(forgery.replies(peer, name, range(max(1, serial - 8), serial + 9))))
        peer.sync()
        assert bridge.stays_quiet(), "the bridge acted on a forged reply"
        held.release()
    return peer, name


@pytest.mark.parametrize("forgery", FORGERIES.values(), ids=FORGERIES.keys())
def test_forged_replies_change_nothing(bus, server, start_bridge, forgery):
    bridge = start_bridge(bus.bridge_env())
    peer, name = forge(bus, server, bridge, forgery)

    if forgery.held == "CloseNotification":
        assert bridge.finish() == 0
        assert (bridge.stdout, bridge.stderr) == (shown(ID) + CLOSED, "")
        return
    bridge.wait_for_stdout(shown(ID))
    # The sprayer claims a button press for the true id and for its own.
    for notification_id in (ID, FORGED_ID):
        peer.send(raw_signal("ActionInvoked", "us", [notification_id, "action-0"], destination=name))
    peer.sync()
    assert bridge.stays_quiet()
    server.emit("ActionInvoked", "us", [ID, "action-1"])
    assert bridge.finish() == 0
    assert (bridge.stdout, bridge.stderr) == (shown(ID) + action(1) + CLOSED, "")
    assert close_requests(bus, name) == [[ID]]


def test_forged_actions_capability_does_not_override_the_server(bus, server, start_bridge):
    bridge = start_bridge(bus.bridge_env())
    forge(bus, server, bridge, Forgery("GetCapabilities", forged_returns("as", [["actions"]]), capabilities=("body",)))
    assert bridge.finish() == 0
    assert (bridge.stdout, bridge.stderr) == (unavailable("notification-actions-unsupported"), "")
    assert "Notify" not in members(bus.calls_from(bus.bridge_name()))


class Sprayer:
    """Sprays plausible replies to every early call, without pause, at the
    unique name that the next connection to the bus will get (the daemon
    hands them out in order)."""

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
