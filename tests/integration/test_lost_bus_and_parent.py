"""The bus daemon killed at each stage of a run, and a parent whose end of
standard output is closed or full at each event line.

Every stage ends in one well-formed outcome: the reason or error that fits
the stage, or the complete event lines once the parent reads again."""

import errno
import os
import signal
import time

import pytest

from conftest import CLOSED, REQUEST, action, shown, unavailable
from held_replies import HeldReply

ID = 41
BROKEN_PIPE = "failed to write bridge event: Broken pipe (os error 32)\n"


@pytest.mark.parametrize("held, status, stdout, error_prefix", [
    ("GetCapabilities", 0, unavailable("notification-capabilities-unavailable"), ""),
    ("subscriptions", 1, "", "failed to subscribe to notification actions: "),
    ("Notify", 1, "", "failed to show actionable notification: "),
    # The parent asked to close: the notification is gone with the bus.
    ("CloseNotification", 0, shown(ID) + CLOSED, ""),
])
def test_the_bus_daemon_killed_while_a_call_waits(bus, server, start_bridge, held, status, stdout, error_prefix):
    reply = HeldReply(server, "GetCapabilities" if held == "subscriptions" else held)
    bridge = start_bridge(bus.bridge_env())
    bridge.write(REQUEST)
    if held == "CloseNotification":
        bridge.wait_for_stdout(shown(ID))
        bridge.write("close\n")
    reply.wait_arrived()
    if held == "subscriptions":
        # The capabilities reach the stopped bridge; its first subscription
        # call then finds the bus gone.
        os.kill(bridge.proc.pid, signal.SIGSTOP)
        reply.release()
        bus.kill_daemon()
        os.kill(bridge.proc.pid, signal.SIGCONT)
    else:
        bus.kill_daemon()
    assert bridge.finish() == status
    assert bridge.stdout == stdout
    assert bridge.stderr.startswith(error_prefix) and bridge.stderr.count("\n") == (1 if status else 0)


def fill_pipe(pid, fd):
    """Fills the pipe behind descriptor `fd` of process `pid` through a
    second writer of its own, as output that the parent has not read yet
    would; returns how many bytes it took."""
    writer = os.open(f"/proc/{pid}/fd/{fd}", os.O_WRONLY | os.O_NONBLOCK)
    filled = 0
    try:
        while True:
            try:
                filled += os.write(writer, b"#" * 4096)
            except OSError as error:
                assert error.errno == errno.EAGAIN
                return filled
    finally:
        os.close(writer)


# Each run: what happens before the blocked event line, and what ends it.
EVENT_LINES = {
    "shown": ("", None),
    "action": ("", ("ActionInvoked", "us", [ID, "action-0"])),
    "closed-by-command": ("close\n", None),
    "closed-by-server": ("", ("NotificationClosed", "uu", [ID, 2])),
}
OUTCOMES = {
    "shown": shown(ID), "action": action(0) + CLOSED,
    "closed-by-command": CLOSED, "closed-by-server": CLOSED,
}


def run_to_event_line(bus, server, start_bridge, line, before_line):
    """Starts a run and calls `before_line(bridge)` just before the bridge
    writes `line`; returns the bridge."""
    command, server_signal = EVENT_LINES[line]
    bridge = start_bridge(bus.bridge_env())
    if line == "shown":
        before_line(bridge)
        bridge.write(REQUEST)
        return bridge
    bridge.write(REQUEST)
    bridge.wait_for_stdout(shown(ID))
    before_line(bridge)
    if command:
        bridge.write(command)
    if server_signal:
        server.emit(*server_signal)
    return bridge


@pytest.mark.parametrize("line", EVENT_LINES)
def test_a_full_standard_output_is_waited_out(bus, server, start_bridge, line):
    filled = []
    bridge = run_to_event_line(bus, server, start_bridge, line,
                               lambda b: filled.append(fill_pipe(b.proc.pid, 1)))
    time.sleep(0.3)
    assert bridge.proc.poll() is None  # blocked on the line, neither failing nor giving up
    if line == "shown":
        bridge.close_stdin()
    assert bridge.finish() == 0
    already_read = "" if line == "shown" else shown(ID)
    assert bridge.stdout == already_read + "#" * filled[0] + OUTCOMES[line]
    assert bridge.stderr == ""


@pytest.mark.parametrize("line", EVENT_LINES)
def test_a_closed_standard_output_fails_at_each_event_line(bus, server, start_bridge, line):
    bridge = run_to_event_line(bus, server, start_bridge, line, lambda b: b.close_stdout())
    assert bridge.finish() == 1
    assert bridge.stderr == BROKEN_PIPE


def test_a_closed_standard_output_fails_an_unavailable_run(bus, server, start_bridge):
    server.set_capabilities(["body"])
    bridge = start_bridge(bus.bridge_env())
    bridge.close_stdout()
    bridge.write(REQUEST)
    assert bridge.finish() == 1
    assert bridge.stderr == BROKEN_PIPE


# A line that cannot be written leaves nobody to tell what becomes of the
# notification, so it is withdrawn first, unless it is gone already. Each
# case: what the parent writes after shown and what the server sends once
# standard output is closed, and the ids closed by the end of the run.
UNWRITTEN_LINES = {
    "shown": (None, None, [[ID]]),
    "action": ("", ("ActionInvoked", "us", [ID, "action-0"]), [[ID]]),
    "updated": ('{"update":{"progress":5}}\n', None, [[ID]]),
    "refused": ('{"update":{"progress":500}}\n', None, [[ID]]),
    "closed-by-command": ("close\n", None, [[ID]]),
    "closed-by-server": ("", ("NotificationClosed", "uu", [ID, 2]), []),
}


@pytest.mark.parametrize("command, server_signal, closes", UNWRITTEN_LINES.values(), ids=UNWRITTEN_LINES.keys())
def test_a_line_that_cannot_be_written_withdraws_the_notification_first(bus, server, start_bridge, command,
                                                                        server_signal, closes):
    server.set_method("Notify", server.NOTIFY_SIGNATURE, "u", f"ret = {ID}")
    bridge = start_bridge(bus.bridge_env())
    if command is None:
        bridge.close_stdout()
        bridge.write(REQUEST)
    else:
        bridge.write(REQUEST)
        bridge.wait_for_stdout(shown(ID))
        bridge.close_stdout()
        bridge.write(command)
        if server_signal:
            server.emit(*server_signal)
    assert bridge.finish() == 1
    assert bridge.stderr == BROKEN_PIPE
    assert [call["args"] for call in bus.calls_from(bus.bridge_name())
            if call["member"] == "CloseNotification"] == closes
