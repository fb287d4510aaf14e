"""The parents in examples/, run as an application author would run them,
against a notification server on a private bus: every outcome each one
handles, both ways to withdraw, a server that never answers, and a Ctrl-C
in the terminal, so that the examples cannot drift from the bridge.

The server is the integration tests' mock, pressed by emitting its signals.
"""

import os
import select
import signal
import subprocess
import sys
import time
from pathlib import Path

import dbus
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "integration"))

from conftest import (  # noqa: E402
    BRIDGE_BINARY, NOTIFICATIONS, UNREACHABLE_BUS, WAIT, NotificationServer, bridge_environment, bus,  # noqa: F401
    test_deadline, wait_until)  # noqa: F401

REPO_ROOT = Path(__file__).resolve().parents[2]
EXAMPLES = REPO_ROOT / "examples"
CPP_EXAMPLE = Path(os.environ.get("CPP_EXAMPLE") or REPO_ROOT / "build" / "examples" / "notify_example")

PARENTS = {
    "python": ["/usr/bin/python3", str(EXAMPLES / "notify.py")],
    "node": ["node", str(EXAMPLES / "notify.mjs")],
    "cpp": [str(CPP_EXAMPLE)],
}

BODY = "Saved <notes>.txt & more"
# What the parent sends for BODY: escaped, so that it shows as typed.
BODY_SENT = "Saved &lt;notes&gt;.txt &amp; more"


class Desktop:
    """The mock server, with the user's presses of a real one's driver."""

    def __init__(self, bus, capabilities=("body", "actions")):
        self.bus = bus
        self.server = NotificationServer(bus, capabilities=capabilities)

    def press_default(self, notification_id):
        self.server.emit("ActionInvoked", "us", [notification_id, "default"])

    def press_button(self, notification_id, index):
        self.server.emit("ActionInvoked", "us", [notification_id, f"action-{index}"])

    def close_by_server(self, notification_id):
        self.server.emit("NotificationClosed", "uu", [notification_id, 2])

    def is_shown(self, notification_id):
        return not any(m["member"] in ("CloseNotification", "NotificationClosed") and m["args"][:1] == [notification_id]
                       for m in self.bus.monitor.snapshot())

    def notify_calls(self):
        return [m for m in self.bus.monitor.snapshot() if m["type"] == "method_call" and m["member"] == "Notify"]


class Parent:
    """One run of an example parent, in a session of its own as if started
    from its own terminal."""

    def __init__(self, language, args, address):
        env = bridge_environment(DBUS_SESSION_BUS_ADDRESS=address, NOTIFICATION_BRIDGE=str(BRIDGE_BINARY),
                                 PATH=os.environ["PATH"])
        self.proc = subprocess.Popen(PARENTS[language] + list(args), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                                     start_new_session=True)
        self.out, self.err = b"", b""

    def _pump(self, timeout):
        streams = [s for s in (self.proc.stdout, self.proc.stderr) if not s.closed]
        ready, _, _ = select.select(streams, [], [], timeout)
        for stream in ready:
            chunk = os.read(stream.fileno(), 65536)
            if not chunk:
                stream.close()
            elif stream is self.proc.stdout:
                self.out += chunk
            else:
                self.err += chunk

    def line(self, timeout=WAIT):
        """The next line of standard output that has not been taken yet."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self.out and not self.proc.stdout.closed and time.monotonic() < deadline:
            self._pump(deadline - time.monotonic())
        assert b"\n" in self.out, f"no line from the parent: {self.out!r}, stderr {self.err!r}"
        line, self.out = self.out.split(b"\n", 1)
        return line.decode()

    def finish(self, timeout=WAIT):
        """Waits for the parent to end; returns (status, rest of stdout, stderr)."""
        deadline = time.monotonic() + timeout
        while not (self.proc.stdout.closed and self.proc.stderr.closed):
            assert time.monotonic() < deadline, f"parent still running: {self.out!r}, {self.err!r}"
            self._pump(deadline - time.monotonic())
        return self.proc.wait(timeout), self.out.decode(), self.err.decode()

    def kill(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()


@pytest.fixture(params=sorted(PARENTS))
def language(request):
    return request.param


@pytest.fixture
def run_parent(language):
    parents = []

    def run(args, address):
        parents.append(Parent(language, args, address))
        return parents[-1]

    yield run
    for parent in parents:
        parent.kill()


@pytest.fixture
def desktop(bus):
    return Desktop(bus)


def shown(parent):
    line = parent.line()
    assert line.startswith("shown "), line
    return int(line.split()[1])


@pytest.mark.parametrize("act, lines", [
    (lambda d, n: d.press_default(n), "clicked\nclosed\n"),
    (lambda d, n: d.press_button(n, 0), "chose 0 Open\nclosed\n"),
    (lambda d, n: d.press_button(n, 1), "chose 1 Later\nclosed\n"),
    (lambda d, n: d.close_by_server(n), "closed\n"),
], ids=["click", "first-button", "second-button", "closed-by-server"])
def test_each_outcome_is_reported(desktop, run_parent, act, lines):
    parent = run_parent(["Build done", BODY, "Open", "Later"], desktop.bus.address)
    notification_id = shown(parent)
    act(desktop, notification_id)
    assert parent.finish() == (0, lines, "")
    assert not desktop.is_shown(notification_id)
    [notify] = desktop.notify_calls()
    assert notify["args"][3:6] == ["Build done", BODY_SENT, ["default", "View", "action-0", "Open", "action-1", "Later"]]


@pytest.mark.parametrize("option, lines", [
    ("--close-after", "withdrawing with close\nclosed\n"),
    ("--end-after", "withdrawing by ending input\n"),
])
def test_the_parent_withdraws_the_notification(desktop, run_parent, option, lines):
    parent = run_parent([option, "0.2", "T", "B", "Open"], desktop.bus.address)
    notification_id = shown(parent)
    assert parent.finish() == (0, lines, "")
    wait_until(lambda: not desktop.is_shown(notification_id), "the notification to be withdrawn")


@pytest.mark.parametrize("capabilities, address, reason", [
    (("body",), None, "notification-actions-unsupported"),
    (None, None, "notification-capabilities-unavailable"),
    (None, UNREACHABLE_BUS, "session-bus-unavailable"),
], ids=["no-actions", "no-server", "no-bus"])
def test_unavailable_falls_back(bus, run_parent, capabilities, address, reason):
    if capabilities is not None:
        Desktop(bus, capabilities)
    parent = run_parent(["T", "B", "Open"], address or bus.address)
    assert parent.finish() == (0, f"unavailable {reason}: T: B\n", "")


@pytest.mark.parametrize("args, error", [
    (["", "B", "Open"], "notification title must contain between 1 and 1024 bytes"),
    (["T", "B", "1", "2", "3", "4", "5"], "notification must contain between 1 and 4 actions"),
])
def test_a_failure_reports_the_bridges_status_and_error_line(desktop, run_parent, args, error):
    parent = run_parent(args, desktop.bus.address)
    assert parent.finish() == (1, "", f"bridge failed with status 1: {error}\n")


def test_a_server_that_never_answers_is_given_up_on(bus, run_parent):
    # Owns the name and never reads: GetCapabilities waits for ever.
    silent = bus.connect()
    silent.request_name(NOTIFICATIONS)
    bus.helper_names.add(silent.get_unique_name())
    parent = run_parent(["--shown-within", "1", "T", "B", "Open"], bus.address)
    assert parent.finish() == (0, "no answer within 1 s: T: B\n", "")
    bus.wait_gone(bus.bridge_name())


def test_ctrl_c_in_the_terminal_withdraws_the_notification(desktop, run_parent):
    parent = run_parent(["T", "B", "Open"], desktop.bus.address)
    notification_id = shown(parent)
    # A terminal signals its whole foreground process group.
    os.killpg(parent.proc.pid, signal.SIGINT)
    parent.finish()
    wait_until(lambda: not desktop.is_shown(notification_id), "the notification to be withdrawn")
    bridge = desktop.bus.bridge_name()
    assert [m["member"] for m in desktop.bus.calls_from(bridge)][-1] == "CloseNotification"
