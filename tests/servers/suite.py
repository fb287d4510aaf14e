"""The tests that every real notification server runs, written once.

A server's test module imports them and names its driver:

    from dunst import Dunst
    from suite import *  # noqa: F401,F403

    DRIVER = Dunst

Each test runs the built bridge on the server's private bus the way a
parent application does, lets the driver act as the user, and checks the
bridge's lines, its exit status and the calls it sent on the bus. The
server is stopped by the last test, so the order here is the run order.
"""

import json
import struct
import zlib

import pytest

from bridge_process import CLICK, CLOSED, WAIT, action, request_line, unavailable
from harness import OUTPUT, wait_until

__all__ = [
    "test_default_action",
    "test_button_pressed_again_and_again",
    "test_closed_by_server",
    "test_parent_close_command",
    "test_end_of_input",
    "test_four_labels",
    "test_application_identity",
    "test_activation_token",
    "test_reply",
    "test_server_stopped_while_waiting",
]

TITLE = "Build finished"
BODY = "All 12 targets are up to date."
LABELS = ("Open log", "Dismiss", "Retry", "Details")
# Servers send ActionInvoked and NotificationClosed back to back; a bridge
# that loses one press in three fails ten presses with near certainty (it
# passes them with odds (2/3)^10, 1.7%). A bridge that keeps the order
# passes every time: no odds of failing by chance.
PRESSES = 10


def show(server, labels=LABELS[:2]):
    """Runs the bridge with a request and waits until the server shows the
    notification; returns the bridge and the notification's id."""
    server.driver.pace()
    bridge = server.desktop.run_bridge()
    bridge.write(request_line(title=TITLE, body=BODY, actions=labels))
    lines = bridge.wait_for_lines(1)
    event = json.loads(lines[0]) if lines else {}
    assert event.get("event") == "shown", (
        f"no shown line: stdout {bridge.stdout!r}, stderr {bridge.stderr!r}, status {bridge.proc.poll()}")
    server.driver.wait_shown(event["notification_id"])
    return bridge, event["notification_id"]


def outcome(bridge):
    """The bridge's lines after `shown`, and its exit status; the bridge must
    end within a bounded time."""
    status = bridge.finish(WAIT)
    return bridge.stdout.splitlines(keepends=True)[1:], status


def close_requests(server, name):
    """The CloseNotification calls that the connection `name` sent, once it
    has left the bus."""
    return [call["args"] for call in server.desktop.bus.calls_from(name) if call["member"] == "CloseNotification"]


def wait_gone(server, notification_id):
    try:
        wait_until(lambda: not server.driver.is_shown(notification_id),
                   f"{server.driver.name} to withdraw notification {notification_id}")
    except AssertionError:
        # Dismissed by hand, so that the next test starts with a clear screen.
        server.driver.close_by_server(notification_id)
        raise


def assert_withdrawn(server, notification_id):
    """The server no longer shows a notification that the bridge closed."""
    if server.driver.withdraws_on_close:
        wait_gone(server, notification_id)
        return
    assert server.driver.is_shown(notification_id), "the server's known fault is gone: update its driver"
    server.driver.close_by_server(notification_id)
    wait_gone(server, notification_id)


def test_default_action(server):
    bridge, notification_id = show(server)
    server.driver.press_default(notification_id)
    assert outcome(bridge) == ([CLICK, CLOSED], 0)
    wait_gone(server, notification_id)


@pytest.mark.parametrize("index", [0, 1])
def test_button_pressed_again_and_again(server, index):
    if index in server.driver.undrawn_actions:
        bridge, notification_id = show(server)
        assert server.driver.buttons_shown(notification_id) < 2, "the server's known fault is gone: update its driver"
        server.results.note(f"draws no button for action {index} of two: it cannot be pressed")
        server.driver.close_by_server(notification_id)
        assert outcome(bridge) == ([CLOSED], 0)
        return
    wrong = []
    for _ in range(PRESSES):
        bridge, notification_id = show(server)
        server.driver.press_button(notification_id, index)
        lines, status = outcome(bridge)
        if (lines, status) != ([action(index), CLOSED], 0):
            wrong.append((lines, status))
        wait_gone(server, notification_id)
    server.results.presses(index, PRESSES - len(wrong), PRESSES)
    assert wrong == [], f"{len(wrong)} of {PRESSES} presses of button {index} reported otherwise: {wrong}"


def test_closed_by_server(server):
    bridge, notification_id = show(server)
    name = server.desktop.connection_of(bridge.proc)
    server.driver.close_by_server(notification_id)
    assert outcome(bridge) == ([CLOSED], 0)
    assert close_requests(server, name) == []


def test_parent_close_command(server):
    bridge, notification_id = show(server)
    name = server.desktop.connection_of(bridge.proc)
    bridge.write("close\n")
    assert outcome(bridge) == ([CLOSED], 0)
    assert close_requests(server, name) == [[notification_id]]
    assert_withdrawn(server, notification_id)


def test_end_of_input(server):
    bridge, notification_id = show(server)
    name = server.desktop.connection_of(bridge.proc)
    bridge.close_stdin()
    assert outcome(bridge) == ([], 0)
    assert close_requests(server, name) == [[notification_id]]
    assert_withdrawn(server, notification_id)


def test_four_labels(server):
    bridge, notification_id = show(server, LABELS)
    server.driver.screenshot(OUTPUT / "screenshots" / f"{server.driver.name}.png")
    shown = server.driver.buttons_shown(notification_id)
    server.results["buttons_shown"] = shown
    if shown == len(LABELS):
        server.driver.press_button(notification_id, 3)
        assert outcome(bridge) == ([action(3), CLOSED], 0)
    else:
        # The hidden label cannot be chosen: the bridge waits for the
        # notification's other outcomes, here the parent's close.
        server.results.note(f"shows at most {shown} buttons: the rest cannot be pressed, and the bridge reports nothing for them")
        assert bridge.stays_quiet()
        bridge.write("close\n")
        assert outcome(bridge) == ([CLOSED], 0)
    wait_gone(server, notification_id)


# The application's identity that a request may carry besides its text.
IDENTITY = {"app_name": "Demo Player", "desktop_entry": "demo-player", "urgency": "critical"}
# What the urgency becomes on the bus (the "urgency" hint, a byte).
CRITICAL = 2


def write_png(path, width=48, height=48, rgb=(230, 120, 20)):
    """A PNG of one colour: an icon that every server can load by its path,
    with no icon theme installed."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    rows = b"".join(b"\0" + bytes(rgb) * width for _ in range(height))
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                     + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def test_application_identity(server):
    """One request with the application's name, icon, desktop entry and
    urgency: the bridge passes them on, the server shows the notification
    (kept as a screenshot), and whatever the server tells of what it shows
    is recorded."""
    icon = server.desktop.directory / "demo-player.png"
    write_png(icon)
    icon.chmod(0o644)
    server.driver.pace()
    bridge = server.desktop.run_bridge()
    bridge.write(json.dumps({"title": TITLE, "body": "Now playing: Demo Track", "actions": list(LABELS[:2]),
                             **IDENTITY, "app_icon": str(icon)}) + "\n")
    lines = bridge.wait_for_lines(1)
    if not lines and bridge.finish(WAIT) == 1 and "unknown field" in bridge.stderr:
        server.results["identity"] = "not sent: this bridge refuses the identity members"
        pytest.skip(f"this bridge refuses the identity members: {bridge.stderr.strip()}")
    event = json.loads(lines[0]) if lines else {}
    assert event.get("event") == "shown", f"stdout {bridge.stdout!r}, stderr {bridge.stderr!r}"
    notification_id = event["notification_id"]
    app_name, _, app_icon, _, _, _, hints, _ = server.desktop.notify_call(notification_id)
    assert (app_name, app_icon, hints.get("desktop-entry"), hints.get("urgency")) == (
        IDENTITY["app_name"], str(icon), IDENTITY["desktop_entry"], CRITICAL)
    server.driver.wait_shown(notification_id)
    server.driver.screenshot(OUTPUT / "screenshots" / f"{server.driver.name}-identity.png")
    shown = server.driver.identity_shown(notification_id)
    if shown:
        # The icon's path is the test's own directory: recorded by its name.
        shown = {key: "the request's PNG" if value == str(icon) else value for key, value in shown.items()}
    server.results["identity"] = shown or "screenshot only"
    bridge.write("close\n")
    assert outcome(bridge) == ([CLOSED], 0)
    assert_withdrawn(server, notification_id)


# A download: the progress rises in twenty updates, the last of which
# offers other buttons.
UPDATES = 20
LAST_LABELS = ["Open", "Show in folder"]


def updated_line(notification_id):
    return '{"event":"updated","notification_id":%d}\n' % notification_id


def test_twenty_updates_in_place(server):
    """One notification changed twenty times in place: the server keeps it
    on screen (screenshots of the first and the last state), each update is
    answered with the server's id, and a button of the last update's list
    is reported with its index in that list."""
    gauge = server.driver.progress_as_gauge

    def wait_shown(notification_id):
        if gauge:
            wait_until(lambda: server.driver.is_shown(notification_id), f"notification {notification_id}")
        else:
            server.driver.wait_shown(notification_id)

    server.driver.pace()
    bridge = server.desktop.run_bridge()
    bridge.write(json.dumps({"title": "Downloading", "body": "0 of 20 MB", "actions": ["Cancel"],
                             "progress": 0}) + "\n")
    lines = bridge.wait_for_lines(1)
    event = json.loads(lines[0]) if lines else {}
    assert event.get("event") == "shown", f"stdout {bridge.stdout!r}, stderr {bridge.stderr!r}"
    first_id = event["notification_id"]
    wait_shown(first_id)
    shots = OUTPUT / "screenshots"
    server.driver.screenshot(shots / f"{server.driver.name}-update-first.png")
    ids = []
    for step in range(1, UPDATES + 1):
        change = {"progress": 5 * step, "body": f"{step} of 20 MB"}
        if step == UPDATES:
            change.update(body="Download complete", actions=LAST_LABELS)
            if gauge:
                change["progress"] = None
        bridge.write(json.dumps({"update": change}) + "\n")
        lines = bridge.wait_for_lines(1 + step)
        assert len(lines) == 1 + step, f"no answer to update {step}: stdout {bridge.stdout!r}, stderr {bridge.stderr!r}"
        event = json.loads(lines[-1])
        assert event.get("event") == "updated", f"update {step}: {lines[-1]!r}"
        ids.append(event["notification_id"])
        if step == UPDATES - 1 and gauge:
            server.driver.screenshot(shots / f"{server.driver.name}-update-gauge.png")
        if step < UPDATES:
            wait_shown(ids[-1])
        else:
            # Read afresh: the last update brought other buttons.
            server.driver.redrawn(ids[-1])
            server.driver.wait_shown(ids[-1])
        # One notification on screen throughout: an id the server gave up is gone.
        for earlier in {first_id, *ids} - {ids[-1]}:
            assert not server.driver.is_shown(earlier), f"update {step} left notification {earlier} on screen"
    server.driver.screenshot(shots / f"{server.driver.name}-update-last.png")
    *_, hints, _ = server.desktop.notify_call(ids[-1])
    assert hints.get("value") == (None if gauge else 100)
    server.results.note("an update keeps the notification's id" if set(ids) == {first_id}
                        else f"{len(set(ids) - {first_id})} new ids in {UPDATES} updates")
    if gauge:
        server.results.note("shows a notification with progress as a bare gauge, without its text and buttons")
    if server.driver.update_drops_buttons:
        assert server.driver.buttons_shown(ids[-1]) == 0, "the server's known fault is gone: update its driver"
        server.results.note("shows an updated notification without buttons: none can be pressed")
        bridge.write("close\n")
        pressed = []
    else:
        server.driver.press_button(ids[-1], 1)
        pressed = [action(1)]
    status = bridge.finish(WAIT)
    assert (bridge.stdout.splitlines(keepends=True)[1:], status) == (
        [updated_line(i) for i in ids] + pressed + [CLOSED], 0)
    wait_gone(server, ids[-1])


# A chat message: a picture of the sender, the urgency critical and the
# category of a received message.
MESSAGE = {"title": "Ana", "body": "3 new messages", "actions": ["Open"], "urgency": "critical",
           "category": "im.received"}


def test_recorded_image_urgency_category(server):
    """A notification with an image that the test writes, the urgency
    critical and a category: the bridge sends them as hints (the image's
    path as a file:// URI), the server shows the notification (kept as a
    screenshot), and where the server can be asked, what it reports holds
    all three."""
    image = server.desktop.directory / "sender.png"
    write_png(image, rgb=(40, 160, 220))
    image.chmod(0o644)
    server.driver.pace()
    bridge = server.desktop.run_bridge()
    bridge.write(json.dumps({**MESSAGE, "image": str(image)}) + "\n")
    lines = bridge.wait_for_lines(1)
    event = json.loads(lines[0]) if lines else {}
    assert event.get("event") == "shown", f"stdout {bridge.stdout!r}, stderr {bridge.stderr!r}"
    notification_id = event["notification_id"]
    *_, hints, _ = server.desktop.notify_call(notification_id)
    uri = f"file://{image}"
    assert (hints.get("image-path"), hints.get("urgency"), hints.get("category")) == (uri, CRITICAL, "im.received")
    server.driver.wait_shown(notification_id)
    server.driver.screenshot(OUTPUT / "screenshots" / f"{server.driver.name}-image-urgency-category.png")
    recorded = server.driver.recorded_notification(notification_id)
    # The driver may have dismissed it to ask; else the parent withdraws it.
    if server.driver.is_shown(notification_id):
        bridge.write("close\n")
    assert outcome(bridge) == ([CLOSED], 0)
    wait_gone(server, notification_id)
    if recorded is None:
        server.results["recorded"] = "screenshot only"
        pytest.skip(f"{server.driver.name} cannot be asked what it shows: only the screenshot tells")
    # The image's path is the test's own directory: recorded by what it names.
    named = {uri: "the request's PNG as its file:// URI", str(image): "the request's PNG by its path"}
    server.results["recorded"] = {member: named.get(recorded[member], recorded[member]) if member in recorded
                                  else "not reported" for member in ("image", "urgency", "category")}
    assert recorded, "a driver that can ask the server returns what it reports"
    # What the server reports must be what was sent; a member it does not
    # report at all is only recorded as such.
    expected = {"image": (uri, str(image)), "urgency": ("critical",), "category": ("im.received",)}
    wrong = {member: value for member, value in recorded.items() if value not in expected[member]}
    assert wrong == {}, f"{server.driver.name} reports {recorded}"


def test_activation_token(server):
    """A click on a request that asks for the activation token: the click is
    reported as ever, and whether the server sent a token with it is
    recorded for the matrix."""
    server.driver.pace()
    bridge = server.desktop.run_bridge()
    request = {"title": TITLE, "body": BODY, "actions": list(LABELS[:2]), "activation_token": True}
    if server.driver.token_desktop_entry:
        request["desktop_entry"] = server.driver.token_desktop_entry
    bridge.write(json.dumps(request) + "\n")
    lines = bridge.wait_for_lines(1)
    event = json.loads(lines[0]) if lines else {}
    assert event.get("event") == "shown", f"stdout {bridge.stdout!r}, stderr {bridge.stderr!r}"
    notification_id = event["notification_id"]
    server.driver.wait_shown(notification_id)
    server.driver.press_default(notification_id)
    lines, status = outcome(bridge)
    assert (len(lines), lines[-1:], status) == (2, [CLOSED], 0), f"lines {lines}, status {status}"
    click = json.loads(lines[0])
    assert click["event"] == "click" and set(click) <= {"event", "activation_token"}, click
    token = click.get("activation_token")
    assert token is None or token != "", click
    assert token is not None or not server.driver.sends_activation_token, f"no token from {server.driver.name}: {click}"
    server.results["activation_token"] = "yes" if token is not None else "no"
    wait_gone(server, notification_id)


REPLY = {"label": "Reply", "placeholder": "Write a reply…", "submit": "Send"}
# Non-ASCII, and long: the text must arrive exactly, whatever its length.
REPLY_TEXT = "Bis gleich – on my way ✉ " + "x" * 1975


def test_reply(server):
    """A request with one action and a reply button. Where the server has a
    reply field (its Notify carried the reply's hints), the driver types a
    text into it and sends it, and the text must arrive exactly; elsewhere
    the plain reply button is pressed and reported without text."""
    server.driver.pace()
    bridge = server.desktop.run_bridge()
    bridge.write(json.dumps({"title": TITLE, "body": BODY, "actions": [LABELS[0]], "reply": REPLY}) + "\n")
    lines = bridge.wait_for_lines(1)
    event = json.loads(lines[0]) if lines else {}
    assert event.get("event") == "shown", f"stdout {bridge.stdout!r}, stderr {bridge.stderr!r}"
    notification_id = event["notification_id"]
    field = "x-kde-reply-placeholder-text" in server.desktop.notify_call(notification_id)[6]
    server.driver.wait_shown(notification_id)
    if field:
        cannot = server.driver.send_reply(notification_id, 1, REPLY_TEXT)
        if cannot:
            server.results["reply"] = f"reply field, not typed into: {cannot}"
            bridge.write("close\n")
            assert outcome(bridge) == ([CLOSED], 0)
            pytest.skip(f"{server.driver.name} has a reply field, not typed into: {cannot}")
        expected = json.dumps({"event": "reply", "text": REPLY_TEXT}, ensure_ascii=False,
                              separators=(",", ":")) + "\n"
    else:
        server.driver.press_reply(notification_id, 1)
        expected = '{"event":"reply"}\n'
    lines, status = outcome(bridge)
    if field and lines and lines[0] != expected and lines[0].startswith('{"event":"reply","text":'):
        text = json.loads(lines[0])["text"]
        at = next((i for i, (a, b) in enumerate(zip(text, REPLY_TEXT)) if a != b), min(len(text), len(REPLY_TEXT)))
        pytest.fail(f"the reply arrived as {len(text)} characters, not {len(REPLY_TEXT)}; first difference at "
                    f"{at}: {text[max(0, at - 10):at + 10]!r} for {REPLY_TEXT[max(0, at - 10):at + 10]!r}")
    assert (lines, status) == ([expected, CLOSED], 0), f"lines {[line[:100] for line in lines]}, status {status}"
    server.results["reply"] = "typed text arrived" if field else "plain button"
    wait_gone(server, notification_id)


def test_server_stopped_while_waiting(server):
    bridge, notification_id = show(server)
    name = server.desktop.connection_of(bridge.proc)
    server.driver.stop()
    assert outcome(bridge) == ([CLOSED], 0)
    # The connection that showed the notification is asked to close it, by
    # its unique name (a server that only lost the name still shows it);
    # gone, the bus daemon answers for it. Never the name's next owner.
    closes = [(call["destination"], call["args"]) for call in server.desktop.bus.calls_from(name)
              if call["member"] == "CloseNotification"]
    messages = server.desktop.bus.monitor.snapshot()
    notify_serials = {m["serial"] for m in messages
                      if m["type"] == "method_call" and m["member"] == "Notify" and m["sender"] == name}
    answered_by = [m["sender"] for m in messages if m["type"] == "method_return"
                   and m["destination"] == name and m["reply_serial"] in notify_serials]
    assert len(answered_by) == 1 and answered_by[0].startswith(":"), answered_by
    assert closes == [(answered_by[0], [notification_id])], closes


def test_plain_notification_without_buttons(server):
    """For a server without the "actions" capability, a request that asks
    for it is shown without buttons, and the run
    ends with closed when the server takes it away. It asks for the
    server's own expiry: notify-osd turns a notification that never
    expires into a dialog with id 0, of whose end it tells nobody."""
    bridge = server.desktop.run_bridge()
    bridge.write(json.dumps({"title": TITLE, "body": BODY, "actions": list(LABELS[:2]),
                             "without_actions": "show", "timeout_ms": -1}) + "\n")
    lines = bridge.wait_for_lines(1)
    event = json.loads(lines[0]) if lines else {}
    assert event.get("event") == "shown" and event.get("buttons") is False, (
        f"stdout {bridge.stdout!r}, stderr {bridge.stderr!r}")
    assert server.desktop.notify_call(event["notification_id"])[5] == []
    # A window is mapped for it. (notify-osd's translucent bubble does not
    # show in a capture of Xvfb's root window, so no screenshot is kept.)
    wait_until(server.driver.display.windows, "the notification on screen")
    # The server's own timeout takes the bubble away.
    status = bridge.finish(60)
    assert (bridge.stdout.splitlines(keepends=True)[1:], status) == ([CLOSED], 0)


def test_actions_unsupported(server):
    """For a server without the "actions" capability: the bridge says so and
    never shows a notification that could not be answered."""
    server.desktop.bus.monitor_caught_up()
    before = len(server.desktop.bus.hello_senders())
    bridge = server.desktop.run_bridge()
    bridge.write(request_line(title=TITLE, body=BODY, actions=LABELS[:2]))
    assert (bridge.finish(WAIT), bridge.stdout) == (0, unavailable("notification-actions-unsupported"))
    server.desktop.bus.monitor_caught_up()
    names = server.desktop.bus.hello_senders()[before:]
    assert len(names) == 1, f"only the bridge joined the bus meanwhile: {names}"
    assert "Notify" not in [call["member"] for call in server.desktop.bus.calls_from(names[0])]
