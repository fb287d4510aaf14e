"""The update command: a shown notification changed in place, against a
mocked server. Each update line is answered with updated or refused, and
the server's signals that arrive meanwhile are neither lost nor misread."""

import json
import os
from signal import SIGCONT

import pytest

from conftest import CLOSED, NotificationServer, action, shown
from bridge_process import wait_until
from held_replies import HeldReply
from test_bus import ID, FAILED_DENIED, members, notify_identity, show

NEW_ID = ID + 1
TWO_ACTIONS = '{"title":"T","body":"B","actions":["A","B"]}\n'


def updated(notification_id):
    return '{"event":"updated","notification_id":%d}\n' % notification_id


def refused(message):
    return json.dumps({"event": "refused", "message": message}, ensure_ascii=False, separators=(",", ":")) + "\n"


def update_line(**changes):
    return json.dumps({"update": changes}, ensure_ascii=False) + "\n"


def keep_ids(server, before_reply=""):
    """Makes the mock answer a replacing Notify with the id it replaces, as
    most servers do, running `before_reply` first (inside the call)."""
    server.set_method("Notify", NotificationServer.NOTIFY_SIGNATURE, "u",
                      "if args[1]:\n"
                      + "".join("    " + line + "\n" for line in (before_reply or "pass").splitlines())
                      + "    ret = args[1]\n"
                      f"else:\n    ret = {ID}\n")


def finish_with_close(bridge):
    bridge.write("close\n")
    assert bridge.finish() == 0


def close_requests(bus):
    """The ids that the bridge asked the server to close, in order."""
    return [call["args"] for call in bus.calls_from(bus.bridge_name()) if call["member"] == "CloseNotification"]


# --- What an update sends ---------------------------------------------------

@pytest.mark.parametrize("changes, args, hints, expire", [
    ({"title": "T2"}, ("T2", "B", ["default", "View", "action-0", "A"]), [], 0),
    ({"body": "3 new messages from Ana"}, ("T", "3 new messages from Ana", ["default", "View", "action-0", "A"]),
     [], 0),
    ({"actions": ["Open", "Mute"]}, ("T", "B", ["default", "View", "action-0", "Open", "action-1", "Mute"]), [], 0),
    ({"urgency": "critical"}, None, [("urgency", 2, "y")], 0),
    ({"progress": 55}, None, [("value", 55, "i")], 0),
    ({"image": "/tmp/a b.png"}, None, [("image-path", "file:///tmp/a%20b.png", "s")], 0),
    ({"sound": "bell", "sound_file": "/b.oga", "silent": True}, None,
     [("sound-name", "bell", "s"), ("sound-file", "/b.oga", "s"), ("suppress-sound", True, "b")], 0),
    ({"category": "transfer.complete", "transient": True, "resident": True}, None,
     [("category", "transfer.complete", "s"), ("transient", True, "b"), ("resident", True, "b")], 0),
    ({"timeout_ms": 4000}, None, [], 4000),
    ({}, None, [], 0),
], ids=["title", "body", "actions", "urgency", "progress", "image", "sounds", "category-and-flags", "timeout",
        "nothing"])
def test_an_update_sends_notify_again_with_the_members_as_they_stand(bus, server, start_bridge, changes, args,
                                                                      hints, expire):
    keep_ids(server)
    bridge = show(bus, start_bridge, '{"title":"T","body":"B","actions":["A"],"app_name":"Mail"}\n')
    bridge.write(update_line(**changes))
    bridge.wait_for_stdout(shown(ID) + updated(ID))
    finish_with_close(bridge)
    assert bridge.stdout == shown(ID) + updated(ID) + CLOSED
    first, second = bus.notify_calls()
    # The first went to the service's name, the update to the connection
    # that answered it, replacing its id.
    assert first["destination"] == "org.freedesktop.Notifications"
    assert second["destination"] == server.unique_name
    assert (first["args"][1], second["args"][1]) == (0, ID)
    assert second["signature"] == "susssasa{sv}i"
    assert notify_identity(second) == ("Mail", "tavix-desktop", hints)
    assert tuple(second["args"][3:6]) == (args or ("T", "B", ["default", "View", "action-0", "A"]))
    assert second["args"][7] == expire


def test_null_removes_an_optional_member_and_the_rest_stays(bus, server, start_bridge):
    keep_ids(server)
    request = ('{"title":"T","body":"B","actions":["A"],"app_icon":"mail","urgency":"low","progress":10,'
               '"image":"/i.png","silent":true,"category":"im","timeout_ms":-1}\n')
    bridge = show(bus, start_bridge, request)
    bridge.write('{"update":{"progress":null,"image":null,"silent":null,"app_icon":null,"timeout_ms":null}}\n')
    bridge.wait_for_stdout(shown(ID) + updated(ID))
    bridge.write(update_line(progress=90))
    bridge.wait_for_stdout(shown(ID) + updated(ID) * 2)
    finish_with_close(bridge)
    first, removed, again = bus.notify_calls()
    assert notify_identity(first)[2] == [("urgency", 0, "y"), ("value", 10, "i"), ("image-path", "file:///i.png", "s"),
                                         ("suppress-sound", True, "b"), ("category", "im", "s")]
    assert notify_identity(removed) == ("Velmora", "tavix-desktop", [("urgency", 0, "y"), ("category", "im", "s")])
    assert removed["args"][7] == 0
    assert notify_identity(again)[2] == [("urgency", 0, "y"), ("value", 90, "i"), ("category", "im", "s")]


def test_twenty_updates_each_get_their_answer_in_order(bus, server, start_bridge):
    keep_ids(server)
    bridge = show(bus, start_bridge)
    # All written at once: each is answered before the next is read.
    bridge.write("".join(update_line(progress=5 * i) for i in range(1, 21)))
    bridge.wait_for_stdout(shown(ID) + updated(ID) * 20)
    finish_with_close(bridge)
    assert bridge.stdout == shown(ID) + updated(ID) * 20 + CLOSED
    assert [notify_identity(call)[2] for call in bus.notify_calls()[1:]] == [
        [("value", 5 * i, "i")] for i in range(1, 21)]


# --- Action lists and ids ---------------------------------------------------------

def test_new_actions_renumber_the_buttons(bus, server, start_bridge):
    keep_ids(server)
    bridge = show(bus, start_bridge)
    bridge.write(update_line(actions=["X", "Y", "Z"]))
    bridge.wait_for_stdout(shown(ID) + updated(ID))
    server.emit("ActionInvoked", "us", [ID, "action-2"])
    assert bridge.finish() == 0
    assert bridge.stdout == shown(ID) + updated(ID) + action(2) + CLOSED


def test_a_key_beyond_the_new_list_is_not_ours(bus, server, start_bridge):
    keep_ids(server)
    bridge = show(bus, start_bridge, TWO_ACTIONS)
    bridge.write(update_line(actions=["X"]))
    bridge.wait_for_stdout(shown(ID) + updated(ID))
    server.emit("ActionInvoked", "us", [ID, "action-1"])
    server.emit("ActionInvoked", "us", [ID, "action-0"])
    assert bridge.finish() == 0
    assert bridge.stdout == shown(ID) + updated(ID) + action(0) + CLOSED


def test_a_new_id_from_the_server_is_followed(bus, server, start_bridge):
    # The mock counts its ids up on every Notify, as a server does that
    # gives a new id when the old notification is gone.
    bridge = show(bus, start_bridge)
    bridge.write(update_line(body="again"))
    bridge.wait_for_stdout(shown(ID) + updated(NEW_ID))
    # The old id is no longer ours.
    server.emit("ActionInvoked", "us", [ID, "action-0"])
    server.emit("NotificationClosed", "uu", [ID, 2])
    bridge.write(update_line(progress=50))
    bridge.wait_for_stdout(shown(ID) + updated(NEW_ID) + updated(NEW_ID + 1))
    server.emit("ActionInvoked", "us", [NEW_ID + 1, "default"])
    assert bridge.finish() == 0
    assert bridge.stdout == shown(ID) + updated(NEW_ID) + updated(NEW_ID + 1) + '{"event":"click"}\n' + CLOSED
    calls = bus.calls_from(bus.bridge_name())
    assert [call["args"][1] for call in calls if call["member"] == "Notify"] == [0, ID, NEW_ID]
    # Each replaced id is closed as soon as the answer names the new one.
    assert [call["args"] for call in calls if call["member"] == "CloseNotification"] == [[ID], [NEW_ID],
                                                                                        [NEW_ID + 1]]


ZERO_ID_REFUSAL = ("failed to update notification: the notification server answered with the id 0, which names no "
                   "notification")


@pytest.mark.parametrize("answer, reported, closes", [
    (NEW_ID, updated(NEW_ID), [[ID], [NEW_ID]]),
    (0, refused(ZERO_ID_REFUSAL), [[ID]]),
], ids=["another-id", "id-0"])
def test_an_answer_that_names_another_notification(bus, server, start_bridge, answer, reported, closes):
    server.set_method("Notify", NotificationServer.NOTIFY_SIGNATURE, "u", f"ret = {answer} if args[1] else {ID}")
    bridge = show(bus, start_bridge)
    bridge.write(update_line(body="again"))
    bridge.wait_for_stdout(shown(ID) + reported)
    if answer:
        # The old notification is closed at once, not when the run ends.
        bus.monitor.wait_for(lambda m: m["type"] == "method_call" and m["member"] == "CloseNotification"
                             and m["args"] == [ID], "the old id to be closed")
    # Refused, the old id stays: its buttons are still ours.
    server.emit("ActionInvoked", "us", [answer or ID, "action-0"])
    assert bridge.finish() == 0
    assert bridge.stdout == shown(ID) + reported + action(0) + CLOSED
    assert close_requests(bus) == closes


# --- Refusals ---------------------------------------------------------------------

UNKNOWN_IN_UPDATE = ("unknown field `app_name`, expected one of `title`, `body`, `actions`, `app_icon`, `urgency`, "
                     "`progress`, `image`, `sound`, `sound_file`, `silent`, `category`, `transient`, `resident`, "
                     "`timeout_ms` at line 1 column 21")


@pytest.mark.parametrize("line, message", [
    ('{"update":{"progress":101}}', "notification progress must be between 0 and 100"),
    ('{"update":{"title":""}}', "notification title must contain between 1 and 1024 bytes"),
    ('{"update":{"actions":[]}}', "notification must contain between 1 and 4 actions"),
    ('{"update":{"image":"a.png"}}', "notification image must be an absolute path or a file:// URI of at most 1024 bytes"),
    ('{"update":{"progress":2.5}}',
     "invalid notification update: invalid type: floating point `2.5`, expected an integer at line 1 column 25"),
    ('{"update":{"app_name":"X"}}', "invalid notification update: " + UNKNOWN_IN_UPDATE),
    ('{"update":{"without_actions":"show"}}',
     "invalid notification update: " + UNKNOWN_IN_UPDATE.replace("app_name", "without_actions").replace(
         "column 21", "column 28")),
    ('{"update":{"title":null}}', "invalid notification update: invalid type: null, expected a string at line 1 column 23"),
    ('{"update":{"body":"a\\u0000b"}}',
     "failed to update notification: a notification text holds a NUL character, which a D-Bus string cannot carry"),
    ('{ "update" ', "invalid notification update: EOF while parsing an object at line 1 column 11"),
    ('{"update":{}} {"update":{}}', "invalid notification update: trailing characters at line 1 column 15"),
    # A key that holds control characters is echoed escaped, on one line.
    ('{"update":{"x\\n\\u001b":1}}', "invalid notification update: unknown field `x\\n\\u{1b}`, expected one of "
     "`title`, `body`, `actions`, `app_icon`, `urgency`, `progress`, `image`, `sound`, `sound_file`, `silent`, "
     "`category`, `transient`, `resident`, `timeout_ms` at line 1 column 22"),
], ids=["progress-out-of-range", "empty-title", "no-actions", "relative-image", "fraction", "app-name",
        "without-actions", "null-title", "nul-in-body", "cut-short", "two-updates-on-one-line", "control-key"])
def test_an_update_that_does_not_parse_or_validate_is_refused(bus, server, start_bridge, line, message):
    keep_ids(server)
    bridge = show(bus, start_bridge)
    bridge.write(line + "\n")
    bridge.wait_for_stdout(shown(ID) + refused(message))
    # The notification is as it was and the run goes on.
    server.emit("ActionInvoked", "us", [ID, "action-0"])
    assert bridge.finish() == 0
    assert bridge.stdout == shown(ID) + refused(message) + action(0) + CLOSED
    assert members(bus.calls_from(bus.bridge_name())).count("Notify") == 1


def test_an_update_the_server_refuses_leaves_the_notification_as_it_was(bus, server, start_bridge):
    server.set_method("Notify", NotificationServer.NOTIFY_SIGNATURE, "u",
                      f"if args[1]:\n    {FAILED_DENIED}\nret = {ID}")
    bridge = show(bus, start_bridge, TWO_ACTIONS)
    bridge.write(update_line(actions=["X"]))
    message = "failed to update notification: org.freedesktop.DBus.Error.Failed: denied"
    bridge.wait_for_stdout(shown(ID) + refused(message))
    # The old action list still counts.
    server.emit("ActionInvoked", "us", [ID, "action-1"])
    assert bridge.finish() == 0
    assert bridge.stdout == shown(ID) + refused(message) + action(1) + CLOSED


def test_every_update_line_gets_one_answer_in_the_order_of_the_lines(bus, server, start_bridge):
    keep_ids(server)
    bridge = show(bus, start_bridge)
    bridge.write(update_line(progress=10) + '{"update":{"progress":-5}}\n' + "\n" + update_line(progress=20)
                 + "{\"update\":[]}\n" + update_line(progress=30))
    expected = (shown(ID) + updated(ID)
                + refused("notification progress must be between 0 and 100") + updated(ID)
                + refused("invalid notification update: invalid type: sequence, expected struct NotificationUpdate "
                          "at line 1 column 10")
                + updated(ID))
    bridge.wait_for_stdout(expected)
    finish_with_close(bridge)
    assert bridge.stdout == expected + CLOSED


NOT_UTF8 = "stream did not contain valid UTF-8"


@pytest.mark.parametrize("line, refusal", [
    (b'{"update":{"title":"\xff"}}', "invalid notification update: " + NOT_UTF8),
    (b'{"update":{"body":"\xc0\x80"}}', "invalid notification update: " + NOT_UTF8),
    (b'{ "update"\xff', "invalid notification update: " + NOT_UTF8),
    (b'close\xff', None),
    (b' {"update":{"title":"\xff"}}', None),
    (b'\xed\xa0\x80', None),
], ids=["update-ff", "update-overlong-nul", "update-cut-short", "close", "space-before-update", "surrogate"])
def test_a_line_that_is_not_utf8(bus, server, start_bridge, line, refusal):
    # An update line is refused and the run goes on; any other line fails
    # the run, as it always has.
    keep_ids(server)
    bridge = show(bus, start_bridge)
    bridge.write(line + b"\n")
    if refusal is None:
        assert bridge.finish() == 1
        assert bridge.stdout == shown(ID)
        assert bridge.stderr == f"failed to read notification bridge command: {NOT_UTF8}\n"
        return
    bridge.wait_for_stdout(shown(ID) + refused(refusal))
    server.emit("ActionInvoked", "us", [ID, "action-0"])
    assert bridge.finish() == 0
    assert bridge.stdout == shown(ID) + refused(refusal) + action(0) + CLOSED


@pytest.mark.parametrize("line", ["update", ' {"update":{}}', '{"Update":{}}', '{"close":true}', "[\"update\"]"])
def test_any_other_line_keeps_its_meaning(bus, server, start_bridge, line):
    bridge = show(bus, start_bridge)
    bridge.write(line + "\n")
    assert bridge.finish() == 1
    assert bridge.stdout == shown(ID)
    assert bridge.stderr == "unknown notification bridge command\n"


# --- While an update is pending ---------------------------------------------------

def emit_in_notify(signal):
    member, signature, args = signal
    return f"self.EmitSignal('', {member!r}, {signature!r}, {args!r})"


PRESS = ("ActionInvoked", "us", [ID, "action-1"])
CLOSURE = ("NotificationClosed", "uu", [ID, 2])


def hold_the_update(server, new_id=ID, before_hold=""):
    """Holds the answer to the update's Notify (the first is answered at
    once); the answer, once released, is `new_id`."""
    return HeldReply(server, "Notify", before_hold=before_hold, when="args[1]",
                     answer=f"ret = {new_id} if args[1] else {ID}\n")


# What the run writes after shown and which ids it closes, for a signal
# about the old notification that the server sends before its answer.
# Read together with the answer, the answer comes first and the signal is
# judged against the old buttons; read while the answer is awaited, it is
# served at once, and the answer is awaited only to withdraw a notification
# that it shows under a new id.
SIGNAL_BEFORE_ANSWER = {
    "press-read-with-answer-same-id": (PRESS, "with", ID, updated(ID) + action(1) + CLOSED, [[ID]]),
    "press-read-with-answer-new-id": (PRESS, "with", NEW_ID, updated(NEW_ID) + action(1) + CLOSED,
                                      [[ID], [NEW_ID]]),
    "closure-read-with-answer-same-id": (CLOSURE, "with", ID, updated(ID) + CLOSED, []),
    "closure-read-with-answer-new-id": (CLOSURE, "with", NEW_ID, updated(NEW_ID) + CLOSED, [[ID], [NEW_ID]]),
    "press-read-before-answer-same-id": (PRESS, "before", ID, action(1) + CLOSED, [[ID]]),
    "press-read-before-answer-new-id": (PRESS, "before", NEW_ID, action(1) + CLOSED, [[ID], [NEW_ID]]),
    "closure-read-before-answer-same-id": (CLOSURE, "before", ID, CLOSED, []),
    "closure-read-before-answer-new-id": (CLOSURE, "before", NEW_ID, CLOSED, [[NEW_ID]]),
}


@pytest.mark.parametrize("signal, read, new_id, after_shown, closes", SIGNAL_BEFORE_ANSWER.values(),
                         ids=SIGNAL_BEFORE_ANSWER.keys())
def test_a_signal_sent_before_the_updates_answer_is_judged_as_it_arrived(bus, server, start_bridge, signal, read,
                                                                           new_id, after_shown, closes):
    bridge = show(bus, start_bridge, TWO_ACTIONS)
    # "with": the bridge is stopped while the server sends the signal and
    # its answer, so that it reads both at once.
    stop = f"import os, signal\nos.kill({bridge.proc.pid}, signal.SIGSTOP)\n" if read == "with" else ""
    held = hold_the_update(server, new_id, before_hold=stop + emit_in_notify(signal) + "\n")
    # With the new list, "action-1" would name no button.
    bridge.write(update_line(actions=["X"]))
    held.wait_arrived()
    if read == "before" and signal is PRESS:
        bridge.wait_for_stdout(shown(ID) + action(1))
    held.release()
    if read == "with":
        os.kill(bridge.proc.pid, SIGCONT)
    assert bridge.finish() == 0
    assert bridge.stdout == shown(ID) + after_shown
    assert close_requests(bus) == closes


@pytest.mark.parametrize("commands, after_shown", [(["close\n", None], CLOSED), ([None], "")],
                         ids=["close-then-end-of-input", "end-of-input"])
def test_the_parent_withdraws_the_notification_while_the_update_waits(bus, server, start_bridge, commands,
                                                                       after_shown):
    bridge = show(bus, start_bridge)
    held = hold_the_update(server)
    bridge.write(update_line(progress=40))
    held.wait_arrived()
    for command in commands:
        if command:
            bridge.write(command)
            # After close the answer is still awaited, to be reported first.
            assert bridge.stays_quiet()
        else:
            bridge.close_stdin()
    # The server never answers while the bridge runs.
    assert bridge.finish() == 0
    assert bridge.stdout == shown(ID) + after_shown
    held.release()
    assert close_requests(bus) == [[ID]]


@pytest.mark.parametrize("new_id, after_shown, closes", [
    (ID, updated(ID) + CLOSED, [[ID]]),
    (NEW_ID, updated(NEW_ID) + CLOSED, [[ID], [NEW_ID]]),
], ids=["same-id", "new-id"])
def test_close_while_the_update_waits_withdraws_at_once_and_reports_the_answer_first(bus, server, start_bridge,
                                                                                       new_id, after_shown, closes):
    bridge = show(bus, start_bridge)
    held = hold_the_update(server, new_id)
    bridge.write(update_line(progress=40))
    held.wait_arrived()
    bridge.write("close\n")
    wait_until(lambda: [c["args"] for c in bus.calls_from(bus.bridge_name(), settle=False)
                        if c["member"] == "CloseNotification"] == [[ID]], "the close to be sent before the answer")
    assert bridge.stays_quiet()
    held.release()
    assert bridge.finish() == 0
    assert bridge.stdout == shown(ID) + after_shown
    assert close_requests(bus) == closes


def test_an_update_and_close_written_at_once_are_both_answered(bus, server, start_bridge):
    keep_ids(server)
    bridge = show(bus, start_bridge)
    bridge.write(update_line(title="T2") + "close\n")
    assert bridge.finish() == 0
    assert bridge.stdout == shown(ID) + updated(ID) + CLOSED
    assert close_requests(bus) == [[ID]]


def test_update_lines_written_while_one_waits_take_their_turn_in_order(bus, server, start_bridge):
    bridge = show(bus, start_bridge)
    held = hold_the_update(server)
    bridge.write(update_line(progress=10))
    held.wait_arrived()
    bridge.write('{"update":{"progress":-1}}\n' + update_line(progress=30))
    assert bridge.stays_quiet()
    held.release()
    expected = shown(ID) + updated(ID) + refused("notification progress must be between 0 and 100") + updated(ID)
    bridge.wait_for_stdout(expected)
    finish_with_close(bridge)
    assert [notify_identity(call)[2] for call in bus.notify_calls()[1:]] == [[("value", 10, "i")],
                                                                            [("value", 30, "i")]]


def test_signals_for_the_new_id_during_the_update_are_not_ours_yet(bus, server, start_bridge):
    server.set_method("Notify", NotificationServer.NOTIFY_SIGNATURE, "u",
                      "if args[1]:\n"
                      f"    {emit_in_notify(('ActionInvoked', 'us', [NEW_ID, 'action-0']))}\n"
                      f"    ret = {NEW_ID}\n"
                      f"else:\n    ret = {ID}\n")
    bridge = show(bus, start_bridge)
    bridge.write(update_line(progress=30))
    bridge.wait_for_stdout(shown(ID) + updated(NEW_ID))
    server.emit("ActionInvoked", "us", [NEW_ID, "default"])
    assert bridge.finish() == 0
    assert bridge.stdout == shown(ID) + updated(NEW_ID) + '{"event":"click"}\n' + CLOSED


# --- A plain notification ---------------------------------------------------------

def test_a_plain_notification_is_updated_without_buttons(bus, server, start_bridge):
    server.set_capabilities(["body"])
    keep_ids(server)
    bridge = start_bridge(bus.bridge_env())
    bridge.write('{"title":"T","body":"B","actions":["A"],"without_actions":"show"}\n')
    plain = '{"event":"shown","notification_id":%d,"buttons":false}\n' % ID
    bridge.wait_for_stdout(plain)
    bridge.write(update_line(actions=["X", "Y"], progress=70))
    bridge.wait_for_stdout(plain + updated(ID))
    server.emit("ActionInvoked", "us", [ID, "action-1"])
    server.emit("NotificationClosed", "uu", [ID, 2])
    assert bridge.finish() == 0
    assert bridge.stdout == plain + updated(ID) + CLOSED
    assert [call["args"][5] for call in bus.notify_calls()] == [[], []]


# --- With the chat members ---------------------------------------------------------

def test_an_update_keeps_the_reply_button_and_its_field(bus, server, start_bridge):
    server.set_capabilities(["body", "actions", "inline-reply"])
    keep_ids(server)
    request = json.dumps({"title": "T", "body": "1 new message", "actions": ["Open"],
                          "reply": {"label": "Reply", "placeholder": "Write…"}}, ensure_ascii=False) + "\n"
    bridge = show(bus, start_bridge, request)
    bridge.write(update_line(body="2 new messages", actions=["Open", "Mute"]))
    bridge.wait_for_stdout(shown(ID) + updated(ID))
    finish_with_close(bridge)
    first, second = bus.notify_calls()
    assert second["args"][5] == ["default", "View", "action-0", "Open", "action-1", "Mute", "inline-reply", "Reply"]
    assert notify_identity(second)[2] == notify_identity(first)[2] == [
        ("x-kde-reply-placeholder-text", "Write…", "s")]


def test_a_press_after_an_update_carries_its_token(bus, server, start_bridge):
    keep_ids(server)
    bridge = show(bus, start_bridge, '{"title":"T","body":"B","actions":["A"],"activation_token":true}\n')
    bridge.write(update_line(actions=["X", "Y"]))
    bridge.wait_for_stdout(shown(ID) + updated(ID))
    server.emit("ActivationToken", "us", [ID, "token-1"])
    server.emit("ActionInvoked", "us", [ID, "action-1"])
    assert bridge.finish() == 0
    assert bridge.stdout == shown(ID) + updated(ID) + '{"event":"action","index":1,"activation_token":"token-1"}\n' + CLOSED
