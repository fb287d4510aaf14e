"""Harness for the black-box tests of the bridge binary.

Everything here runs the built program as a child process, the way a parent
application does, and never touches the user's own session bus:

- process-level runs get an address that cannot be reached;
- bus runs get a private dbus-daemon of their own (`bus` fixture), watched by
  a monitor connection that records every message in routing order, and a
  notification server mocked with python-dbusmock (`server` fixture) whose
  replies and signals each test sets up.

Every wait is bounded, so a bridge that hangs fails its test instead of the
whole run.
"""

import select
import socket
import subprocess
import os
import threading

import dbus
import dbus.lowlevel
import pytest

from bridge_process import (  # noqa: F401 (re-exported to the test modules)
    BRIDGE_BINARY, CLICK, CLOSED, HELPER_WAIT, WAIT, Bridge, action, bridge_environment, deadline, request_line,
    shown, stop_process, unavailable, wait_until)
from private_bus import (  # noqa: F401
    BUS_DAEMON, DBUS, DBUS_PATH, NOTIFICATIONS, NOTIFICATIONS_PATH, PYTHON, Monitor, PrivateBus, address_escape,
    private_bus)

# Backstop for a whole test, in case a wait was forgotten somewhere.
TEST_DEADLINE = 120

UNREACHABLE_BUS = "unix:path=/nonexistent/bus"

MOCK_IFACE = "org.freedesktop.DBus.Mock"

REQUEST = '{"title":"T","body":"B","actions":["A"]}\n'


# dbus-broker is started in a mount namespace of its own (broker_launch.py),
# which takes root. Without it the whole run is skipped, and the exit status
# tells CTest so (SKIP_RETURN_CODE).
BROKER_NEEDS_ROOT = BUS_DAEMON == "dbus-broker" and os.geteuid() != 0
SKIPPED = 77


def pytest_collection_modifyitems(items):
    if BROKER_NEEDS_ROOT:
        skip = pytest.mark.skip(reason="dbus-broker is started in a mount namespace of its own, which needs root")
        for item in items:
            item.add_marker(skip)


def pytest_sessionfinish(session, exitstatus):
    if BROKER_NEEDS_ROOT and exitstatus == pytest.ExitCode.OK:
        session.exitstatus = SKIPPED


@pytest.fixture(autouse=True)
def test_deadline():
    with deadline(TEST_DEADLINE):
        yield


@pytest.fixture
def start_bridge():
    """Starts bridges and kills whatever is left of them after the test."""
    bridges = []

    def start(env, args=(), close_fds_at_start=(), nonblocking_stdin=False, input_ahead=b"", limits=None):
        bridge = Bridge(env, args, close_fds_at_start, nonblocking_stdin, input_ahead, limits)
        bridges.append(bridge)
        return bridge

    yield start
    for bridge in bridges:
        bridge.kill()



@pytest.fixture
def bus():
    with private_bus() as started:
        yield started


@pytest.fixture
def unmonitored_bus():
    """A bus without a monitor, for messages that a monitor cannot take:
    every libdbus connection answers the Peer calls that it sees, a monitor
    included, and the daemon drops a monitor that sends; descriptors sent
    to a bridge would reach the monitor too."""
    with private_bus(monitor=False) as started:
        yield started


def unique_names(bus):
    return {str(n) for n in bus.call_daemon("ListNames") if n.startswith(":")}


def new_connection(bus, before):
    """The one unique name that was not on the bus before: the bridge's."""
    def find():
        names = unique_names(bus) - before
        return names.pop() if len(names) == 1 else None
    return wait_until(find, "the bridge's connection")


def dbus_value(signature_char, value):
    types = {"u": dbus.UInt32, "i": dbus.Int32, "s": dbus.String, "t": dbus.UInt64}
    return types[signature_char](value)


def typed_args(signature, args):
    """Arguments for the mock's EmitSignal, whose `av` would otherwise turn
    every integer into an INT32."""
    assert len(signature) == len(args), "one basic type per argument"
    return dbus.Array([dbus_value(c, a) for c, a in zip(signature, args)], signature="v")


class NotificationServer:
    """A notification server on the private bus, mocked with python-dbusmock
    in a process of its own.

    By default it offers the capabilities "body" and "actions", answers
    Notify with ids counting up from `first_id`, and answers
    CloseNotification the way real servers do: it emits NotificationClosed
    (reason 3) for the id before replying. Tests replace any method with
    `set_method`, or add code that runs inside Notify before its reply with
    `before_notify_reply` (signals emitted there reach the bridge before
    the id does).
    """

    NOTIFY_SIGNATURE = "susssasa{sv}i"

    def __init__(self, bus, capabilities=("body", "actions"), first_id=41):
        self.bus = bus
        previous_owner = bus.owner_of(NOTIFICATIONS)
        self.proc = subprocess.Popen(
            [PYTHON, "-m", "dbusmock", "--session", NOTIFICATIONS, NOTIFICATIONS_PATH, NOTIFICATIONS],
            env={**os.environ, "DBUS_SESSION_BUS_ADDRESS": bus.address},
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # dbusmock takes the name over from an earlier owner (it asks with
        # replace-existing, and allows its own replacement).
        self.unique_name = wait_until(
            lambda: (lambda owner: owner if owner and owner != previous_owner else None)(bus.owner_of(NOTIFICATIONS)),
            "the mock notification server to own its name", HELPER_WAIT)
        bus.helper_names.add(self.unique_name)
        bus.servers.append(self)
        # Addressed by unique name, so it stays reachable after losing the
        # well-known name.
        self._object = bus.client.get_object(self.unique_name, NOTIFICATIONS_PATH, introspect=False)
        self._first_id = first_id
        self._before_notify_reply = ""
        self.set_capabilities(capabilities)
        self._install_notify()
        self.set_method("CloseNotification", "u", "",
                        "self.EmitSignal('', 'NotificationClosed', 'uu', [args[0], 3])")

    def _mock(self, member, *args):
        return self._object.get_dbus_method(member, MOCK_IFACE)(*args, timeout=HELPER_WAIT)

    def set_method(self, name, in_signature, out_signature, code):
        self._mock("AddMethod", "", name, in_signature, out_signature, code)

    def set_capabilities(self, capabilities, signature="as"):
        self.set_method("GetCapabilities", "", signature, f"ret = {list(capabilities)!r}")

    def _install_notify(self):
        code = (f"nid = self.__dict__.setdefault('next_id', {self._first_id})\n"
                "self.next_id = (nid + 1) % 4294967296\n"
                + self._before_notify_reply + "ret = nid\n")
        self.set_method("Notify", self.NOTIFY_SIGNATURE, "u", code)

    @staticmethod
    def _emissions(signals, server="self", new_id="nid"):
        calls = []
        for member, signature, args in signals:
            values = ", ".join(new_id if a == "ID" else repr(a) for a in args)
            calls.append(f"{server}.EmitSignal('', {member!r}, {signature!r}, [{values}])")
        return calls

    def before_notify_reply(self, *signals):
        """Signals to emit inside Notify, before the reply; each is (member,
        signature, args) where the string "ID" in args stands for the new id."""
        self._before_notify_reply = "".join(line + "\n" for line in self._emissions(signals))
        self._install_notify()

    def right_after_notify_reply(self, *signals):
        """The same signals, emitted back to back as soon as the reply has
        gone out (the mock's main loop runs them when Notify has returned)."""
        emissions = ", ".join(self._emissions(signals, server="s", new_id="n"))
        self._before_notify_reply = ("from gi.repository import GLib\n"
                                     f"GLib.idle_add(lambda s=self, n=nid: [{emissions}] and False)\n")
        self._install_notify()

    def emit(self, member, signature, args, destination=None):
        """Emits a signal from the server's connection and returns once the
        daemon has routed it (the mock sends it before its reply to us)."""
        typed = typed_args(signature, args)
        if destination is None:
            self._mock("EmitSignal", "", member, signature, typed)
        else:
            self._mock("EmitSignalDetailed", "", member, signature, typed, {"destination": destination})

    def calls(self):
        """The names of the methods of the service called so far (the mock's
        own interface aside)."""
        return [str(call[1]) for call in self._mock("GetCalls")]

    def stop(self):
        stop_process(self.proc)


@pytest.fixture
def server(bus):
    return NotificationServer(bus)


def send_signal(connection, member, signature, args, destination=None,
                path=NOTIFICATIONS_PATH, interface=NOTIFICATIONS):
    """Sends a signal (by default with the notification service's path and
    interface) from a connection that does not own the name it pretends to
    speak for, and waits until the daemon has routed it (a round trip on the
    same connection comes after it)."""
    message = dbus.lowlevel.SignalMessage(path, interface, member)
    message.append(*[dbus_value(c, a) for c, a in zip(signature, args)], signature=signature)
    if destination is not None:
        message.set_destination(destination)
    connection.send_message(message)
    connection.call_blocking(DBUS, DBUS_PATH, DBUS, "GetId", "", (), timeout=WAIT)


class RefusingSocket:
    """A Unix socket that accepts connections and closes them at once, as a
    bus that refuses every client would."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(str(path))
        self.sock.listen(8)
        self._stop = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stop:
            ready, _, _ = select.select([self.sock], [], [], 0.05)
            if ready:
                connection, _ = self.sock.accept()
                connection.close()

    def close(self):
        self._stop = True
        self._thread.join(WAIT)
        self.sock.close()


class RejectingBus:
    """A Unix socket that speaks only the start of the bus handshake: it
    answers each AUTH line of the client with `reply` (REJECTED, say),
    ignores every other line and keeps the connection open, as a bus that
    accepts no one may. The lines it received are in `lines`."""

    def __init__(self, path, reply):
        self.path = path
        self.lines = []
        self._reply = reply
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(str(path))
        self.sock.listen(8)
        self._connections = []
        self._stop = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        pending = {}
        while not self._stop:
            ready, _, _ = select.select([self.sock, *pending], [], [], 0.05)
            for end in ready:
                if end is self.sock:
                    connection, _ = self.sock.accept()
                    self._connections.append(connection)
                    pending[connection] = b""
                    continue
                data = end.recv(4096)
                if not data:  # the client went away; the fake bus never does
                    del pending[end]
                    continue
                pending[end] += data
                while b"\r\n" in pending[end]:
                    line, _, pending[end] = pending[end].partition(b"\r\n")
                    self.lines.append(line.lstrip(b"\0"))
                    answer = self._answer(self.lines[-1])
                    if answer:
                        end.sendall(answer)

    def _answer(self, line):
        return self._reply if line.startswith(b"AUTH") else None

    def close(self):
        self._stop = True
        self._thread.join(WAIT)
        for connection in self._connections:
            connection.close()
        self.sock.close()


class TalkingBus(RejectingBus):
    """A fake bus that answers the client's first line with `first` and
    every later line with `then`, however long the client goes on: a
    handshake that never reaches OK."""

    def __init__(self, path, first, then):
        self._then = then
        super().__init__(path, first)

    def _answer(self, line):
        return self._reply if len(self.lines) == 1 else self._then
