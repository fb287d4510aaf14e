"""The bridge in a Flatpak-like sandbox that sees only the desktop portal:
xdg-desktop-portal, started by the bus, with its gtk backend in front of
xfce4-notifyd. Every outcome is a user's real click on the popup, or the
parent's own doing; screenshots before and after each go to
build/portal/screenshots/."""

import json
from pathlib import Path

import pytest

from bridge_process import WAIT, Bridge, wait_until
from conftest import APP_ID

SHOWN_VIA_PORTAL = '{"event":"shown","notification_id":0,"via":"portal"}\n'
CLOSED = '{"event":"closed"}\n'
LABELS = ["Open", "Later"]
# The portal starts on the first call and its backend on the first
# notification, each a GTK program loading on a shared machine.
FIRST_WAIT = 60


def request(title, **members):
    return json.dumps({"title": title, "body": "From the sandbox", "actions": LABELS, **members}) + "\n"


def server_notification(desktop, title):
    """The id that the server gave the backend's Notify of this title, and
    that Notify's arguments."""
    def find():
        messages = desktop.bus.monitor.snapshot()
        calls = {(m["sender"], m["serial"]): m["args"] for m in messages
                 if m["type"] == "method_call" and m["member"] == "Notify" and m["args"][3] == title}
        for m in messages:
            if m["type"] == "method_return" and (m["destination"], m["reply_serial"]) in calls:
                return m["args"][0], calls[(m["destination"], m["reply_serial"])]
        return None
    return wait_until(find, f"the server's answer to the Notify of {title!r}", FIRST_WAIT)


def closed_by_backend(desktop, notification_id):
    """Whether the backend has asked the server to close this notification."""
    return any(m["type"] == "method_call" and m["member"] == "CloseNotification" and m["args"] == [notification_id]
               for m in desktop.bus.monitor.snapshot())


def press_button(index):
    return lambda driver, nid, bridge: driver.press_button(nid, index)


def click_body_then_close(driver, nid, bridge):
    """xfce4-notifyd draws no button for the backend's default action (its
    label is empty), and a click on the body only dismisses: the server
    tells the backend, the portal tells nobody, and the bridge waits on
    until its parent closes."""
    driver.press_default(nid)
    wait_until(lambda: not driver.is_shown(nid), "the popup to go")
    assert bridge.stays_quiet(1.0)
    bridge.write("close\n")


# What the user or the parent does, and the lines after shown.
OUTCOMES = {
    "button-0": (press_button(0), {}, '{"event":"action","index":0}\n' + CLOSED),
    "button-1": (press_button(1), {}, '{"event":"action","index":1}\n' + CLOSED),
    "notification": (click_body_then_close, {}, CLOSED),
    "close": (lambda driver, nid, bridge: bridge.write("close\n"), {}, CLOSED),
    "end-of-input": (lambda driver, nid, bridge: bridge.close_stdin(), {}, ""),
    "timeout-ms": (lambda driver, nid, bridge: None, {"timeout_ms": 2000}, CLOSED),
}


@pytest.mark.parametrize("name", OUTCOMES)
def test_outcome_in_the_sandbox(portal_desktop, name):
    act, members, lines = OUTCOMES[name]
    desktop, driver = portal_desktop.desktop, portal_desktop.driver
    title = f"Portal {name}"
    bridge = portal_desktop.sandbox.bridge()
    try:
        bridge.write(request(title, **members))
        bridge.wait_for_stdout(SHOWN_VIA_PORTAL, FIRST_WAIT)
        nid, notify = server_notification(desktop, title)
        # The portal took the sandbox for the application it names.
        assert notify[6].get("desktop-entry") == APP_ID, notify[6]
        driver.wait_shown(nid)
        driver.screenshot(portal_desktop.screenshots / f"{name}-before.png")
        act(driver, nid, bridge)
        assert bridge.finish(WAIT * 3) == 0
        assert (bridge.stdout, bridge.stderr) == (SHOWN_VIA_PORTAL + lines, "")
        if name in ("close", "end-of-input", "timeout-ms"):
            # Withdrawn through the portal: the backend closes the popup.
            wait_until(lambda: closed_by_backend(desktop, nid), "the backend's CloseNotification")
        wait_until(lambda: not driver.is_shown(nid), "the popup to go")
        driver.redrawn(nid)
        driver.screenshot(portal_desktop.screenshots / f"{name}-after.png")
    finally:
        bridge.kill()
    assert not Path("/.flatpak-info").exists(), "a sandbox wrote /.flatpak-info onto the machine's root"


def test_outside_the_sandbox_the_same_request_goes_to_the_service(portal_desktop):
    desktop, driver = portal_desktop.desktop, portal_desktop.driver
    title = "Portal outside"
    bridge = Bridge(desktop.bus.bridge_env())
    try:
        bridge.write(request(title))
        bridge.wait_for_lines(1, FIRST_WAIT)
        nid = json.loads(bridge.stdout.split("\n", 1)[0])["notification_id"]
        notify = desktop.notify_call(nid)
        assert notify[5] == ["default", "View", "action-0", "Open", "action-1", "Later"]
        # Here the server draws the default action as a View button first.
        driver.view_button = True
        driver.press_button(nid, 1)
        assert bridge.finish(WAIT * 2) == 0
        assert (bridge.stdout, bridge.stderr) == (
            '{"event":"shown","notification_id":%d}\n{"event":"action","index":1}\n' % nid + CLOSED, "")
    finally:
        driver.view_button = False
        bridge.kill()

