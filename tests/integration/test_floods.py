"""Floods of look-alike signals while the bridge waits on each of its calls
and on the outcome.

Whatever other connections send, the bridge's memory stays bounded and its
calls still succeed: what arrives while a call waits is looked at and
dropped (or kept, when it may be for this notification), as in the wait
for the outcome. Peak memory is VmHWM from /proc/PID/status, sampled while
the bridge runs (it only ever grows, so the last sample is the peak).

The sizes here show the faults in seconds; bench/floods.py runs the full
figures of docs/reliability.md.
"""

import os
import signal
import threading
import time

import pytest

from conftest import (
    BRIDGE_BINARY, CLOSED, HELPER_WAIT, NOTIFICATIONS, NOTIFICATIONS_PATH, REQUEST, NotificationServer, action,
    private_bus, shown, wait_until)
from held_replies import HeldReply
from raw_peer import RawPeer
from raw_peer import signal as raw_signal

ID = 41
OTHER_ID = 40
MIB = 1024 * 1024
PEAK_BOUND_KIB = 16 * 1024
# 200,000 kept signals of the server's took some 20 MiB more than that.
KEPT_SIGNALS_BOUND_KIB = 8 * 1024
BIG_COUNT = 64
# More than a bus library would queue for a client (sd-bus: 384 Ki messages) while it waits.
SMALL_COUNT = 400_000

# Sanitizer builds keep freed memory in quarantine and map shadow memory:
# their peak says nothing about the program's own.
SANITIZED = b"__asan_init" in BRIDGE_BINARY.read_bytes()

HELD = {"capabilities": "GetCapabilities", "subscriptions": "GetCapabilities",
        "notify": "Notify", "close": "CloseNotification"}


class PeakMemory:
    """Samples the peak resident set (VmHWM, KiB) of a process until it ends."""

    def __init__(self, pid):
        self.peak_kib = 0
        self._path = f"/proc/{pid}/status"
        self._thread = threading.Thread(target=self._sample, daemon=True)
        self._thread.start()

    def _sample(self):
        while True:
            try:
                with open(self._path) as status:
                    lines = status.read().splitlines()
            except OSError:
                return
            hwm = [line for line in lines if line.startswith("VmHWM:")]
            if not hwm:  # a zombie has no memory left to report
                return
            self.peak_kib = max(self.peak_kib, int(hwm[0].split()[1]))
            threading.Event().wait(0.002)

    def result(self):
        self._thread.join()
        return self.peak_kib


def assert_peak_bounded(peak):
    if not SANITIZED:
        assert 0 < peak.result() < PEAK_BOUND_KIB, f"peak {peak.result()} KiB"


def bus_name_of(bus, pid):
    def lookup():
        for name in bus.call_daemon("ListNames"):
            if name.startswith(":") and bus.call_daemon("GetConnectionUnixProcessID", "s", (name,)) == pid:
                return str(name)
        return None
    return wait_until(lookup, f"process {pid} on the bus")


def server_broadcast_code(count, key_size, member="ActionInvoked"):
    """Mock code that broadcasts `member` (a key, a reply's text or a token
    of `key_size` bytes) for another notification from the server's own
    connection: every listener's match rules let it in."""
    return ("import dbus, dbus.lowlevel\n"
            f"message = dbus.lowlevel.SignalMessage({NOTIFICATIONS_PATH!r}, {NOTIFICATIONS!r}, {member!r})\n"
            f"message.append(dbus.UInt32({OTHER_ID}), 'x' * {key_size}, signature='us')\n"
            f"for _ in range({count}):\n"
            "    self.connection.send_message(message)\n"
            "self.connection.flush()\n")


def unicast(count, key_size):
    """`count` look-alike ActionInvoked signals sent straight to the bridge
    by a connection that is not the server."""
    def send(bus, name):
        peer = RawPeer(bus.address)
        message = raw_signal("ActionInvoked", "us", [OTHER_ID, "x" * key_size], destination=name)
        batch = max(1, MIB // len(message))
        for start in range(0, count, batch):
            peer.send(message * min(batch, count - start))
        peer.sync()
        peer.close()
    return send


@pytest.fixture
def quiet_bus():
    # A monitor could not keep up with these floods.
    with private_bus(monitor=False) as started:
        yield started


def run_flooded(bus, start_bridge, stage, flood, broadcast="", samplers=None, request=REQUEST):
    """One run with `flood` sent while the bridge waits at `stage` (and
    `broadcast`, mock code, run by the server there); the flood is wholly
    routed to the bridge before the reply that it waits for. The peak
    memory sampler is returned, and added to `samplers` for a caller that
    wants it even when the run fails."""
    server = NotificationServer(bus)
    held = HeldReply(server, HELD[stage], before_hold=broadcast) if stage in HELD else None
    bridge = start_bridge(bus.bridge_env())
    peak = PeakMemory(bridge.proc.pid)
    if samplers is not None:
        samplers.append(peak)
    bridge.write(request)
    if stage in ("close", "waiting"):
        bridge.wait_for_stdout(shown(ID))
    if stage == "close":
        bridge.write("close\n")
    if held:
        held.wait_arrived()
    name = bus_name_of(bus, bridge.proc.pid)
    if stage == "subscriptions":
        # The flood lands behind the GetCapabilities reply, so the bridge
        # reads it while its first subscription call waits. The daemon
        # queues some 127 MiB for a connection and then stops reading the
        # sender, so a larger flood goes on once the bridge runs again.
        os.kill(bridge.proc.pid, signal.SIGSTOP)
        held.release()
        sender = threading.Thread(target=flood, args=(bus, name))
        sender.start()
        sender.join(5)
        os.kill(bridge.proc.pid, signal.SIGCONT)
        sender.join()
    else:
        flood(bus, name)
        if stage == "waiting" and broadcast:
            server.set_method("Flood", "", "", broadcast)
            bus.client.call_blocking(server.unique_name, NOTIFICATIONS_PATH, NOTIFICATIONS, "Flood", "", (),
                                     timeout=60)
        if held:
            held.release()

    if stage == "close":
        assert bridge.finish(timeout=60) == 0
        assert (bridge.stdout, bridge.stderr) == (shown(ID) + CLOSED, "")
    else:
        bridge.wait_for_stdout(shown(ID), timeout=60)
        server.emit("ActionInvoked", "us", [ID, "action-0"])
        assert bridge.finish(timeout=60) == 0
        assert (bridge.stdout, bridge.stderr) == (shown(ID) + action(0) + CLOSED, "")
    return peak


@pytest.mark.parametrize("stage", ["capabilities", "subscriptions", "notify", "close", "waiting"])
def test_a_flood_of_large_signals_from_another_connection_leaves_memory_bounded(quiet_bus, start_bridge, stage):
    peak = run_flooded(quiet_bus, start_bridge, stage, unicast(BIG_COUNT, MIB))
    assert_peak_bounded(peak)


@pytest.mark.parametrize("stage", ["notify", "close", "waiting"])
def test_the_servers_large_broadcasts_for_other_notifications_leave_memory_bounded(quiet_bus, start_bridge, stage):
    peak = run_flooded(quiet_bus, start_bridge, stage, unicast(0, 0), server_broadcast_code(BIG_COUNT, MIB))
    assert_peak_bounded(peak)


def test_notify_succeeds_under_a_flood_of_small_signals(quiet_bus, start_bridge):
    peak = run_flooded(quiet_bus, start_bridge, "notify", unicast(SMALL_COUNT, 7))
    assert_peak_bounded(peak)


def test_the_servers_signals_before_the_notify_reply_are_bounded_and_the_press_is_kept(quiet_bus, start_bridge):
    # Until Notify is answered the bridge cannot tell the server's signals
    # apart: it keeps the newest 4096. The press for our notification comes
    # last, as it can only once the server has given the id.
    press = f"self.EmitSignal('', 'ActionInvoked', 'us', [dbus.UInt32({ID}), 'action-0'])\n"
    server = NotificationServer(quiet_bus)
    held = HeldReply(server, "Notify", before_hold=server_broadcast_code(SMALL_COUNT // 2, 7) + press)
    bridge = start_bridge(quiet_bus.bridge_env())
    peak = PeakMemory(bridge.proc.pid)
    bridge.write(REQUEST)
    held.wait_arrived()
    held.release()
    assert bridge.finish(timeout=60) == 0
    assert (bridge.stdout, bridge.stderr) == (shown(ID) + action(0) + CLOSED, "")
    if not SANITIZED:
        assert 0 < peak.result() < KEPT_SIGNALS_BOUND_KIB, f"peak {peak.result()} KiB"


class BlankLineFlood:
    """Writes blank lines to the bridge's standard input as fast as the pipe
    takes them, so that a command line is always ready, until `stop` or
    for `seconds` at most; `ended` tells whether it is over."""

    CHUNK = b"\n" * 65536

    def __init__(self, bridge, seconds):
        self._fd = bridge._stdin.fileno()
        self._deadline = time.monotonic() + seconds
        self._stop = threading.Event()
        self.ended = threading.Event()
        self.started = threading.Event()
        self._thread = threading.Thread(target=self._write, daemon=True)
        self._thread.start()
        assert self.started.wait(HELPER_WAIT), "the flood did not start"

    def _write(self):
        try:
            while not self._stop.is_set() and time.monotonic() < self._deadline:
                os.write(self._fd, self.CHUNK)
                self.started.set()
        except OSError:  # the bridge has exited
            pass
        self.ended.set()

    def stop(self):
        self._stop.set()
        self._thread.join()


def test_a_press_is_reported_while_blank_lines_flood_standard_input(bus, server, start_bridge):
    bridge = start_bridge(bus.bridge_env())
    bridge.write(REQUEST)
    bridge.wait_for_stdout(shown(ID))
    flood = BlankLineFlood(bridge, seconds=10)
    try:
        server.emit("ActionInvoked", "us", [ID, "action-0"])
        bridge.wait_for_stdout(shown(ID) + action(0), timeout=15)
        # Reported while the parent still wrote: the socket was read between
        # the lines.
        assert not flood.ended.is_set()
    finally:
        flood.stop()
    assert bridge.finish() == 0
    assert (bridge.stdout, bridge.stderr) == (shown(ID) + action(0) + CLOSED, "")
