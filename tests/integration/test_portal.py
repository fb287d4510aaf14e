"""The desktop portal as the way to the desktop when the notification
service cannot be reached: a mock portal (mock_portal.py) on the private
bus, the bridge on the bus itself or behind xdg-dbus-proxy with a sandbox's
default rules, which let the portal through and not the service."""

import json

import dbus
import pytest

from conftest import (
    CLICK, CLOSED, REQUEST, action, bridge_environment, request_line, shown,
    unavailable, wait_until)
from held_replies import HeldReply
from mock_portal import PORTAL_NOTIFICATION, SHOWN_VIA_PORTAL, MockPortal, platform_data
from sandbox_proxy import PROXY_PROGRAM, SandboxProxy

APP_ID = "org.example.Chat"
# What a sandbox's filtered session bus lets through by default: the
# portal's calls and broadcasts, the application's own names, nothing else.
SANDBOX_RULES = (f"--own={APP_ID}.*", "--call=org.freedesktop.portal.*=*",
                 "--broadcast=org.freedesktop.portal.*=@/org/freedesktop/portal/*")
TWO_ACTIONS = request_line(actions=["Open", "Later"])
REPLY = '{"event":"reply"}\n'


@pytest.fixture
def portal(bus):
    started = MockPortal(bus)
    yield started
    started.stop()


def start_shown(bus, start_bridge, portal, request=TWO_ACTIONS, address=None):
    """A bridge whose notification the portal shows; its id at the portal."""
    bridge = start_bridge(bridge_environment(DBUS_SESSION_BUS_ADDRESS=address or bus.address))
    bridge.write(request)
    bridge.wait_for_stdout(SHOWN_VIA_PORTAL)
    return bridge, portal.notification_id()


def with_token(line, token):
    return line[:-2] + ',"activation_token":"%s"}\n' % token


# --- Outcomes -------------------------------------------------------------------

REPLY_REQUEST = json.dumps({"title": "T", "body": "B", "actions": ["Open"], "reply": {"label": "Reply"}}) + "\n"
TOKEN_REQUEST = json.dumps({"title": "T", "body": "B", "actions": ["Open", "Later"], "activation_token": True}) + "\n"

# The request, the action and parameter the portal reports, and the line.
PRESSES = {
    "button-0": (TWO_ACTIONS, "action-0", ["0"], action(0)),
    "button-1": (TWO_ACTIONS, "action-1", ["1"], action(1)),
    "the-notification": (TWO_ACTIONS, "default", ["default"], CLICK),
    "reply-button": (REPLY_REQUEST, "inline-reply", ["reply"], REPLY),
    "token-asked": (TOKEN_REQUEST, "action-1", ["1", platform_data("tok-1")], with_token(action(1), "tok-1")),
    "token-asked-on-click": (TOKEN_REQUEST, "default", ["default", platform_data("tok-2")],
                             with_token(CLICK, "tok-2")),
    "token-not-asked": (TWO_ACTIONS, "action-0", ["0", platform_data("tok-3")], action(0)),
}


@pytest.mark.parametrize("unicast", [True, False], ids=["to-the-caller", "broadcast"])
@pytest.mark.parametrize("name", PRESSES)
def test_a_press_is_reported_and_the_notification_removed(bus, portal, start_bridge, name, unicast):
    request, key, parameter, line = PRESSES[name]
    bridge, notification_id = start_shown(bus, start_bridge, portal, request)
    portal.action_invoked(notification_id, key, parameter, destination=bus.bridge_name() if unicast else None)
    assert bridge.finish() == 0
    assert (bridge.stdout, bridge.stderr) == (SHOWN_VIA_PORTAL + line + CLOSED, "")
    assert portal.removed() == [notification_id]


@pytest.mark.parametrize("act, lines, removed", [
    (lambda bridge: bridge.write("close\n"), CLOSED, True),
    (lambda bridge: bridge.close_stdin(), "", True),
], ids=["close-command", "end-of-input"])
def test_the_parent_withdraws_it(bus, portal, start_bridge, act, lines, removed):
    bridge, notification_id = start_shown(bus, start_bridge, portal)
    act(bridge)
    assert bridge.finish() == 0
    assert (bridge.stdout, bridge.stderr) == (SHOWN_VIA_PORTAL + lines, "")
    assert portal.removed() == [notification_id]


def test_timeout_ms_removes_it_after_that_time(bus, portal, start_bridge):
    # The portal never reports an expiry: the bridge keeps the time itself.
    request = json.dumps({"title": "T", "body": "B", "actions": ["A"], "timeout_ms": 300}) + "\n"
    bridge, notification_id = start_shown(bus, start_bridge, portal, request)
    assert bridge.stays_quiet(0.15)
    assert bridge.finish() == 0
    assert (bridge.stdout, bridge.stderr) == (SHOWN_VIA_PORTAL + CLOSED, "")
    assert portal.removed() == [notification_id]


@pytest.mark.parametrize("members", [{}, {"timeout_ms": -1}], ids=["none", "server-default"])
def test_without_a_time_of_its_own_it_waits_for_the_user(bus, portal, start_bridge, members):
    request = json.dumps({"title": "T", "body": "B", "actions": ["A"], **members}) + "\n"
    bridge, notification_id = start_shown(bus, start_bridge, portal, request)
    assert bridge.stays_quiet(1.0)
    portal.action_invoked(notification_id, "action-0", ["0"])
    assert bridge.finish() == 0
    assert bridge.stdout == SHOWN_VIA_PORTAL + action(0) + CLOSED


def test_an_update_adds_it_again_under_the_same_id(bus, portal, start_bridge):
    bridge, notification_id = start_shown(bus, start_bridge, portal)
    bridge.write('{"update":{"body":"9 of 20 MB","actions":["Stop"]}}\n')
    bridge.wait_for_stdout(SHOWN_VIA_PORTAL + '{"event":"updated","notification_id":0}\n')
    (first_id, _), (second_id, second) = portal.added()
    assert (first_id, second_id) == (notification_id, notification_id)
    assert (second["body"], [dict(b) for b in second["buttons"]]) == (
        "9 of 20 MB", [{"label": "Stop", "action": "action-0", "target": "0"}])
    # The buttons in force now decide what a press means.
    portal.action_invoked(notification_id, "action-1", ["1"])
    portal.action_invoked(notification_id, "action-0", ["0"])
    assert bridge.finish() == 0
    assert bridge.stdout.endswith(action(0) + CLOSED)


UPDATED = '{"event":"updated","notification_id":0}\n'


def update_line(**changes):
    return json.dumps({"update": changes}) + "\n"


def test_an_update_the_portal_refuses_leaves_it_as_it_was(bus, portal, start_bridge):
    bridge, notification_id = start_shown(bus, start_bridge, portal)
    portal.set_method("AddNotification", "sa{sv}", "",
                      "raise dbus.exceptions.DBusException('no', name='org.freedesktop.portal.Error.Failed')")
    bridge.write(update_line(actions=["Stop"]))
    refused = '{"event":"refused","message":"failed to update notification: org.freedesktop.portal.Error.Failed: no"}\n'
    bridge.wait_for_stdout(SHOWN_VIA_PORTAL + refused)
    # The old buttons still count.
    portal.action_invoked(notification_id, "action-1", ["1"])
    assert bridge.finish() == 0
    assert bridge.stdout == SHOWN_VIA_PORTAL + refused + action(1) + CLOSED


def removal_sent(bus):
    """Waits until the bridge has sent RemoveNotification, which the mock
    portal takes only once it has answered the call it holds."""
    wait_until(lambda: [c for c in bus.calls_from(bus.bridge_name(), settle=False)
                        if c["member"] == "RemoveNotification"], "RemoveNotification to be sent")


def hold_the_update(portal, before_hold=""):
    """Holds the portal's answer to each update (an AddNotification with
    another body than the request's "B") until it is released."""
    return HeldReply(portal, "AddNotification", before_hold=before_hold, when="args[1]['body'] != 'B'")


PRESS_WHILE_HELD = (f"self.EmitSignal({PORTAL_NOTIFICATION!r}, 'ActionInvoked', 'ssav', "
                    "[args[0], 'action-1', dbus.Array(['1'], signature='v')])\n")
TIMED = json.dumps({"title": "T", "body": "B", "actions": ["Open", "Later"], "timeout_ms": 1000}) + "\n"

# What the bridge serves while the portal holds an update's answer: the
# request, code the portal runs as it takes the update, what the parent
# does, and the lines written before the answer comes and after it (None:
# the run has ended without it). Each withdraws the notification at once.
# A press is read against the buttons it was shown with ("action-1" names
# none of the update's), and after a press or the expiry the answer is
# only awaited; the parent's close still has it reported first.
WHILE_THE_UPDATE_WAITS = {
    "press": (TWO_ACTIONS, PRESS_WHILE_HELD, None, action(1), CLOSED),
    "timeout-ms": (TIMED, "", None, "", CLOSED),
    "close": (TWO_ACTIONS, "", lambda bridge: bridge.write("close\n"), "", UPDATED + CLOSED),
    "end-of-input": (TWO_ACTIONS, "", lambda bridge: bridge.close_stdin(), "", None),
}


@pytest.mark.parametrize("request_line_, before_hold, act, before_answer, after_answer",
                         WHILE_THE_UPDATE_WAITS.values(), ids=WHILE_THE_UPDATE_WAITS.keys())
def test_an_update_the_portal_has_not_answered_holds_nothing_back(bus, portal, start_bridge, request_line_,
                                                                  before_hold, act, before_answer, after_answer):
    held = hold_the_update(portal, before_hold)
    bridge, notification_id = start_shown(bus, start_bridge, portal, request_line_)
    bridge.write(update_line(body="2", actions=["Stop"]))
    held.wait_arrived()
    if act:
        act(bridge)
    bridge.wait_for_stdout(SHOWN_VIA_PORTAL + before_answer)
    removal_sent(bus)
    if after_answer is None:
        assert bridge.finish() == 0
        held.release()
    else:
        assert bridge.stays_quiet()
        held.release()
        assert bridge.finish() == 0
    assert (bridge.stdout, bridge.stderr) == (SHOWN_VIA_PORTAL + before_answer + (after_answer or ""), "")
    assert portal.removed() == [notification_id]


@pytest.mark.parametrize("close_while_held, answers, bodies", [
    (False, UPDATED + '{"event":"refused","message":"notification progress must be between 0 and 100"}\n'
     + UPDATED, ["B", "1", "3"]),
    # The update lines behind the one on its way are dropped by close.
    (True, UPDATED, ["B", "1"]),
], ids=["each-in-its-turn", "dropped-by-close"])
def test_update_lines_written_while_one_waits_take_their_turn_in_order(bus, portal, start_bridge,
                                                                       close_while_held, answers, bodies):
    held = hold_the_update(portal)
    bridge, _ = start_shown(bus, start_bridge, portal)
    bridge.write(update_line(body="1"))
    held.wait_arrived()
    bridge.write(update_line(progress=-1) + update_line(body="3"))
    if close_while_held:
        bridge.write("close\n")
        removal_sent(bus)
    assert bridge.stays_quiet()
    held.release()
    bridge.wait_for_stdout(SHOWN_VIA_PORTAL + answers)
    if not close_while_held:
        bridge.write("close\n")
    assert bridge.finish() == 0
    assert bridge.stdout == SHOWN_VIA_PORTAL + answers + CLOSED
    assert [str(notification["body"]) for _, notification in portal.added()] == bodies


def test_the_portal_leaving_reads_as_closed(bus, portal, start_bridge):
    bridge, _ = start_shown(bus, start_bridge, portal)
    portal.stop()
    assert bridge.finish() == 0
    assert (bridge.stdout, bridge.stderr) == (SHOWN_VIA_PORTAL + CLOSED, "")


# --- What the portal is sent ----------------------------------------------------

THEMED = dbus.Struct(("themed", ["mail-unread"]))


@pytest.mark.parametrize("request_members, expected", [
    ({}, {"icon": dbus.Struct(("themed", ["tavix-desktop"]))}),
    ({"app_icon": "mail-unread", "urgency": "low"}, {"icon": THEMED, "priority": "low"}),
    ({"app_icon": "mail-unread", "urgency": "normal"}, {"icon": THEMED, "priority": "normal"}),
    ({"app_icon": "mail-unread", "urgency": "critical"}, {"icon": THEMED, "priority": "urgent"}),
    ({"app_icon": "/usr/share/icons/chat.png"}, {}),
    ({"app_icon": "file:///usr/share/icons/chat.png"}, {}),
    # Members that version 1 of the interface has no key for, and that
    # would make its portal refuse the whole notification, are left out.
    ({"app_name": "Chat", "desktop_entry": APP_ID, "progress": 40, "image": "/tmp/a.png", "sound": "bell",
      "sound_file": "/tmp/a.oga", "silent": True, "category": "im.received", "transient": True,
      "resident": True, "app_icon": "mail-unread"}, {"icon": THEMED}),
], ids=["defaults", "low", "normal", "critical", "icon-path", "icon-uri", "members-left-out"])
def test_only_keys_of_the_first_version_are_sent(bus, portal, start_bridge, request_members, expected):
    request = json.dumps({"title": "Tïtle", "body": "<b>B</b>", "actions": ["Open", "Later"],
                          **request_members}) + "\n"
    bridge, notification_id = start_shown(bus, start_bridge, portal, request)
    bridge.close_stdin()
    assert bridge.finish() == 0
    [(_, notification)] = portal.added()
    assert {key: (value if key != "buttons" else [dict(b) for b in value]) for key, value in notification.items()} == {
        "title": "Tïtle", "body": "<b>B</b>", **expected,
        "default-action": "default", "default-action-target": "default",
        "buttons": [{"label": "Open", "action": "action-0", "target": "0"},
                    {"label": "Later", "action": "action-1", "target": "1"}]}


def test_the_reply_is_a_plain_button_after_the_actions(bus, portal, start_bridge):
    request = json.dumps({"title": "T", "body": "B", "actions": ["Open"],
                          "reply": {"label": "Reply", "placeholder": "Write…", "submit": "Send"}}) + "\n"
    bridge, _ = start_shown(bus, start_bridge, portal, request)
    bridge.close_stdin()
    assert bridge.finish() == 0
    [(_, notification)] = portal.added()
    assert [dict(b) for b in notification["buttons"]] == [
        {"label": "Open", "action": "action-0", "target": "0"},
        {"label": "Reply", "action": "inline-reply", "target": "reply"}]


def test_every_bridge_has_an_id_of_its_own(bus, portal, start_bridge):
    # The portal keys notifications by application and id: two bridges of
    # one application must never share one. A press of one is not the other's.
    first = start_bridge(bus.bridge_env())
    first.write(TWO_ACTIONS)
    first.wait_for_stdout(SHOWN_VIA_PORTAL)
    second = start_bridge(bus.bridge_env())
    second.write(TWO_ACTIONS)
    second.wait_for_stdout(SHOWN_VIA_PORTAL)
    (first_id, _), (second_id, _) = portal.added()
    assert first_id != second_id
    portal.action_invoked(second_id, "action-1", ["1"])
    assert second.finish() == 0
    assert second.stdout == SHOWN_VIA_PORTAL + action(1) + CLOSED
    assert first.stays_quiet()
    first.write("close\n")
    assert first.finish() == 0
    assert first.stdout == SHOWN_VIA_PORTAL + CLOSED


# --- What is not ours -----------------------------------------------------------

def other_app(portal, bus, notification_id):
    portal.action_invoked("org.other.App-7", "action-0", ["0"])
    portal.action_invoked("org.other.App-7", "action-0", ["0"], destination=bus.bridge_name())


def not_our_key(portal, bus, notification_id):
    for key in ("action-2", "action-", "app.open", "button-0", "inline-reply", "DEFAULT"):
        portal.action_invoked(notification_id, key, ["0"], destination=bus.bridge_name())


def forged(portal, bus, notification_id):
    # Another connection on the bus, speaking with the portal's path and
    # interface, straight to the bridge.
    connection = bus.connect()
    message = dbus.lowlevel.SignalMessage("/org/freedesktop/portal/desktop", "org.freedesktop.portal.Notification",
                                          "ActionInvoked")
    message.append(notification_id, "action-0", dbus.Array([], signature="v"), signature="ssav")
    message.set_destination(bus.bridge_name())
    connection.send_message(message)
    connection.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", "",
                             (), timeout=5)


def malformed_for_another(portal, bus, notification_id):
    portal.action_invoked("org.other.App-7", "action-0", signature="ss", destination=bus.bridge_name())


@pytest.mark.parametrize("ignored", [other_app, not_our_key, forged, malformed_for_another])
def test_what_is_not_ours_is_ignored(bus, portal, start_bridge, ignored):
    bridge, notification_id = start_shown(bus, start_bridge, portal)
    ignored(portal, bus, notification_id)
    assert bridge.stays_quiet()
    portal.action_invoked(notification_id, "action-1", ["1"])
    assert bridge.finish() == 0
    assert (bridge.stdout, bridge.stderr) == (SHOWN_VIA_PORTAL + action(1) + CLOSED, "")


def test_a_malformed_press_of_ours_fails_the_run(bus, portal, start_bridge):
    bridge, notification_id = start_shown(bus, start_bridge, portal)
    portal.action_invoked(notification_id, "action-0", signature="ss", destination=bus.bridge_name())
    assert bridge.finish() == 1
    assert (bridge.stdout, bridge.stderr) == (
        SHOWN_VIA_PORTAL,
        'failed to decode notification action: message body has signature "ss", expected "ssav"\n')


# --- When the portal is used, and when not -----------------------------------------

def test_a_portal_that_refuses_the_notification_fails_the_run(bus, portal, start_bridge):
    portal.set_method("AddNotification", "sa{sv}", "",
                      "raise dbus.exceptions.DBusException('invalid notification: foo not valid key', "
                      "name='org.freedesktop.portal.Error.InvalidArgument')")
    bridge = start_bridge(bus.bridge_env())
    bridge.write(REQUEST)
    assert bridge.finish() == 1
    assert (bridge.stdout, bridge.stderr) == ("", "failed to show actionable notification: "
                                              "org.freedesktop.portal.Error.InvalidArgument: "
                                              "invalid notification: foo not valid key\n")


@pytest.mark.parametrize("version", [None, dbus.String("1")], ids=["no-portal", "version-not-a-number"])
def test_neither_service_nor_portal_is_unavailable_as_ever(bus, start_bridge, version):
    portal = MockPortal(bus, version) if version is not None else None
    bridge = start_bridge(bus.bridge_env())
    bridge.write(REQUEST)
    assert bridge.finish() == 0
    assert (bridge.stdout, bridge.stderr) == (unavailable("notification-capabilities-unavailable"), "")
    if portal is not None:
        assert portal.calls() == []
        portal.stop()


@pytest.mark.parametrize("capabilities, signature, lines", [
    (["body", "actions"], "as", shown(41) + CLOSED),
    (["body"], "as", unavailable("notification-actions-unsupported")),
    ("not a list", "s", unavailable("notification-capabilities-unavailable")),
], ids=["with-actions", "without-actions", "malformed-answer"])
def test_a_service_that_answers_is_used_as_ever(bus, portal, server, start_bridge, capabilities, signature, lines):
    server.set_method("GetCapabilities", "", signature, f"ret = {capabilities!r}")
    bridge = start_bridge(bus.bridge_env())
    bridge.write(REQUEST + "close\n")
    assert bridge.finish() == 0
    assert (bridge.stdout, bridge.stderr) == (lines, "")
    assert portal.calls() == []


def test_a_service_that_fails_the_call_is_not_passed_over(bus, portal, server, start_bridge):
    server.set_method("GetCapabilities", "", "as", "raise dbus.exceptions.DBusException('no', name='org.x.Failed')")
    bridge = start_bridge(bus.bridge_env())
    bridge.write(REQUEST)
    assert bridge.finish() == 0
    assert bridge.stdout == unavailable("notification-capabilities-unavailable")
    assert portal.calls() == []


# --- In a sandbox -----------------------------------------------------------------

@pytest.fixture
def sandbox(bus):
    if PROXY_PROGRAM is None:
        pytest.skip("xdg-dbus-proxy is not installed (or name one in BRIDGE_TEST_DBUS_PROXY)")
    proxy = SandboxProxy(bus.address, bus.directory / "sandbox", talk=(), rules=SANDBOX_RULES)
    yield proxy
    proxy.stop()


@pytest.mark.parametrize("unicast", [True, False], ids=["to-the-caller", "broadcast"])
def test_a_sandbox_that_sees_only_the_portal_gets_its_buttons(bus, server, portal, sandbox, start_bridge, unicast):
    # The service runs, but the sandbox may not talk to it.
    bridge, notification_id = start_shown(bus, start_bridge, portal, address=sandbox.address)
    portal.action_invoked(notification_id, "action-1", ["1"], destination=bus.bridge_name() if unicast else None)
    assert bridge.finish() == 0
    assert (bridge.stdout, bridge.stderr) == (SHOWN_VIA_PORTAL + action(1) + CLOSED, "")
    assert portal.removed() == [notification_id]
    assert server.calls() == []


def test_the_same_request_outside_the_sandbox_goes_to_the_service(bus, server, portal, start_bridge):
    bridge = start_bridge(bus.bridge_env())
    bridge.write(TWO_ACTIONS)
    bridge.wait_for_stdout(shown(41))
    server.emit("ActionInvoked", "us", [41, "action-1"])
    assert bridge.finish() == 0
    assert (bridge.stdout, bridge.stderr) == (shown(41) + action(1) + CLOSED, "")
    assert portal.calls() == []
