"""notification-daemon: another application's notification, whose action key
holds a Unicode noncharacter, pressed with the pointer while a bridge waits;
then the shared suite (whose last test stops the server, so this comes
first)."""

import json

import dbus

from bridge_process import CLOSED, WAIT, action, request_line, wait_until
from notification_daemon import NotificationDaemon
from private_bus import NOTIFICATIONS, NOTIFICATIONS_PATH
from suite import BODY, LABELS, TITLE, outcome

DRIVER = NotificationDaemon

# Valid UTF-8 that the bus daemon and GLib pass on.
ODD_KEY = "accept\uffff\ufdd0\U0010ffff"


def test_another_applications_odd_action_key_leaves_the_bridge_waiting(server):
    desktop, driver = server.desktop, server.driver
    other = desktop.bus.connect()
    desktop.bus.helper_names.add(other.get_unique_name())
    other_id = int(other.call_blocking(
        NOTIFICATIONS, NOTIFICATIONS_PATH, NOTIFICATIONS, "Notify", "susssasa{sv}i",
        ("Other application", 0, "", "Another notification", "Pressed first", [ODD_KEY, "Accept"],
         dbus.Dictionary({}, signature="sv"), 0), timeout=WAIT))
    driver.wait_shown(other_id)
    other_popup = driver.popup_window().id

    # The server shows one notification at a time: the bridge's waits
    # behind the other one, and has its id already.
    bridge = desktop.run_bridge()
    bridge.write(request_line(title=TITLE, body=BODY, actions=LABELS[:2]))
    (line,) = bridge.wait_for_lines(1)
    bridge_id = json.loads(line)["notification_id"]

    driver.press_button(other_id, 0)
    desktop.bus.monitor.wait_for(
        lambda m: m["type"] == "signal" and m["member"] == "ActionInvoked" and m["args"] == [other_id, ODD_KEY],
        "the server's ActionInvoked with the odd key")
    assert bridge.stays_quiet(), (bridge.stdout, bridge.stderr)

    # The bridge's own notification comes up next, and its press counts.
    wait_until(lambda: (lambda w: w is not None and w.id != other_popup)(driver.popup_window()),
               "the bridge's popup after the other one")
    driver.shown = None
    driver.wait_shown(bridge_id)
    driver.press_button(bridge_id, 1)
    assert outcome(bridge) == ([action(1), CLOSED], 0)


from suite import *  # noqa: E402,F401,F403
