"""What chat applications ask for, on a private bus against the mocked server:
the activation token that comes with a press, and the reply button with or
without the server's own reply field. Both are opt-in request members."""

import json

import pytest

from conftest import CLICK, CLOSED, NotificationServer, action, send_signal, shown
from test_bus import (
    ID, OTHER_ID, UP_TO_THE_SUBSCRIPTIONS, close_requests, members, show, summary, to_daemon)

TOKEN_RULE = ("type='signal',sender='org.freedesktop.Notifications',interface='org.freedesktop.Notifications',"
              "member='ActivationToken',path='/org/freedesktop/Notifications'")
REPLIED_RULE = ("type='signal',sender='org.freedesktop.Notifications',interface='org.freedesktop.Notifications',"
                "member='NotificationReplied',path='/org/freedesktop/Notifications'")

WITH_REPLY_FIELD = ("body", "actions", "inline-reply")
REPLY = {"label": "Reply", "placeholder": "Write a reply…", "submit": "Send"}


def chat_request(actions=("A", "B"), **members):
    return json.dumps({"title": "T", "body": "B", "actions": list(actions), **members}, ensure_ascii=False) + "\n"


def line(**members):
    return json.dumps(members, ensure_ascii=False, separators=(",", ":")) + "\n"


def click(token):
    return line(event="click", activation_token=token)


def reply(text=None, token=None):
    members = {"event": "reply"}
    if text is not None:
        members["text"] = text
    if token is not None:
        members["activation_token"] = token
    return line(**members)


def notify_call(bus):
    notify = bus.notify_calls()
    assert len(notify) == 1
    return notify[0]


def finishes_with(bridge, bus, events):
    """The run ends well with these lines after `shown`, and the bridge
    closed the notification exactly once."""
    assert bridge.finish() == 0
    assert (bridge.stdout, bridge.stderr) == (shown(ID) + events + CLOSED, "")
    assert close_requests(bus, bus.bridge_name()) == [[ID]]


# --- The conversation -----------------------------------------------------

@pytest.mark.parametrize("asked, extra_rules", [
    ({"activation_token": True}, [TOKEN_RULE]),
    ({"activation_token": False}, []),
    ({"reply": {"label": "Reply"}}, [REPLIED_RULE]),
    ({"reply": {"label": "Reply"}, "activation_token": True}, [TOKEN_RULE, REPLIED_RULE]),
], ids=["token", "token-false", "reply", "both"])
def test_each_signal_asked_for_adds_one_rule_after_the_closures(bus, server, start_bridge, asked, extra_rules):
    bridge = show(bus, start_bridge, chat_request(**asked))
    bridge.write("close\n")
    assert bridge.finish() == 0
    expected = [*UP_TO_THE_SUBSCRIPTIONS, *[to_daemon("AddMatch", "s", [rule]) for rule in extra_rules]]
    calls = bus.calls_from(bus.bridge_name())
    assert [summary(call) for call in calls[:len(expected)]] == expected
    assert members(calls[len(expected):len(expected) + 2]) == ["Notify", "CloseNotification"]


@pytest.mark.parametrize("capabilities, reply_member, actions, hints", [
    (WITH_REPLY_FIELD, REPLY, ["A", "B"],
     [("x-kde-reply-placeholder-text", "Write a reply…", "s"), ("x-kde-reply-submit-button-text", "Send", "s")]),
    (WITH_REPLY_FIELD, {"label": "Antworten", "submit": "Senden"}, [],
     [("x-kde-reply-submit-button-text", "Senden", "s")]),
    (WITH_REPLY_FIELD, {"label": "Reply"}, ["A"], []),
    # Without a reply field the same action is a plain button, and the
    # field's texts would mean nothing.
    (("actions",), REPLY, ["A", "B"], []),
], ids=["field", "field-no-actions", "field-label-only", "plain-button"])
def test_the_reply_button_follows_the_actions(bus, start_bridge, capabilities, reply_member, actions, hints):
    NotificationServer(bus, capabilities=capabilities)
    request = chat_request(actions, reply=reply_member, urgency="low", desktop_entry="org.example.Chat")
    bridge = show(bus, start_bridge, request)
    bridge.close_stdin()
    assert bridge.finish() == 0
    notify = notify_call(bus)
    expected_actions = ["default", "View"]
    for index, label in enumerate(actions):
        expected_actions += [f"action-{index}", label]
    expected_actions += ["inline-reply", reply_member["label"]]
    assert notify["args"][5] == expected_actions
    types = notify["variant_types"][6]
    assert [(key, value, types[key]) for key, value in notify["args"][6].items()] == [
        ("desktop-entry", "org.example.Chat", "s"), ("urgency", 0, "y"), *hints]


# --- The activation token ------------------------------------------------------

TOKEN_WANTED = chat_request(activation_token=True)


@pytest.mark.parametrize("signals, events", [
    ([("ActivationToken", "us", ["ID", "tok-1"]), ("ActionInvoked", "us", ["ID", "default"])], click("tok-1")),
    # The last token before the press counts.
    ([("ActivationToken", "us", ["ID", "tok-1"]), ("ActivationToken", "us", ["ID", "tok-2"]),
      ("ActionInvoked", "us", ["ID", "action-1"])], line(event="action", index=1, activation_token="tok-2")),
    # One that comes after the press belongs to no line of ours.
    ([("ActionInvoked", "us", ["ID", "default"]), ("ActivationToken", "us", ["ID", "late"])], CLICK),
    ([("ActionInvoked", "us", ["ID", "action-0"])], action(0)),
    # Another notification's token, and ones that cannot be read, are dropped.
    ([("ActivationToken", "us", [OTHER_ID, "theirs"]), ("ActionInvoked", "us", ["ID", "default"])], CLICK),
    ([("ActivationToken", "ss", ["x", "y"]), ("ActivationToken", "u", ["ID"]),
      ("ActionInvoked", "us", ["ID", "default"])], CLICK),
    ([("ActivationToken", "us", ["ID", "mine"]), ("ActivationToken", "uu", ["ID", 5]),
      ("ActionInvoked", "us", ["ID", "default"])], click("mine")),
    # Any text the server sends, escaped as JSON.
    ([("ActivationToken", "us", ["ID", 'x"\\\n\x01é']), ("ActionInvoked", "us", ["ID", "default"])],
     click('x"\\\n\x01é')),
], ids=["before", "last-of-two", "after", "none", "other-id", "unreadable", "unreadable-after-good", "escaped"])
def test_the_press_carries_the_last_token_sent_before_it(bus, server, start_bridge, signals, events):
    # Queued together before the Notify reply: the order alone decides.
    server.before_notify_reply(*signals)
    bridge = show(bus, start_bridge, TOKEN_WANTED)
    finishes_with(bridge, bus, events)


def test_a_token_sent_while_the_bridge_waits_reaches_the_press(bus, server, start_bridge):
    bridge = show(bus, start_bridge, TOKEN_WANTED)
    server.emit("ActivationToken", "us", [ID, "tok"], destination=bus.bridge_name())
    assert bridge.stays_quiet()
    server.emit("ActionInvoked", "us", [ID, "default"])
    finishes_with(bridge, bus, click("tok"))


def test_without_the_member_a_token_changes_nothing(bus, server, start_bridge):
    # Some servers send the token to the caller alone, whatever its rules.
    server.before_notify_reply(("ActivationToken", "us", ["ID", "tok"]), ("ActionInvoked", "us", ["ID", "default"]))
    bridge = show(bus, start_bridge, chat_request())
    finishes_with(bridge, bus, CLICK)


def test_a_token_from_another_connection_is_ignored(bus, server, start_bridge):
    bridge = show(bus, start_bridge, TOKEN_WANTED)
    spoofer = bus.connect()
    bus.helper_names.add(spoofer.get_unique_name())
    send_signal(spoofer, "ActivationToken", "us", [ID, "forged"], destination=bus.bridge_name())
    server.emit("ActionInvoked", "us", [ID, "default"])
    finishes_with(bridge, bus, CLICK)


def test_a_closure_after_a_token_is_a_closure(bus, server, start_bridge):
    server.before_notify_reply(("ActivationToken", "us", ["ID", "tok"]), ("NotificationClosed", "uu", ["ID", 2]))
    bridge = show(bus, start_bridge, TOKEN_WANTED)
    assert bridge.finish() == 0
    assert bridge.stdout == shown(ID) + CLOSED
    assert close_requests(bus, bus.bridge_name()) == []


# --- The reply -------------------------------------------------------------------

@pytest.fixture
def reply_server(bus):
    return NotificationServer(bus, capabilities=WITH_REPLY_FIELD)


REPLY_WANTED = chat_request(reply=REPLY)


@pytest.mark.parametrize("text", [
    "On my way",
    "",
    "Grüße, bis gleich 👋",
    "x" * 2000,
    "ü" * 1000 + "✉" * 100,
    'line one\nline "two"\t\\ \x1b',
    "y" * 300_000,
], ids=["plain", "empty", "non-ascii", "2000-characters", "2000-characters-non-ascii", "escaped", "300000-bytes"])
def test_a_typed_reply_is_reported_whole(bus, reply_server, start_bridge, text):
    bridge = show(bus, start_bridge, REPLY_WANTED)
    reply_server.emit("NotificationReplied", "us", [ID, text], destination=bus.bridge_name())
    finishes_with(bridge, bus, reply(text))


@pytest.mark.parametrize("direct", [False, True], ids=["broadcast", "to-the-caller"])
def test_the_reply_goes_the_way_of_an_action(bus, reply_server, start_bridge, direct):
    bridge = show(bus, start_bridge, chat_request(reply=REPLY, activation_token=True))
    reply_server.emit("ActivationToken", "us", [ID, "tok"])
    reply_server.emit("NotificationReplied", "us", [ID, "ok"], destination=bus.bridge_name() if direct else None)
    finishes_with(bridge, bus, reply("ok", token="tok"))


@pytest.mark.parametrize("capabilities", [WITH_REPLY_FIELD, ("actions",)], ids=["field", "plain-button"])
def test_the_reply_button_pressed_without_text_asks_the_parent(bus, start_bridge, capabilities):
    server = NotificationServer(bus, capabilities=capabilities)
    bridge = show(bus, start_bridge, chat_request(actions=[], reply={"label": "Reply"}, activation_token=True))
    server.emit("ActivationToken", "us", [ID, "tok"])
    server.emit("ActionInvoked", "us", [ID, "inline-reply"])
    finishes_with(bridge, bus, reply(token="tok"))


@pytest.mark.parametrize("signal", [
    ("NotificationReplied", "us", [OTHER_ID, "not for us"]),
    ("NotificationReplied", "uu", [ID, 7]),
    ("NotificationReplied", "s", ["unreadable"]),
    ("NotificationReplied", "usu", [ID, "too long", 1]),
], ids=["other-id", "wrong-type", "no-id", "extra-argument"])
def test_replies_that_are_not_ours_are_ignored(bus, reply_server, start_bridge, signal):
    bridge = show(bus, start_bridge, REPLY_WANTED)
    reply_server.emit(*signal, destination=bus.bridge_name())
    assert bridge.stays_quiet()
    reply_server.emit("NotificationReplied", "us", [ID, "mine"])
    finishes_with(bridge, bus, reply("mine"))


@pytest.mark.parametrize("direct", [False, True], ids=["broadcast", "direct"])
def test_a_reply_from_another_connection_is_ignored(bus, reply_server, start_bridge, direct):
    bridge = show(bus, start_bridge, REPLY_WANTED)
    spoofer = bus.connect()
    bus.helper_names.add(spoofer.get_unique_name())
    send_signal(spoofer, "NotificationReplied", "us", [ID, "forged"],
                destination=bus.bridge_name() if direct else None)
    assert bridge.stays_quiet()
    reply_server.emit("ActionInvoked", "us", [ID, "action-1"])
    finishes_with(bridge, bus, action(1))


def test_without_the_member_a_reply_changes_nothing(bus, reply_server, start_bridge):
    bridge = show(bus, start_bridge, chat_request())
    reply_server.emit("NotificationReplied", "us", [ID, "hi"], destination=bus.bridge_name())
    reply_server.emit("ActionInvoked", "us", [ID, "inline-reply"])
    assert bridge.stays_quiet()
    reply_server.emit("ActionInvoked", "us", [ID, "action-0"])
    finishes_with(bridge, bus, action(0))
    notify = notify_call(bus)
    assert notify["args"][5] == ["default", "View", "action-0", "A", "action-1", "B"]
    assert notify["args"][6] == {}
