"""Both APIs against the built program and a mock notification server: each
outcome the user can give, each way the package withdraws a notification,
and the values for a desktop without buttons and for a failed run."""

import sys

import pytest

import notification_actions_linux as nal
from conftest import NOTIFICATIONS, close_calls, notify_calls, wait_until


def show(api, **options):
    notification = api.show("Build finished", "All targets are up to date.", ["Open log", "Dismiss"], **options)
    assert isinstance(notification, (nal.Notification, nal.AsyncNotification)), notification
    return notification


@pytest.mark.parametrize("signal, args, outcome", [
    ("ActionInvoked", "default", nal.Click()),
    ("ActionInvoked", "action-0", nal.Action(0, "Open log")),
    ("ActionInvoked", "action-1", nal.Action(1, "Dismiss")),
    ("NotificationClosed", 2, nal.Closed()),
], ids=["click", "first-button", "second-button", "dismissed"])
def test_each_outcome_is_a_value(api, on_bus, server, signal, args, outcome):
    notification = show(api)
    assert notification.notification_id == 41 and notification.buttons
    server.emit(signal, "us" if signal == "ActionInvoked" else "uu", [41, args])
    assert api.wait(notification) == outcome
    api.withdraw(notification)
    assert notification.events[0] == nal.Shown(41)
    assert notification.events[-1] == nal.Closed()


def test_the_request_reaches_the_server_as_given(api, on_bus, server):
    notification = show(api, app_name="Builder", urgency="critical")
    api.withdraw(notification)
    notify = wait_until(lambda: notify_calls(on_bus), "the Notify call")[-1]
    assert notify["args"][0] == "Builder"
    assert notify["args"][3:6] == ["Build finished", "All targets are up to date.",
                                   ["default", "View", "action-0", "Open log", "action-1", "Dismiss"]]


@pytest.mark.parametrize("withdraw, why", [
    (lambda api, n: api.wait(n, timeout=0.2), "timeout"),
    (lambda api, n: api.close(n), "close"),
], ids=["wait-timeout", "close"])
def test_withdrawing_with_close_reports_closed(api, on_bus, server, withdraw, why):
    notification = show(api)
    assert withdraw(api, notification) == nal.Closed(withdrawn=why)
    assert [call["args"] for call in on_bus.calls_from(on_bus.bridge_name())
            if call["member"] == "CloseNotification"] == [[41]]


def test_leaving_the_block_withdraws_the_notification(api, on_bus, server):
    notification = show(api)
    api.withdraw(notification)
    wait_until(lambda: close_calls(on_bus), "CloseNotification")
    assert notification.outcome_so_far == nal.Closed(withdrawn="dispose")


def test_dropping_a_notification_withdraws_it(on_bus, server):
    nal.show("T", "B", ["A"])
    wait_until(lambda: close_calls(on_bus), "CloseNotification")


@pytest.mark.parametrize("make_bus, reason", [
    (lambda request: UNREACHABLE, "session-bus-unavailable"),
    (lambda request: request.getfixturevalue("bus"), "notification-capabilities-unavailable"),
    (lambda request: no_actions(request), "notification-actions-unsupported"),
], ids=["no-bus", "no-server", "no-buttons"])
def test_a_desktop_without_buttons_is_unavailable(api, request, monkeypatch, make_bus, reason):
    bus = make_bus(request)
    if bus is not UNREACHABLE:
        monkeypatch.setenv("DBUS_SESSION_BUS_ADDRESS", bus.address)
    assert api.show("T", "B", ["A"]) == nal.Unavailable(reason)


UNREACHABLE = object()


def no_actions(request):
    server = request.getfixturevalue("server")
    server.set_capabilities(["body"])
    return server.bus


def test_elsewhere_than_on_linux_it_is_unavailable_without_a_program(api, monkeypatch, tmp_path):
    monkeypatch.setattr(sys, "platform", "darwin")
    monkeypatch.setenv("NOTIFICATION_BRIDGE", str(tmp_path / "missing"))
    assert api.show("T", "B", ["A"]) == nal.Unavailable("unsupported-platform")


@pytest.mark.parametrize("arguments, message", [
    (("", "B", ["A"]), "notification title must contain between 1 and 1024 bytes"),
    (("T", "B", []), "notification must contain between 1 and 4 actions"),
    (("T", "B", ["1", "2", "3", "4", "5"]), "notification must contain between 1 and 4 actions"),
])
def test_a_bad_request_raises_the_programs_line_and_status(api, arguments, message):
    with pytest.raises(nal.BridgeError) as raised:
        api.show(*arguments)
    assert (raised.value.message, raised.value.status) == (message, 1)
    assert str(raised.value) == message


@pytest.mark.parametrize("program, message", [
    (lambda tmp: tmp / "missing", "cannot start {}: No such file or directory"),
    (lambda tmp: tmp, "cannot start {}: Permission denied"),
    (lambda tmp: "/bin/cat", "/bin/cat is not the notification bridge: not an event line: "),
], ids=["missing", "a-directory", "not-the-bridge"])
def test_a_program_that_cannot_serve_raises(api, tmp_path, monkeypatch, program, message):
    path = program(tmp_path)
    monkeypatch.setenv("NOTIFICATION_BRIDGE", str(path))
    with pytest.raises(nal.BridgeError) as raised:
        api.show("T", "B", ["A"])
    assert raised.value.message.startswith(message.format(path))
    assert raised.value.status is None


def test_a_server_that_never_answers_is_given_up(api, on_bus):
    silent = on_bus.connect()
    silent.request_name(NOTIFICATIONS)
    on_bus.helper_names.add(silent.get_unique_name())
    with pytest.raises(TimeoutError, match="no answer from the notification server within 0.3 s"):
        api.show("T", "B", ["A"], shown_within=0.3)
    on_bus.wait_gone(on_bus.bridge_name())


@pytest.mark.parametrize("arguments, error", [
    (("T\udc80", "B", ["A"]), UnicodeEncodeError),
    (("T", "B", "Open"), TypeError),
], ids=["lone-surrogate", "labels-as-one-string"])
def test_a_request_that_cannot_be_sent_starts_nothing(api, on_bus, arguments, error):
    with pytest.raises(error):
        api.show(*arguments)
    assert on_bus.bridge_names() == []
