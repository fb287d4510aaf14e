"""Replies that the mock notification server (or the mock portal) holds
back until the test lets them go, so that a hostile peer can act while the
bridge waits on a call.

The mock runs the method's code in its only thread: it marks the call's
arrival with a file, runs optional code of the test's (a flood from the
server's own connection, for instance), then polls for a second file, and
only then answers as it would by default.
"""

from conftest import CLOSED, REQUEST, NotificationServer, action, shown, wait_until

ID = 41  # the mock's first id

# The default answer of each method that a test can hold.
ANSWERS = {
    "GetCapabilities": ("", "as", "ret = ['body', 'actions']\n"),
    "Notify": (NotificationServer.NOTIFY_SIGNATURE, "u", "ret = 41\n"),
    "CloseNotification": ("u", "", "self.EmitSignal('', 'NotificationClosed', 'uu', [args[0], 3])\n"),
    "AddNotification": ("sa{sv}", "", ""),
}


class HeldReply:
    """The reply to the next call of `member`, held until `release`; with
    `when` (a Python condition on the call's `args`), only calls that meet
    it are held, and the others are answered at once. `server` is a
    NotificationServer or a MockPortal."""

    def __init__(self, server, member, before_hold="", answer=None, when="True"):
        self.server = server
        self.member = member
        directory = server.bus.directory
        self._arrived = directory / f"{member}.arrived"
        self._released = directory / f"{member}.released"
        in_signature, out_signature, default_answer = ANSWERS[member]
        answer = default_answer if answer is None else answer
        hold = (f"open({str(self._arrived)!r}, 'w').close()\n"
                + before_hold
                + "import os, time\n"
                f"while not os.path.exists({str(self._released)!r}):\n"
                "    time.sleep(0.005)\n")
        code = f"if {when}:\n" + "".join("    " + line + "\n" for line in hold.splitlines()) + answer
        server.set_method(member, in_signature, out_signature, code)

    def wait_arrived(self):
        wait_until(self._arrived.exists, f"the bridge's {self.member} call to reach the server")

    def release(self):
        """Lets the reply go and returns once the daemon has routed it: the
        mock handles its calls in order, so its answer to a call made now
        follows the held reply. (Not a Peer.Ping: libdbus would answer
        that in the monitor too, and the daemon drops a monitor that sends.)"""
        self._released.touch()
        self.server.calls()


def run_to_stage(bus, server, start_bridge, stage, **bridge_options):
    """A bridge waiting for the Notify reply ("Notify", held) or for the
    outcome ("waiting"); returns it and the held reply, if any."""
    held = HeldReply(server, "Notify") if stage == "Notify" else None
    bridge = start_bridge(bus.bridge_env(), **bridge_options)
    bridge.write(REQUEST)
    if held:
        held.wait_arrived()
    else:
        bridge.wait_for_stdout(shown(ID))
    return bridge, held


def finish_with_a_press(bridge, server, held):
    """Lets a held Notify reply go, then the server's press ends the run as
    it always does."""
    if held:
        held.release()
        bridge.wait_for_stdout(shown(ID))
    server.emit("ActionInvoked", "us", [ID, "action-0"])
    assert bridge.finish() == 0
    assert (bridge.stdout, bridge.stderr) == (shown(ID) + action(0) + CLOSED, "")
