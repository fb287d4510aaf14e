"""What other applications and a broken bus can do to a waiting bridge.

- The server broadcasts its signals for every notification it shows, so a
  bridge sees the signals of other applications' notifications too, with
  whatever those hold: action keys with Unicode noncharacters (valid UTF-8
  that the bus daemon passes on), or arguments beyond the two it knows. A
  signal about another notification is dropped whatever its body holds.
- A request's texts may hold noncharacters too; they are valid and shown.
- A bus connection that breaks (bytes that are not D-Bus, a handshake
  refused on a socket that stays open) ends the run at once, with the line
  that fits the stage, instead of a wait that only the parent can end.

Every wait here is bounded and raises: a bridge that hangs fails its test.
"""

import pytest

from conftest import (
    CLOSED, REQUEST, WAIT, RejectingBus, TalkingBus, action, bridge_environment, request_line, shown, unavailable)
from forging_proxy import ForgingProxy
from test_bus import close_requests

FIRST_ID = 41
OTHER_ID = 40  # shown by no bridge here
NONCHARACTERS = {"U+FFFF": "\uffff", "U+FDD0": "\ufdd0", "U+10FFFF": "\U0010ffff"}
STREAM_ENDED = ("notification action stream ended\n", "notification close stream ended\n")


def show_bridges(bus, start_bridge, count):
    """`count` bridges, each shown under its own id (41, 42, ...)."""
    bridges = []
    for k in range(count):
        bridge = start_bridge(bus.bridge_env())
        bridge.write(REQUEST)
        bridge.wait_for_stdout(shown(FIRST_ID + k))
        bridges.append(bridge)
    return bridges


# --- Signals about other notifications ------------------------------------------

FOREIGN_SIGNALS = {
    **{f"action-key-{name}": ("ActionInvoked", "us", [OTHER_ID, f"action-0{c}"])
       for name, c in NONCHARACTERS.items()},
    "action-key-only-a-noncharacter": ("ActionInvoked", "us", [OTHER_ID, "\uffff"]),
    "action-three-arguments": ("ActionInvoked", "uss", [OTHER_ID, "default", "extra"]),
    "closed-three-arguments": ("NotificationClosed", "uuu", [OTHER_ID, 1, 7]),
    "action-three-arguments-noncharacter": ("ActionInvoked", "uss", [OTHER_ID, "\ufdd0", "\uffff"]),
}


@pytest.mark.parametrize("member, signature, args", FOREIGN_SIGNALS.values(), ids=FOREIGN_SIGNALS.keys())
def test_a_signal_about_another_notification_is_dropped_whatever_it_holds(bus, server, start_bridge,
                                                                           member, signature, args):
    bridges = show_bridges(bus, start_bridge, 3)
    server.emit(member, signature, args)
    for bridge in bridges:
        assert bridge.stays_quiet(), (bridge.stdout, bridge.stderr)

    # Each still waits for its own notification, and withdraws it when its
    # parent's input ends.
    names = bus.bridge_names()
    for k, bridge in enumerate(bridges):
        bridge.close_stdin()
        assert bridge.finish() == 0
        assert (bridge.stdout, bridge.stderr) == (shown(FIRST_ID + k), "")
    for k, name in enumerate(names):
        assert close_requests(bus, name) == [[FIRST_ID + k]]


UNREADABLE_KEYS = {name: key for name, key in [
    *((f"action-0{name}", f"action-0{c}") for name, c in NONCHARACTERS.items()),
    ("default-U+FFFF", "default\uffff"),
    ("U+FDD0-alone", "\ufdd0"),
]}


@pytest.mark.parametrize("key", UNREADABLE_KEYS.values(), ids=UNREADABLE_KEYS.keys())
def test_an_unreadable_key_for_this_notification_is_ignored_like_any_foreign_key(bus, server, start_bridge, key):
    (bridge,) = show_bridges(bus, start_bridge, 1)
    server.emit("ActionInvoked", "us", [FIRST_ID, key])
    assert bridge.stays_quiet(), (bridge.stdout, bridge.stderr)

    server.emit("ActionInvoked", "us", [FIRST_ID, "action-0"])
    assert bridge.finish() == 0
    assert (bridge.stdout, bridge.stderr) == (shown(FIRST_ID) + action(0) + CLOSED, "")
    assert close_requests(bus, bus.bridge_name()) == [[FIRST_ID]]


# --- Noncharacters in the request's texts ----------------------------------------

NONCHARACTER_TEXTS = {
    "title": ("T\uffff", "B", ["A"]),
    "body": ("T", "\ufdd0 body \U0010ffff", ["A"]),
    "label": ("T", "B", ["A", "\U0010ffffB\uffff"]),
    "every-text": ("\ufdd0", "\uffff", ["\U0010ffff", "\ufdef", "\U0001fffe"]),
}


@pytest.mark.parametrize("title, body, labels", NONCHARACTER_TEXTS.values(), ids=NONCHARACTER_TEXTS.keys())
def test_texts_holding_noncharacters_are_shown_as_given(bus, server, start_bridge, title, body, labels):
    bridge = start_bridge(bus.bridge_env())
    bridge.write(request_line(title, body, labels))
    bridge.wait_for_stdout(shown(FIRST_ID))
    bridge.close_stdin()
    assert bridge.finish() == 0
    assert (bridge.stdout, bridge.stderr) == (shown(FIRST_ID), "")

    (notify,) = [call for call in bus.calls_from(bus.bridge_name()) if call["member"] == "Notify"]
    actions = ["default", "View"]
    for index, label in enumerate(labels):
        actions += [f"action-{index}", label]
    assert notify["args"][3:6] == [title, body, actions]


# --- A broken bus connection ----------------------------------------------------

# Bytes that no D-Bus peer sends: text, a header of an unknown byte order, a
# header that announces a message larger than any the protocol allows.
NOT_DBUS = {
    "text": b"this is not D-Bus\r\n" * 4,
    "byte-order": b"X\x04\x00\x01" + b"\x00" * 12,
    "huge-message": b"l\x04\x00\x01\xff\xff\xff\x7f\x01\x00\x00\x00\x00\x00\x00\x00",
}

# Where the bytes arrive, and how the run must end there. "waiting": after
# `shown`, the server's press following the bytes.
STAGES = {
    "Hello": (0, unavailable("session-bus-unavailable"), ("",)),
    "GetCapabilities": (0, unavailable("notification-capabilities-unavailable"), ("",)),
    "AddMatch": (1, "", ("failed to subscribe to notification actions: ",)),
    "Notify": (1, "", ("failed to show actionable notification: ",)),
    "waiting": (1, shown(FIRST_ID), STREAM_ENDED),
}


@pytest.mark.parametrize("garbage", NOT_DBUS.values(), ids=NOT_DBUS.keys())
@pytest.mark.parametrize("stage", STAGES)
def test_bytes_that_are_not_dbus_end_the_run_at_once(bus, server, start_bridge, stage, garbage):
    def forge(member, _serial, _bridge_name):
        return [garbage] if member == stage else []

    proxy = ForgingProxy(bus.directory / "proxy", bus.socket_path, forge)
    try:
        bridge = start_bridge(bridge_environment(DBUS_SESSION_BUS_ADDRESS=proxy.address))
        bridge.write(REQUEST)
        if stage == "waiting":
            bridge.wait_for_stdout(shown(FIRST_ID))
            proxy.inject(garbage)
            server.emit("ActionInvoked", "us", [FIRST_ID, "action-0"])
        # No line from the parent ends this run: only the broken connection can.
        status = bridge.finish()
        proxy.wait_relayed(WAIT)
    finally:
        proxy.close()
    expected_status, stdout, error_starts = STAGES[stage]
    assert (status, bridge.stdout) == (expected_status, stdout)
    assert bridge.stderr.startswith(error_starts), bridge.stderr
    assert bridge.stderr.count("\n") == (1 if expected_status else 0)
    if stage != "waiting":
        assert stage in proxy.forged_calls
    if stage in ("Hello", "GetCapabilities", "AddMatch"):
        assert "Notify" not in proxy.calls


@pytest.mark.parametrize("reply", [b"REJECTED EXTERNAL\r\n", b"REJECTED\r\n",
                                   b"REJECTED DBUS_COOKIE_SHA1 ANONYMOUS\r\n"],
                         ids=["external", "bare", "other-mechanisms"])
@pytest.mark.parametrize("input_ends", [False, True], ids=["input-open", "input-ended"])
def test_a_handshake_refused_on_an_open_socket_is_unavailable_at_once(tmp_path, start_bridge, reply, input_ends):
    fake = RejectingBus(tmp_path / "bus", reply)
    try:
        bridge = start_bridge(bridge_environment(DBUS_SESSION_BUS_ADDRESS=f"unix:path={fake.path}"))
        bridge.write(REQUEST)
        if input_ends:
            bridge.close_stdin()
        status = bridge.finish()
        assert fake.lines, "the bridge never spoke to the fake bus"
    finally:
        fake.close()
    assert (status, bridge.stdout, bridge.stderr) == (0, unavailable("session-bus-unavailable"), "")



# Lines that keep libdbus answering without ever reaching OK: an unknown
# command (it answers ERROR), and DATA that the cookie mechanism, offered
# after EXTERNAL is rejected, cannot read (it answers ERROR too). DATA in
# answer to EXTERNAL gets no answer at all: that bus is silent from then on,
# and is waited for like any other.
ENDLESS_HANDSHAKES = {
    "unknown-command": (b"WHATEVER\r\n", b"WHATEVER\r\n"),
    "empty-data-to-cookie": (b"REJECTED DBUS_COOKIE_SHA1\r\n", b"DATA\r\n"),
    "data-to-cookie": (b"REJECTED DBUS_COOKIE_SHA1\r\n", b"DATA 41\r\n"),
}
# The bridge gives up after 128 rounds of reading or writing: it sends at
# most 64 lines, the AUTH line included.
MOST_HANDSHAKE_LINES = 64


@pytest.mark.parametrize("first, then", ENDLESS_HANDSHAKES.values(), ids=ENDLESS_HANDSHAKES.keys())
def test_a_handshake_that_never_reaches_ok_is_given_up(tmp_path, start_bridge, first, then):
    fake = TalkingBus(tmp_path / "bus", first, then)
    try:
        bridge = start_bridge(bridge_environment(DBUS_SESSION_BUS_ADDRESS=f"unix:path={fake.path}"))
        bridge.write(REQUEST)
        # The fake bus never stops talking: only the bridge can end this.
        status = bridge.finish()
        assert fake.lines, "the bridge never spoke to the fake bus"
        assert len(fake.lines) <= MOST_HANDSHAKE_LINES, len(fake.lines)
    finally:
        fake.close()
    assert (status, bridge.stdout, bridge.stderr) == (0, unavailable("session-bus-unavailable"), "")
