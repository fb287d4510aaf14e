"""What a notification carries besides its texts, as Notify sends it to a
mocked server, and the plain notification on a server that draws no buttons."""

import json

import pytest

from conftest import CLOSED, REQUEST, unavailable
from test_bus import ID, members, notify_identity, show


def show_plain(bus, start_bridge, request, shown_line):
    """Starts a bridge on the bus and waits for the shown line given."""
    bridge = start_bridge(bus.bridge_env())
    bridge.write(request)
    bridge.wait_for_stdout(shown_line)
    return bridge


def shown_with(bus, start_bridge, **members_given):
    """Shows a request with the given members and withdraws it; returns the
    one Notify call it made."""
    request = json.dumps({"title": "T", "body": "B", "actions": ["A"], **members_given}, ensure_ascii=False) + "\n"
    bridge = show(bus, start_bridge, request)
    bridge.close_stdin()
    assert bridge.finish() == 0
    calls = bus.notify_calls()
    assert len(calls) == 1
    return calls[0]


@pytest.mark.parametrize("members_given, hints", [
    ({"progress": 0}, [("value", 0, "i")]),
    ({"progress": 100}, [("value", 100, "i")]),
    ({"image": "/home/me/a b/ü.png"}, [("image-path", "file:///home/me/a%20b/%C3%BC.png", "s")]),
    ({"image": "file:///tmp/x%20y.png"}, [("image-path", "file:///tmp/x%20y.png", "s")]),
    ({"sound": "message-new-instant"}, [("sound-name", "message-new-instant", "s")]),
    ({"sound_file": "/usr/share/sounds/bell.oga"}, [("sound-file", "/usr/share/sounds/bell.oga", "s")]),
    ({"silent": True}, [("suppress-sound", True, "b")]),
    ({"category": "im.received"}, [("category", "im.received", "s")]),
    ({"transient": True}, [("transient", True, "b")]),
    ({"resident": True}, [("resident", True, "b")]),
    # A boolean that is false is not sent at all, as if it were absent.
    ({"silent": False, "transient": False, "resident": False}, []),
    # Whatever the request's order, the hints follow the members' order.
    ({"resident": True, "category": "transfer", "progress": 7, "urgency": "low", "desktop_entry": "mail",
      "transient": True, "silent": True, "sound_file": "/s.oga", "sound": "bell", "image": "/i.png"},
     [("desktop-entry", "mail", "s"), ("urgency", 0, "y"), ("value", 7, "i"), ("image-path", "file:///i.png", "s"),
      ("sound-name", "bell", "s"), ("sound-file", "/s.oga", "s"), ("suppress-sound", True, "b"),
      ("category", "transfer", "s"), ("transient", True, "b"), ("resident", True, "b")]),
], ids=["progress-0", "progress-100", "image-path", "image-uri", "sound", "sound-file", "silent", "category",
        "transient", "resident", "false-booleans", "all"])
def test_each_member_reaches_notify_as_its_hint_with_its_type(bus, server, start_bridge, members_given, hints):
    notify = shown_with(bus, start_bridge, **members_given)
    assert notify["signature"] == "susssasa{sv}i"
    assert notify_identity(notify) == ("Velmora", "tavix-desktop", hints)
    assert notify["args"][7] == 0


@pytest.mark.parametrize("timeout_ms", [-1, 1, 2147483647])
def test_timeout_ms_is_the_expire_timeout(bus, server, start_bridge, timeout_ms):
    notify = shown_with(bus, start_bridge, timeout_ms=timeout_ms)
    assert notify["args"][7] == timeout_ms
    assert notify["args"][6] == {}


def test_a_notification_that_expires_is_reported_closed(bus, server, start_bridge):
    bridge = show(bus, start_bridge, '{"title":"T","body":"B","actions":["A"],"timeout_ms":3000}\n')
    server.emit("NotificationClosed", "uu", [ID, 1])  # reason 1: it expired
    assert bridge.finish() == 0
    assert bridge.stdout == '{"event":"shown","notification_id":41}\n' + CLOSED


# --- Without buttons --------------------------------------------------------

PLAIN = '{"title":"T","body":"B","actions":["A","B"],"without_actions":"show"}\n'
SHOWN_PLAIN = '{"event":"shown","notification_id":%d,"buttons":false}\n' % ID


@pytest.fixture
def buttonless(server):
    server.set_capabilities(["body", "body-markup"])
    return server


def test_a_server_without_buttons_shows_a_plain_notification_when_asked(bus, buttonless, start_bridge):
    bridge = show_plain(bus, start_bridge, PLAIN, SHOWN_PLAIN)
    buttonless.emit("NotificationClosed", "uu", [ID, 2])
    assert bridge.finish() == 0
    assert bridge.stdout == SHOWN_PLAIN + CLOSED
    notify = bus.notify_calls()
    assert len(notify) == 1
    # No action at all, not even the default one.
    assert notify[0]["args"][5] == []
    assert members(bus.calls_from(bus.bridge_name())) == [
        "Hello", "GetCapabilities", "GetNameOwner", "AddMatch", "GetNameOwner", "AddMatch", "GetNameOwner",
        "AddMatch", "Notify"]


@pytest.mark.parametrize("withdraw", ["close\n", None], ids=["close-command", "end-of-input"])
def test_a_plain_notification_is_withdrawn_as_any_other(bus, buttonless, start_bridge, withdraw):
    bridge = show_plain(bus, start_bridge, PLAIN, SHOWN_PLAIN)
    if withdraw:
        bridge.write(withdraw)
    else:
        bridge.close_stdin()
    assert bridge.finish() == 0
    assert bridge.stdout == SHOWN_PLAIN + (CLOSED if withdraw else "")
    closes = [call["args"] for call in bus.calls_from(bus.bridge_name()) if call["member"] == "CloseNotification"]
    assert closes == [[ID]]


def test_no_action_key_is_taken_from_a_plain_notification(bus, buttonless, start_bridge):
    bridge = show_plain(bus, start_bridge, PLAIN, SHOWN_PLAIN)
    for key in ("default", "action-0", "action-1"):
        buttonless.emit("ActionInvoked", "us", [ID, key])
    buttonless.emit("NotificationClosed", "uu", [ID, 2])
    assert bridge.finish() == 0
    assert bridge.stdout == SHOWN_PLAIN + CLOSED


@pytest.mark.parametrize("request_line, shown_line", [
    # A server that draws buttons gets them, and the shown line is today's.
    ('{"title":"T","body":"B","actions":["A"],"without_actions":"show"}\n',
     '{"event":"shown","notification_id":41}\n'),
    ('{"title":"T","body":"B","actions":["A"],"without_actions":"unavailable"}\n',
     '{"event":"shown","notification_id":41}\n'),
], ids=["show", "unavailable"])
def test_with_buttons_the_choice_changes_nothing(bus, server, start_bridge, request_line, shown_line):
    bridge = show_plain(bus, start_bridge, request_line, shown_line)
    bridge.close_stdin()
    assert bridge.finish() == 0
    assert bridge.stdout == shown_line
    assert bus.notify_calls()[0]["args"][5] == ["default", "View", "action-0", "A"]


def test_unavailable_stays_the_default_on_a_server_without_buttons(bus, buttonless, start_bridge):
    request = '{"title":"T","body":"B","actions":["A"],"without_actions":"unavailable"}\n'
    for line in (REQUEST, request):
        bridge = start_bridge(bus.bridge_env())
        bridge.write(line)
        assert bridge.finish() == 0
        assert bridge.stdout == unavailable("notification-actions-unsupported")
    for name in bus.bridge_names():
        assert "Notify" not in members(bus.calls_from(name))
