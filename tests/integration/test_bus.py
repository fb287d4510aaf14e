"""The bridge on a private session bus, against a mocked notification server.

Each test gets its own dbus-daemon with a monitor on it, so the messages that
the bridge sends can be checked exactly and in order."""

import json
import shutil
import tempfile

import pytest

from conftest import (
    BUS_DAEMON, CLICK, CLOSED, DBUS, DBUS_PATH, NOTIFICATIONS, NOTIFICATIONS_PATH, REQUEST,
    UNREACHABLE_BUS, NotificationServer, RefusingSocket, action, bridge_environment, private_bus, request_line,
    send_signal, shown, unavailable)

OWNER_RULE = ("type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
              "member='NameOwnerChanged',path='/org/freedesktop/DBus',arg0='org.freedesktop.Notifications'")
ACTION_INVOKED_RULE = ("type='signal',sender='org.freedesktop.Notifications',interface='org.freedesktop.Notifications',"
                       "member='ActionInvoked',path='/org/freedesktop/Notifications'")
NOTIFICATION_CLOSED_RULE = ("type='signal',sender='org.freedesktop.Notifications',"
                            "interface='org.freedesktop.Notifications',"
                            "member='NotificationClosed',path='/org/freedesktop/Notifications'")

ID = 41  # the mock's first id
OTHER_ID = 40
TWO_ACTIONS = request_line(actions=["A", "B"])

FAILED_DENIED = "raise dbus.exceptions.DBusException('denied', name='org.freedesktop.DBus.Error.Failed')"


def to_daemon(member, signature="", args=()):
    return (DBUS, DBUS_PATH, DBUS, member, signature, list(args))


def to_server(member, signature="", args=()):
    return (NOTIFICATIONS, NOTIFICATIONS_PATH, NOTIFICATIONS, member, signature, list(args))


# What every run that shows a notification sends first, up to the rule for
# NotificationClosed.
UP_TO_THE_SUBSCRIPTIONS = [
    to_daemon("Hello"),
    to_server("GetCapabilities"),
    to_daemon("AddMatch", "s", [OWNER_RULE]),
    to_daemon("GetNameOwner", "s", [NOTIFICATIONS]),
    to_daemon("AddMatch", "s", [ACTION_INVOKED_RULE]),
    to_daemon("GetNameOwner", "s", [NOTIFICATIONS]),
    to_daemon("AddMatch", "s", [NOTIFICATION_CLOSED_RULE]),
]


def summary(call):
    return (call["destination"], call["path"], call["interface"], call["member"], call["signature"], call["args"])


def members(calls):
    return [call["member"] for call in calls]


def close_requests(bus, name):
    return [call["args"] for call in bus.calls_from(name) if call["member"] == "CloseNotification"]


def show(bus, start_bridge, request=REQUEST, notification_id=ID, **env):
    """Starts a bridge on the bus and waits for its `shown` line."""
    bridge = start_bridge(bus.bridge_env(**env))
    bridge.write(request)
    bridge.wait_for_stdout(shown(notification_id))
    return bridge


def assert_still_listening(bridge, owner):
    """The bridge kept waiting: a genuine action from the owner still ends the run."""
    owner.emit("ActionInvoked", "us", [ID, "action-0"])
    assert bridge.finish() == 0
    assert bridge.stdout == shown(ID) + action(0) + CLOSED


def assert_fails(bridge, stdout, error_prefix):
    assert bridge.finish() == 1
    assert bridge.stdout == stdout
    assert bridge.stderr.startswith(error_prefix) and bridge.stderr.endswith("\n")
    assert bridge.stderr.count("\n") == 1


# --- A whole run -----------------------------------------------------------

@pytest.mark.parametrize("notification_id, key, event", [
    (ID, "action-0", action(0)),
    (ID, "default", CLICK),
    (0, "action-0", action(0)),
    (4294967295, "default", CLICK),
])
def test_an_invoked_action_is_reported_then_the_notification_closed(bus, start_bridge, notification_id, key, event):
    server = NotificationServer(bus, first_id=notification_id)
    bridge = show(bus, start_bridge, notification_id=notification_id)
    server.emit("ActionInvoked", "us", [notification_id, key])

    assert bridge.finish() == 0
    assert bridge.stdout == shown(notification_id) + event + CLOSED
    assert bridge.stderr == ""
    assert close_requests(bus, bus.bridge_name()) == [[notification_id]]


@pytest.mark.parametrize("title, body, labels", [
    ("T", "B", ["A"]),
    ('<b>Mail</b> & "news"\nline two', "Grüße\t€ 10\n\n<i>x</i> ", ["Öffnen", "Later", " ", "4"]),
], ids=["plain", "markup-and-non-ascii"])
def test_the_conversation_on_the_bus_is_exact(bus, server, start_bridge, title, body, labels):
    bridge = show(bus, start_bridge, request_line(title, body, labels))
    bridge.write("close\n")
    assert bridge.finish() == 0
    assert bridge.stdout == shown(ID) + CLOSED

    actions = ["default", "View"]
    for index, label in enumerate(labels):
        actions += [f"action-{index}", label]
    expected = [
        *UP_TO_THE_SUBSCRIPTIONS,
        to_server("Notify", "susssasa{sv}i", ["Velmora", 0, "tavix-desktop", title, body, actions, {}, 0]),
        # To the connection that showed it, never to whoever owns the name by then.
        (server.unique_name,) + to_server("CloseNotification", "u", [ID])[1:],
    ]
    calls = bus.calls_from(bus.bridge_name())
    assert [summary(call) for call in calls[:len(expected)]] == expected
    # Dropping a subscription at the end may remove its rule; nothing else.
    assert set(members(calls[len(expected):])) <= {"RemoveMatch"}
    for call in calls[:len(expected)]:
        assert (call["no_reply"], call["auto_start"], call["interactive"]) == (False, True, False), call["member"]


def test_method_calls_have_no_time_limit(bus, server, start_bridge):
    # A bus library may read a default call timeout from the environment
    # (libsystemd does); a slow server must not be given up on anyway.
    server.set_method("Notify", NotificationServer.NOTIFY_SIGNATURE, "u", "import time\ntime.sleep(1)\nret = 41")
    bridge = show(bus, start_bridge, SYSTEMD_BUS_TIMEOUT="0.2")
    bridge.close_stdin()
    assert bridge.finish() == 0


# --- Where the bus is and what it offers -------------------------------------

@pytest.mark.parametrize("prefix", ["nal-run-", "nal run,;=%'"], ids=["plain", "needs-escaping"])
def test_without_a_bus_address_the_runtime_directory_is_used(start_bridge, prefix):
    with private_bus(prefix) as bus:
        NotificationServer(bus)
        bridge = start_bridge(bridge_environment(XDG_RUNTIME_DIR=str(bus.directory)))
        bridge.write(REQUEST)
        bridge.wait_for_stdout(shown(ID))
        bridge.close_stdin()
        assert bridge.finish() == 0


def test_a_bus_that_refuses_the_connection_is_unavailable(start_bridge):
    directory = tempfile.mkdtemp(prefix="nal-refuse-")
    refusing = RefusingSocket(f"{directory}/bus")
    try:
        bridge = start_bridge(bridge_environment(DBUS_SESSION_BUS_ADDRESS=f"unix:path={directory}/bus"))
        bridge.write(REQUEST)
        bridge.close_stdin()
        assert bridge.finish() == 0
        assert (bridge.stdout, bridge.stderr) == (unavailable("session-bus-unavailable"), "")
    finally:
        refusing.close()
        shutil.rmtree(directory, ignore_errors=True)


def test_no_notification_server_means_capabilities_unavailable(bus, start_bridge):
    bridge = start_bridge(bus.bridge_env())
    bridge.write(REQUEST)
    assert bridge.finish() == 0
    assert (bridge.stdout, bridge.stderr) == (unavailable("notification-capabilities-unavailable"), "")


@pytest.mark.parametrize("signature, code", [
    ("s", "ret = 'actions'"),
    ("av", "ret = ['actions']"),
    ("ass", "ret = (['actions'], 'body')"),
    ("as", FAILED_DENIED),
], ids=["string", "variants", "trailing-argument", "error"])
def test_capabilities_that_are_not_a_list_of_strings_are_unavailable(bus, server, start_bridge, signature, code):
    server.set_method("GetCapabilities", "", signature, code)
    bridge = start_bridge(bus.bridge_env())
    bridge.write(REQUEST)
    assert bridge.finish() == 0
    assert (bridge.stdout, bridge.stderr) == (unavailable("notification-capabilities-unavailable"), "")


@pytest.mark.parametrize("capabilities", [
    [], ["body", "Actions"], [" actions"], ["actions "], ["ACTIONS", "body-markup"],
])
def test_a_server_without_actions_is_unsupported_and_left_alone(bus, server, start_bridge, capabilities):
    server.set_capabilities(capabilities)
    bridge = start_bridge(bus.bridge_env())
    bridge.write(REQUEST)
    assert bridge.finish() == 0
    assert (bridge.stdout, bridge.stderr) == (unavailable("notification-actions-unsupported"), "")
    # No subscription and no notification; the bus daemon is asked who owns
    # the name, so that only the server's own "no" counts.
    assert members(bus.calls_from(bus.bridge_name())) == ["Hello", "GetCapabilities", "GetNameOwner"]


@pytest.mark.parametrize("capabilities", [["actions"], ["body", "icon-static", "actions"], ["actions", "actions"]])
def test_actions_anywhere_in_the_capabilities_is_supported(bus, server, start_bridge, capabilities):
    server.set_capabilities(capabilities)
    bridge = show(bus, start_bridge)
    bridge.close_stdin()
    assert bridge.finish() == 0


@pytest.mark.skipif(BUS_DAEMON == "dbus-broker",
                    reason="dbus-broker counts match rules per user, not per connection: no limit refuses "
                           "the bridge's second or third rule alone")
@pytest.mark.parametrize("max_match_rules, context", [
    (1, "failed to subscribe to notification actions: "),
    (2, "failed to subscribe to notification closure: "),
])
def test_a_refused_subscription_fails_the_run(start_bridge, max_match_rules, context):
    # The daemon refuses the rule after the owner-change rule (and the
    # ActionInvoked rule).
    with private_bus(max_match_rules=max_match_rules) as bus:
        NotificationServer(bus)
        bridge = start_bridge(bus.bridge_env())
        bridge.write(REQUEST)
        assert_fails(bridge, "", context + "org.freedesktop.DBus.Error.LimitsExceeded: ")
        assert "Notify" not in members(bus.calls_from(bus.bridge_name()))


# --- Notify -------------------------------------------------------------------

def notify_identity(call):
    """Notify's app_name and app_icon, and its hints in order, each with the
    D-Bus type of its value."""
    app_name, _, app_icon, *_ = call["args"]
    hints = call["args"][6]
    types = call["variant_types"][6]
    return app_name, app_icon, [(key, value, types[key]) for key, value in hints.items()]


@pytest.mark.parametrize("members, identity", [
    ({}, ("Velmora", "tavix-desktop", [])),
    ({"app_name": "Mail"}, ("Mail", "tavix-desktop", [])),
    ({"app_icon": "/usr/share/icons/mail.png"}, ("Velmora", "/usr/share/icons/mail.png", [])),
    ({"app_icon": "file:///tmp/m%20x.png"}, ("Velmora", "file:///tmp/m%20x.png", [])),
    ({"desktop_entry": "org.example.Mail"}, ("Velmora", "tavix-desktop", [("desktop-entry", "org.example.Mail", "s")])),
    ({"urgency": "low"}, ("Velmora", "tavix-desktop", [("urgency", 0, "y")])),
    ({"urgency": "normal"}, ("Velmora", "tavix-desktop", [("urgency", 1, "y")])),
    ({"urgency": "critical"}, ("Velmora", "tavix-desktop", [("urgency", 2, "y")])),
    # Whatever the request's order, the desktop entry comes first.
    ({"urgency": "critical", "desktop_entry": "mail", "app_icon": "mail-unread", "app_name": "Mäil ✉"},
     ("Mäil ✉", "mail-unread", [("desktop-entry", "mail", "s"), ("urgency", 2, "y")])),
], ids=["none", "app-name", "icon-path", "icon-uri", "desktop-entry", "low", "normal", "critical", "all"])
def test_the_applications_identity_reaches_notify(bus, server, start_bridge, members, identity):
    request = json.dumps({"title": "T", "body": "B", "actions": ["A"], **members}, ensure_ascii=False) + "\n"
    bridge = show(bus, start_bridge, request)
    bridge.close_stdin()
    assert bridge.finish() == 0
    notify = [call for call in bus.calls_from(bus.bridge_name()) if call["member"] == "Notify"]
    assert len(notify) == 1
    assert notify[0]["signature"] == "susssasa{sv}i"
    assert notify_identity(notify[0]) == identity
    assert notify[0]["args"][3:6] == ["T", "B", ["default", "View", "action-0", "A"]]
    assert notify[0]["args"][7] == 0


@pytest.mark.parametrize("message, shown_as", [
    ("denied", "denied"),
    ("denied\nforged line\r\x07", "denied\\nforged line\\r\\u{7}"),
], ids=["plain", "control-characters"])
def test_a_refused_notify_fails_with_the_servers_error(bus, server, start_bridge, message, shown_as):
    server.set_method("Notify", NotificationServer.NOTIFY_SIGNATURE, "u",
                      f"raise dbus.exceptions.DBusException({message!r}, name='org.freedesktop.DBus.Error.Failed')")
    bridge = start_bridge(bus.bridge_env())
    bridge.write(REQUEST)
    assert bridge.finish() == 1
    assert bridge.stdout == ""
    assert bridge.stderr == f"failed to show actionable notification: org.freedesktop.DBus.Error.Failed: {shown_as}\n"


@pytest.mark.parametrize("signature, code", [
    ("i", "ret = 41"),
    ("", ""),
    ("uu", "ret = (41, 1)"),
    ("s", "ret = '41'"),
], ids=["int32", "no-body", "trailing-argument", "string"])
def test_a_notify_reply_that_is_not_one_uint32_fails(bus, server, start_bridge, signature, code):
    server.set_method("Notify", NotificationServer.NOTIFY_SIGNATURE, signature, code)
    bridge = start_bridge(bus.bridge_env())
    bridge.write(REQUEST)
    assert_fails(bridge, "", "failed to show actionable notification: ")


NUL_REFUSED = ("failed to show actionable notification: "
               "a notification text holds a NUL character, which a D-Bus string cannot carry\n")


def assert_never_connected(bus):
    """No bridge said Hello: once the monitor has seen a later call of the
    harness's own, it would have seen the bridge's."""
    bus.call_daemon("GetId")
    bus.monitor.wait_for(lambda m: m["member"] == "GetId" and m["sender"] == bus.client.get_unique_name(),
                         "the harness's GetId")
    assert bus.bridge_names() == []


@pytest.mark.parametrize("request_text", [
    '{"title":"a\\u0000b","body":"B","actions":["A"]}\n',
    '{"title":"T","body":"\\u0000","actions":["A"]}\n',
    '{"title":"T","body":"B","actions":["A","B\\u0000"]}\n',
    '{"title":"T","body":"B","actions":["A"],"app_name":"\\u0000"}\n',
    '{"title":"T","body":"B","actions":["A"],"app_icon":"icon\\u0000"}\n',
    '{"title":"T","body":"B","actions":[],"reply":{"label":"R","placeholder":"\\u0000"}}\n',
    '{"title":"T","body":"B","actions":["A"],"image":"/tmp/a\\u0000.png"}\n',
    '{"title":"T","body":"B","actions":["A"],"sound":"bell\\u0000"}\n',
    '{"title":"T","body":"B","actions":["A"],"sound_file":"/tmp/\\u0000.oga"}\n',
], ids=["title", "body", "label", "app_name", "app_icon", "reply-placeholder", "image", "sound", "sound_file"])
@pytest.mark.parametrize("desktop", ["actions", "no-actions", "no-server", "no-bus"])
def test_a_text_holding_nul_is_refused_before_the_bus(bus, start_bridge, request_text, desktop):
    """One verdict whatever the desktop offers: the parent's own bad request."""
    if desktop in ("actions", "no-actions"):
        NotificationServer(bus, capabilities=("body", "actions") if desktop == "actions" else ("body",))
    env = bridge_environment(DBUS_SESSION_BUS_ADDRESS=UNREACHABLE_BUS) if desktop == "no-bus" \
        else bus.bridge_env()
    bridge = start_bridge(env)
    bridge.write(request_text)
    assert bridge.finish() == 1
    assert (bridge.stdout, bridge.stderr) == ("", NUL_REFUSED)
    assert_never_connected(bus)


def test_length_limits_are_checked_before_a_nul(bus, server, start_bridge):
    bridge = start_bridge(bus.bridge_env())
    bridge.write(request_line("\0", "b" * 8193))
    assert bridge.finish() == 1
    assert (bridge.stdout, bridge.stderr) == ("", "notification body exceeds 8192 bytes\n")
    assert_never_connected(bus)


# --- Signals -------------------------------------------------------------------

@pytest.mark.parametrize("queued, events, closes", [
    ([("ActionInvoked", "us", ["ID", "action-0"])], action(0) + CLOSED, [[ID]]),
    ([("NotificationClosed", "uu", ["ID", 1])], CLOSED, []),
    ([("ActionInvoked", "us", [OTHER_ID, "default"]), ("ActionInvoked", "us", ["ID", "default"])],
     CLICK + CLOSED, [[ID]]),
], ids=["action", "closed", "other-id-first"])
def test_signals_sent_before_the_notify_reply_are_handled_after_shown(bus, server, start_bridge,
                                                                      queued, events, closes):
    server.before_notify_reply(*queued)
    bridge = start_bridge(bus.bridge_env())
    bridge.write(REQUEST)
    assert bridge.finish() == 0
    assert bridge.stdout == shown(ID) + events
    assert close_requests(bus, bus.bridge_name()) == closes


@pytest.mark.parametrize("labels, rest, index", [
    (["A", "B"], "1", 1),
    (["A", "B"], "+1", 1),
    (["A", "B"], "01", 1),
    (["A", "B"], "0" * 20 + "1", 1),
    (["A", "B", "C", "D"], "3", 3),
])
def test_an_action_key_names_the_button_by_index(bus, server, start_bridge, labels, rest, index):
    bridge = show(bus, start_bridge, request_line(actions=labels))
    server.emit("ActionInvoked", "us", [ID, "action-" + rest])
    assert bridge.finish() == 0
    assert bridge.stdout == shown(ID) + action(index) + CLOSED


IGNORED_KEYS = ["action-" + rest for rest in
                ["2", "", "+", "-1", " 1", "1 ", "1a", "++1", "9" * 20, "18446744073709551617"]]
IGNORED_KEYS += ["Default", "default ", "action", "action1", "button-0"]


@pytest.mark.parametrize("member, signature, args", [
    ("ActionInvoked", "us", [ID, key]) for key in IGNORED_KEYS
] + [
    ("ActionInvoked", "us", [OTHER_ID, "default"]),
    ("ActionInvoked", "us", [OTHER_ID, "action-0"]),
    ("NotificationClosed", "uu", [OTHER_ID, 1]),
    # The id is read first: what follows it in a signal about another
    # notification does not matter.
    ("ActionInvoked", "usu", [OTHER_ID, "default", 1]),
    ("ActionInvoked", "u", [OTHER_ID]),
    ("NotificationClosed", "uuu", [OTHER_ID, 1, 1]),
    ("NotificationClosed", "us", [OTHER_ID, "1"]),
], ids=[repr(key) for key in IGNORED_KEYS] + ["other-id-default", "other-id-action", "other-id-closed",
                                              "other-id-action-three-args", "other-id-action-one-arg",
                                              "other-id-closed-three-args", "other-id-closed-string-reason"])
def test_signals_that_are_not_for_this_notification_are_ignored(bus, server, start_bridge, member, signature, args):
    bridge = show(bus, start_bridge, TWO_ACTIONS)
    server.emit(member, signature, args)
    assert_still_listening(bridge, server)


@pytest.mark.parametrize("member, signature, args, error", [
    ("ActionInvoked", "s", ["default"], "failed to decode notification action: "),
    ("ActionInvoked", "usu", [ID, "default", 1], "failed to decode notification action: "),
    ("ActionInvoked", "uss", [ID, "action-0", "extra"], "failed to decode notification action: "),
    ("ActionInvoked", "is", [ID, "default"], "failed to decode notification action: "),
    ("ActionInvoked", "", [], "failed to decode notification action: "),
    ("NotificationClosed", "u", [ID], "failed to decode notification closure: "),
    ("NotificationClosed", "uuu", [ID, 1, 1], "failed to decode notification closure: "),
    ("NotificationClosed", "us", [ID, "1"], "failed to decode notification closure: "),
], ids=["action-string", "action-three-args", "action-two-strings", "action-int32-id", "action-no-args",
        "closed-one-arg", "closed-three-args", "closed-string-reason"])
def test_a_malformed_signal_from_the_server_fails_the_run(bus, server, start_bridge, member, signature, args, error):
    bridge = show(bus, start_bridge)
    server.emit(member, signature, args)
    assert_fails(bridge, shown(ID), error)
    assert close_requests(bus, bus.bridge_name()) == []


@pytest.mark.parametrize("reason", [1, 2, 3, 4, 99])
def test_the_server_closing_the_notification_ends_the_run(bus, server, start_bridge, reason):
    bridge = show(bus, start_bridge)
    server.emit("NotificationClosed", "uu", [ID, reason])
    assert bridge.finish() == 0
    assert (bridge.stdout, bridge.stderr) == (shown(ID) + CLOSED, "")
    assert close_requests(bus, bus.bridge_name()) == []


@pytest.mark.parametrize("direct", [False, True], ids=["broadcast", "direct"])
@pytest.mark.parametrize("member, signature, args", [
    ("ActionInvoked", "us", [ID, "action-1"]),
    ("NotificationClosed", "uu", [ID, 2]),
    ("ActionInvoked", "s", ["malformed"]),
], ids=["action", "closed", "malformed"])
def test_signals_from_other_connections_are_ignored(bus, server, start_bridge, member, signature, args, direct):
    bridge = show(bus, start_bridge, TWO_ACTIONS)
    spoofer = bus.connect()
    bus.helper_names.add(spoofer.get_unique_name())
    send_signal(spoofer, member, signature, args, destination=bus.bridge_name() if direct else None)
    assert_still_listening(bridge, server)


def test_a_forged_owner_change_is_ignored(bus, server, start_bridge):
    bridge = show(bus, start_bridge, TWO_ACTIONS)
    spoofer = bus.connect()
    me = spoofer.get_unique_name()
    bus.helper_names.add(me)
    send_signal(spoofer, "NameOwnerChanged", "sss", [NOTIFICATIONS, server.unique_name, me],
                destination=bus.bridge_name(), path=DBUS_PATH, interface=DBUS)
    send_signal(spoofer, "ActionInvoked", "us", [ID, "action-1"], destination=bus.bridge_name())
    assert_still_listening(bridge, server)


def close_calls(bus, name):
    """The bridge's CloseNotification calls as (destination, args), and
    who answered each: the senders of their replies."""
    messages = bus.calls_from(name) and bus.monitor.snapshot()
    calls = [m for m in messages if m["type"] == "method_call" and m["sender"] == name
             and m["member"] == "CloseNotification"]
    answers = {m["reply_serial"]: m["sender"] for m in messages if m["destination"] == name and m["reply_serial"]}
    return [(c["destination"], c["args"], answers.get(c["serial"])) for c in calls]


def run_in_server(server, code):
    """Runs mock code in the server's own process: what it sends goes out
    from its connection, in order, before the call returns."""
    server.set_method("Act", "", "", code)
    server.bus.client.call_blocking(server.unique_name, NOTIFICATIONS_PATH, NOTIFICATIONS, "Act", "", (),
                                    timeout=60)


RELEASE = f"self.connection.release_name({NOTIFICATIONS!r})\n"
PRESS = f"self.EmitSignal('', 'ActionInvoked', 'us', [dbus.UInt32({ID}), 'action-1'])\n"


def take_over(bus):
    # The new server numbers its notifications afresh: its id 41 is
    # another application's notification, never ours.
    successor = NotificationServer(bus, first_id=ID)
    successor.emit("ActionInvoked", "us", [ID, "action-1"], destination=bus.bridge_name())
    successor.emit("NotificationClosed", "uu", [ID, 2])
    return successor


# What happens to the server that showed the notification, and what the
# bridge then writes. Whenever that connection is still on the bus, it is
# asked to close our notification and answers; one that has left gets the
# call too, which the bus daemon answers.
LOSSES = {
    "taken-over": (lambda bus, server: take_over(bus), CLOSED, True),
    "released": (lambda bus, server: run_in_server(server, RELEASE), CLOSED, True),
    "left-the-bus": (lambda bus, server: server.stop(), CLOSED, False),
    "press-then-released": (lambda bus, server: run_in_server(server, PRESS + RELEASE), action(1) + CLOSED, True),
    "press-then-taken-over": (lambda bus, server: (run_in_server(server, PRESS), take_over(bus)),
                              action(1) + CLOSED, True),
}


@pytest.mark.parametrize("loss", LOSSES)
def test_the_server_that_showed_the_notification_is_asked_to_close_it_whoever_owns_the_name(
        bus, server, start_bridge, loss):
    act, events, answered_by_server = LOSSES[loss]
    bridge = show(bus, start_bridge, TWO_ACTIONS)
    act(bus, server)
    assert bridge.finish() == 0
    assert (bridge.stdout, bridge.stderr) == (shown(ID) + events, "")
    ((destination, args, answered_by),) = close_calls(bus, bus.bridge_name())
    assert (destination, args) == (server.unique_name, [ID])
    assert answered_by == (server.unique_name if answered_by_server else DBUS)
    for other in bus.servers[1:]:
        assert "CloseNotification" not in other.calls()


def test_an_owner_change_before_the_notify_reply_closes_the_notification_where_it_was_shown(
        bus, server, start_bridge):
    # The successor takes the name while the first server still holds
    # Notify: the first server's late answer is still believed, and that
    # server is then asked to close what it showed.
    server.set_method("Notify", NotificationServer.NOTIFY_SIGNATURE, "u", "import time\ntime.sleep(0.5)\nret = 41")
    bridge = start_bridge(bus.bridge_env())
    bridge.write(TWO_ACTIONS)
    bus.monitor.wait_for(lambda m: m["type"] == "method_call" and m["member"] == "Notify", "the Notify call")
    successor = NotificationServer(bus)
    assert bridge.finish() == 0
    assert bridge.stdout == shown(ID) + CLOSED
    ((destination, args, answered_by),) = close_calls(bus, bus.bridge_name())
    assert (destination, args) == (server.unique_name, [ID])
    assert answered_by == server.unique_name
    assert "CloseNotification" not in successor.calls()


# --- Commands and standard input ----------------------------------------------

@pytest.mark.parametrize("commands", [
    "close\n",
    "close\r\n",
    "close",
    "\n  \t\n\u00a0\n\u3000\u2003\n\r\nclose\n",
    " " * 50000 + "\nclose\n",
], ids=["lf", "crlf", "at-end-of-input", "after-blank-lines", "after-a-long-blank-line"])
def test_the_close_command_closes_the_notification(bus, server, start_bridge, commands):
    bridge = show(bus, start_bridge)
    bridge.write(commands)
    if not commands.endswith("\n"):
        bridge.close_stdin()
    assert bridge.finish() == 0
    assert (bridge.stdout, bridge.stderr) == (shown(ID) + CLOSED, "")
    assert close_requests(bus, bus.bridge_name()) == [[ID]]


def test_a_non_blocking_standard_input_is_waited_on(bus, server, start_bridge):
    # A parent may hand over a pipe in non-blocking mode: a read that would
    # block means "nothing yet", here in the middle of the request and
    # while waiting for a command.
    bridge = start_bridge(bus.bridge_env(), nonblocking_stdin=True)
    bridge.write(REQUEST[:15])
    assert bridge.stays_quiet()
    bridge.write(REQUEST[15:])
    bridge.wait_for_stdout(shown(ID))
    assert bridge.stays_quiet()
    bridge.write("close\n")
    assert bridge.finish() == 0
    assert (bridge.stdout, bridge.stderr) == (shown(ID) + CLOSED, "")


def test_close_is_reported_even_when_the_server_refuses_to_close(bus, server, start_bridge):
    server.set_method("CloseNotification", "u", "", FAILED_DENIED)
    bridge = show(bus, start_bridge)
    bridge.write("close\n")
    assert bridge.finish() == 0
    assert (bridge.stdout, bridge.stderr) == (shown(ID) + CLOSED, "")


def test_close_written_with_the_request_is_handled_after_shown(bus, server, start_bridge):
    bridge = start_bridge(bus.bridge_env())
    bridge.write(REQUEST + "close\n")
    assert bridge.finish() == 0
    assert bridge.stdout == shown(ID) + CLOSED
    assert close_requests(bus, bus.bridge_name()) == [[ID]]


def test_end_of_input_closes_the_notification_silently(bus, server, start_bridge):
    bridge = show(bus, start_bridge)
    bridge.close_stdin()
    assert bridge.finish() == 0
    assert (bridge.stdout, bridge.stderr) == (shown(ID), "")
    assert close_requests(bus, bus.bridge_name()) == [[ID]]


@pytest.mark.parametrize("commands, error", [
    (" close\n", "unknown notification bridge command\n"),
    ("close \n", "unknown notification bridge command\n"),
    ("CLOSE\n", "unknown notification bridge command\n"),
    ("close\r\r\n", "unknown notification bridge command\n"),
    ("close\r", "unknown notification bridge command\n"),
    ("\u200b\n", "unknown notification bridge command\n"),
    (REQUEST, "unknown notification bridge command\n"),
    ("\n\xff\n", "failed to read notification bridge command: stream did not contain valid UTF-8\n"),
], ids=["leading-space", "trailing-space", "capitals", "two-cr", "cr-at-end-of-input", "zero-width-space",
        "second-request", "invalid-utf8"])
def test_any_other_command_fails_the_run(bus, server, start_bridge, commands, error):
    bridge = show(bus, start_bridge)
    data = commands.encode("latin-1") if "\xff" in commands else commands.encode()
    bridge.write(data)
    bridge.close_stdin()
    assert bridge.finish() == 1
    assert (bridge.stdout, bridge.stderr) == (shown(ID), error)
    assert close_requests(bus, bus.bridge_name()) == []


# --- Losing the bus or the parent -----------------------------------------------

def test_losing_the_bus_ends_the_signal_streams(bus, server, start_bridge):
    bridge = show(bus, start_bridge)
    bus.kill_daemon()
    assert bridge.finish() == 1
    assert bridge.stdout == shown(ID)
    assert bridge.stderr in ("notification action stream ended\n", "notification close stream ended\n")


def test_a_click_that_cannot_be_written_withdraws_the_notification(bus, server, start_bridge):
    bridge = show(bus, start_bridge)
    bridge.close_stdout()
    server.emit("ActionInvoked", "us", [ID, "default"])
    assert bridge.finish() == 1
    assert bridge.stderr == "failed to write bridge event: Broken pipe (os error 32)\n"
    # Nobody is left to learn the outcome.
    assert close_requests(bus, bus.bridge_name()) == [[ID]]


# --- The draw between sources ready at once -------------------------------------

def run_many(bus, start_bridge, runs, request=REQUEST):
    """Runs bridges one after another against the same server (ids count up
    from ID); returns each run's lines after `shown` and its CloseNotification
    arguments."""
    outcomes = []
    for run in range(runs):
        bridge = start_bridge(bus.bridge_env())
        bridge.write(request)  # standard input stays open unless a command ends the run
        assert bridge.finish() == 0
        assert bridge.stdout.startswith(shown(ID + run)), bridge.stdout
        outcomes.append(bridge.stdout[len(shown(ID + run)):])
        bridge.kill()
    names = bus.bridge_names()
    assert len(names) == runs
    return [(lines, close_requests(bus, name)) for lines, name in zip(outcomes, names)]


ACTION_THEN_CLOSED = (("ActionInvoked", "us", ["ID", "default"]), ("NotificationClosed", "uu", ["ID", 2]))


@pytest.mark.parametrize("timing", ["before-the-reply", "right-after-the-reply"])
@pytest.mark.parametrize("signals, events, closed_by_bridge", [
    (ACTION_THEN_CLOSED, CLICK + CLOSED, True),
    (ACTION_THEN_CLOSED[::-1], CLOSED, False),
], ids=["action-then-closed", "closed-then-action"])
def test_the_servers_signals_are_taken_in_the_order_it_sent_them(bus, server, start_bridge, timing, signals,
                                                                 events, closed_by_bridge):
    # Servers send these two back to back, and both wait in the bridge when
    # it looks. A draw between them lost one press in three; 30 runs make
    # such a loss all but certain to show (it slips through all 30 with
    # odds (2/3)^30, 5e-6). A bridge that keeps the order passes every run:
    # this test has no odds of failing by chance.
    if timing == "before-the-reply":
        server.before_notify_reply(*signals)
    else:
        server.right_after_notify_reply(*signals)
    runs = 30
    outcomes = run_many(bus, start_bridge, runs)
    assert outcomes == [(events, [[ID + run]] if closed_by_bridge else []) for run in range(runs)]


# Runs of each draw below, and the shares of wins for the signal that pass.
# The signal wins a run with probability p = 2/3 (closure) or 1/3 (click),
# each run on its own: the share is binomial(60, p). A bridge that draws as
# it should still fails when the share falls outside the bounds; the odds
# of that, the binomial tail, are 6.7e-6 for each of the two (below 24 of
# 60 with p = 2/3: 6.6e-6, above 56: 1.3e-7; the click's bounds mirror
# them), so 1.3e-5 for a run of the suite: 1 in 75,000. 300 draws each,
# measured under load, gave 193 and 110 wins. A bridge that does not draw
# (one source always first) wins all or none and fails.
RUNS = 60


@pytest.mark.parametrize("signal, signal_wins, command_wins", [
    (("NotificationClosed", "uu", ["ID", 1]), (CLOSED, []), (CLOSED, "closed by the bridge")),
    (("ActionInvoked", "us", ["ID", "default"]), (CLICK + CLOSED, "closed by the bridge"),
     (CLOSED, "closed by the bridge")),
], ids=["closure-beats-command", "command-beats-action"])
def test_a_signal_and_a_command_ready_together_are_drawn_for(bus, server, start_bridge, signal, signal_wins,
                                                            command_wins):
    # The signal waits in the bridge and the command came with the request:
    # the source that follows the idle one in the cyclic order wins two
    # draws in three.
    server.before_notify_reply(signal)
    outcomes = run_many(bus, start_bridge, RUNS, REQUEST + "close\n")

    def expected(outcome, run):
        lines, closes = outcome
        return lines, ([[ID + run]] if closes else [])

    signal_share = 0
    for run, outcome in enumerate(outcomes):
        assert outcome in (expected(signal_wins, run), expected(command_wins, run))
        signal_share += outcome == expected(signal_wins, run)
    if signal[0] == "NotificationClosed":
        assert 24 <= signal_share <= 56, f"the closure won {signal_share} of {RUNS} draws"
    else:
        assert 4 <= signal_share <= 36, f"the click won {signal_share} of {RUNS} draws"
