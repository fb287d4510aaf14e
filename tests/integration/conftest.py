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

import contextlib
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import dbus
import dbus.bus
import dbus.lowlevel
import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]
BRIDGE_BINARY = Path(os.environ.get("BRIDGE_BINARY") or REPO_ROOT / "build" / "notification-actions-linux")
PYTHON = sys.executable
MONITOR_SCRIPT = Path(__file__).resolve().with_name("bus_monitor.py")

# Upper bound for any single wait on the bridge, the bus or a helper.
WAIT = 5.0
# Backstop for a whole test, in case a wait was forgotten somewhere.
TEST_DEADLINE = 120

UNREACHABLE_BUS = "unix:path=/nonexistent/bus"

NOTIFICATIONS = "org.freedesktop.Notifications"
NOTIFICATIONS_PATH = "/org/freedesktop/Notifications"
DBUS = "org.freedesktop.DBus"
DBUS_PATH = "/org/freedesktop/DBus"
MOCK_IFACE = "org.freedesktop.DBus.Mock"

REQUEST = '{"title":"T","body":"B","actions":["A"]}\n'


def stop_process(proc):
    """Asks a helper process to end, and makes sure that it has."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(WAIT)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(WAIT)


def request_line(title="T", body="B", actions=("A",)):
    return json.dumps({"title": title, "body": body, "actions": list(actions)}, ensure_ascii=False) + "\n"


def shown(notification_id):
    return '{"event":"shown","notification_id":%d}\n' % notification_id


CLICK = '{"event":"click"}\n'
CLOSED = '{"event":"closed"}\n'


def action(index):
    return '{"event":"action","index":%d}\n' % index


def unavailable(reason):
    return '{"event":"unavailable","reason":"%s"}\n' % reason


def bridge_environment(**variables):
    """A minimal environment: only what is given (plus sanitizer settings),
    so nothing can lead the bridge to the user's own bus."""
    env = {k: v for k, v in os.environ.items() if k.split("_")[0] in ("ASAN", "UBSAN", "LSAN")}
    env.update({k: v for k, v in variables.items() if v is not None})
    return env


@pytest.fixture(autouse=True)
def test_deadline():
    def expired(_signum, _frame):
        raise TimeoutError(f"test still running after {TEST_DEADLINE} s")

    previous = signal.signal(signal.SIGALRM, expired)
    signal.alarm(TEST_DEADLINE)
    yield
    signal.alarm(0)
    signal.signal(signal.SIGALRM, previous)


def wait_until(predicate, what, timeout=WAIT, step=0.01):
    deadline = time.monotonic() + timeout
    while True:
        result = predicate()
        if result:
            return result
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(step)


class Bridge:
    """One run of the bridge with its three standard streams.

    Output is collected without threads (select on the pipes), so the test
    can close its end of standard output and the bridge sees a real broken
    pipe. `close_fds_at_start` names descriptors (0, 1, 2) that the child
    starts with closed.
    """

    def __init__(self, env, args=(), close_fds_at_start=(), nonblocking_stdin=False):
        assert BRIDGE_BINARY.is_file(), f"bridge binary not built: {BRIDGE_BINARY}"

        def close_descriptors():
            for fd in close_fds_at_start:
                os.close(fd)

        stdin = subprocess.PIPE
        if nonblocking_stdin:
            # O_NONBLOCK belongs to the open pipe end, so the child gets it.
            stdin, stdin_writer = os.pipe()
            os.set_blocking(stdin, False)
        self.proc = subprocess.Popen(
            [str(BRIDGE_BINARY), *args],
            stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=env, preexec_fn=close_descriptors if close_fds_at_start else None)
        if nonblocking_stdin:
            os.close(stdin)
            self._stdin = os.fdopen(stdin_writer, "wb")
        else:
            self._stdin = self.proc.stdin
        self._out = bytearray()
        self._err = bytearray()
        self._open = {self.proc.stdout.fileno(): self._out, self.proc.stderr.fileno(): self._err}

    # Standard input.
    def write(self, data):
        if isinstance(data, str):
            data = data.encode()
        self._stdin.write(data)
        self._stdin.flush()

    def close_stdin(self):
        self._stdin.close()

    # Standard output and error.
    def close_stdout(self):
        fd = self.proc.stdout.fileno()
        self._open.pop(fd, None)
        self.proc.stdout.close()

    def _pump(self, timeout):
        if not self._open:
            time.sleep(timeout)
            return
        ready, _, _ = select.select(list(self._open), [], [], timeout)
        for fd in ready:
            chunk = os.read(fd, 65536)
            if chunk:
                self._open[fd] += chunk
            else:
                del self._open[fd]

    @property
    def stdout(self):
        return self._out.decode("utf-8", "replace")

    @property
    def stderr(self):
        return self._err.decode("utf-8", "replace")

    def wait_for_stdout(self, expected, timeout=WAIT):
        """Waits until standard output holds at least len(expected) bytes (or
        has ended), then checks that it starts with `expected`."""
        expected_bytes = expected.encode()
        deadline = time.monotonic() + timeout
        while len(self._out) < len(expected_bytes) and self.proc.stdout.fileno() in self._open:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                break
            self._pump(min(remaining, 0.1))
        assert self.stdout.startswith(expected), (
            f"stdout {self.stdout!r} does not start with {expected!r}; stderr {self.stderr!r}; "
            f"status {self.proc.poll()}")

    def finish(self, timeout=WAIT):
        """Waits for the bridge to exit and for both output streams to end;
        returns the exit status."""
        deadline = time.monotonic() + timeout
        while self._open or self.proc.poll() is None:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise AssertionError(
                    f"bridge still running after {timeout} s; stdout {self.stdout!r}, stderr {self.stderr!r}")
            self._pump(min(remaining, 0.1))
        return self.proc.returncode

    def stays_quiet(self, period=0.3):
        """True when, for `period`, the bridge neither wrote nor exited.

        Only ever used after the test has made sure that what it sent has
        reached the bridge's socket; a bridge that wrongly reacts then has
        already done so."""
        before = (bytes(self._out), bytes(self._err))
        deadline = time.monotonic() + period
        while time.monotonic() < deadline:
            self._pump(0.05)
        return self.proc.poll() is None and (bytes(self._out), bytes(self._err)) == before

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(WAIT)
        for stream in (self._stdin, self.proc.stdout, self.proc.stderr):
            try:
                stream.close()
            except (BrokenPipeError, OSError):
                pass


@pytest.fixture
def start_bridge():
    """Starts bridges and kills whatever is left of them after the test."""
    bridges = []

    def start(env, args=(), close_fds_at_start=(), nonblocking_stdin=False):
        bridge = Bridge(env, args, close_fds_at_start, nonblocking_stdin)
        bridges.append(bridge)
        return bridge

    yield start
    for bridge in bridges:
        bridge.kill()


# --- The private bus ---------------------------------------------------------

def address_escape(value):
    """Escapes a value for a D-Bus address (D-Bus Specification, "Server
    Addresses"): bytes outside the optionally-escaped set become %XX."""
    safe = set(b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_/.\\*")
    return "".join(chr(b) if b in safe else "%%%02x" % b for b in value.encode())


class Monitor:
    """A monitor connection (BecomeMonitor) run as a helper process; records
    every message that the daemon routes, in routing order."""

    def __init__(self, address):
        self.messages = []
        self._lock = threading.Lock()
        self.proc = subprocess.Popen([PYTHON, str(MONITOR_SCRIPT), address],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        ready = threading.Event()
        self._thread = threading.Thread(target=self._read, args=(ready,), daemon=True)
        self._thread.start()
        if not ready.wait(WAIT):
            self.proc.kill()
            raise AssertionError("bus monitor did not start")

    def _read(self, ready):
        for line in self.proc.stdout:
            if line == b"ready\n":
                ready.set()
                continue
            message = json.loads(line)
            with self._lock:
                self.messages.append(message)

    def snapshot(self):
        with self._lock:
            return list(self.messages)

    def wait_for(self, predicate, what, timeout=WAIT):
        return wait_until(lambda: next((m for m in self.snapshot() if predicate(m)), None), what, timeout)

    def stop(self):
        stop_process(self.proc)
        self._thread.join(WAIT)


class PrivateBus:
    """A dbus-daemon of our own with no activatable services, the test's
    client connection to it, and a monitor. Its socket is "bus" in
    `directory`. `max_match_rules` limits the match rules of each
    connection."""

    def __init__(self, directory, max_match_rules=None):
        self.directory = Path(directory)
        self.socket_path = self.directory / "bus"
        config = self.directory / "bus.conf"
        limit = ("" if max_match_rules is None else
                 f'<limit name="max_match_rules_per_connection">{max_match_rules}</limit>')
        config.write_text(f"""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={address_escape(str(self.socket_path))}</listen>
  <auth>EXTERNAL</auth>
  {limit}
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
""")
        self.daemon = subprocess.Popen(
            ["dbus-daemon", f"--config-file={config}", "--nofork", "--print-address=1"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.monitor = None
        self.servers = []
        try:
            ready, _, _ = select.select([self.daemon.stdout], [], [], WAIT)
            assert ready, "dbus-daemon did not start"
            self.address = self.daemon.stdout.readline().decode().strip()
            assert self.address, "dbus-daemon printed no address"

            self.monitor = Monitor(self.address)
            self.client = self.connect()
            self.helper_names = {self.client.get_unique_name()}
        except BaseException:
            self.close()
            raise

    def connect(self):
        """A new client connection to this bus, without a main loop."""
        connection = dbus.bus.BusConnection(self.address)
        connection.set_exit_on_disconnect(False)
        return connection

    def call_daemon(self, member, signature="", args=()):
        return self.client.call_blocking(DBUS, DBUS_PATH, DBUS, member, signature, args, timeout=WAIT)

    def owner_of(self, name):
        try:
            return str(self.call_daemon("GetNameOwner", "s", (name,)))
        except dbus.exceptions.DBusException:
            return None

    def bridge_env(self, **extra):
        return bridge_environment(DBUS_SESSION_BUS_ADDRESS=self.address, **extra)

    def kill_daemon(self):
        self.daemon.kill()
        self.daemon.wait(WAIT)

    # What the bridges said on the bus.
    def bridge_names(self):
        """Unique names of the connections that are not the harness's own
        (the bridges), in the order they said Hello."""
        return [m["sender"] for m in self.monitor.snapshot()
                if m["type"] == "method_call" and m["member"] == "Hello"
                and m["sender"] not in self.helper_names]

    def bridge_name(self):
        return wait_until(lambda: (self.bridge_names() or [None])[0], "the bridge's Hello")

    def wait_gone(self, name):
        """Waits until the daemon has dropped the connection `name`: every
        message that it sent has been routed by then."""
        self.monitor.wait_for(
            lambda m: m["type"] == "signal" and m["member"] == "NameOwnerChanged"
            and m["sender"] == DBUS and m["args"] == [name, name, ""],
            f"{name} to leave the bus")

    def calls_from(self, name, settle=True):
        """The method calls that `name` sent, in order; waits first until it
        has left the bus, so that none is still on its way."""
        if settle:
            self.wait_gone(name)
        return [m for m in self.monitor.snapshot() if m["type"] == "method_call" and m["sender"] == name]

    def close(self):
        for server in self.servers:
            server.stop()
        if self.daemon.poll() is None:
            self.daemon.terminate()
            self.daemon.wait(WAIT)
        if self.monitor is not None:
            self.monitor.stop()
        self.daemon.stdout.close()


@contextlib.contextmanager
def private_bus(prefix="nal-bus-", **options):
    directory = tempfile.mkdtemp(prefix=prefix)
    try:
        started = PrivateBus(directory, **options)
        try:
            yield started
        finally:
            started.close()
    finally:
        shutil.rmtree(directory, ignore_errors=True)


@pytest.fixture
def bus():
    with private_bus() as started:
        yield started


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
            "the mock notification server to own its name")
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
        return self._object.get_dbus_method(member, MOCK_IFACE)(*args, timeout=WAIT)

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
