"""The bridge in a Flatpak-like sandbox that sees only the desktop portal,
on the desktops whose portal backends show notifications themselves:
GNOME Shell behind xdg-desktop-portal-gnome, Plasma behind
xdg-desktop-portal-kde. Every outcome is a user's real click on the banner
or popup, or the parent's own doing; screenshots before and after each go
to build/portal/screenshots/<backend>/."""

import json
import shutil
import tempfile
from pathlib import Path

import pytest

from bridge_process import WAIT, deadline, wait_until
from conftest import TEST_DEADLINE, PortalDesktop
from portal_desktops import GNOME, KDE

SHOWN_VIA_PORTAL = '{"event":"shown","notification_id":0,"via":"portal"}\n'
CLOSED = '{"event":"closed"}\n'
LABELS = ["Open", "Later"]
# The portal starts on the first call and its backend on the first
# notification, on a shared machine.
FIRST_WAIT = 60


@pytest.fixture(scope="module", params=[GNOME, KDE], ids=lambda backend: backend.name)
def desktop(request):
    directory = Path(tempfile.mkdtemp(prefix="nal-portal-"))
    started = None
    try:
        with deadline(TEST_DEADLINE):
            started = PortalDesktop(directory, request.param)
        yield started
    finally:
        if started is not None:
            started.close()
        shutil.rmtree(directory, ignore_errors=True)


# What the user or the parent does, and the lines after shown.
OUTCOMES = {
    "button-0": (lambda driver, key, bridge: driver.press_button(key, 0), {},
                 '{"event":"action","index":0}\n' + CLOSED),
    "button-1": (lambda driver, key, bridge: driver.press_button(key, 1), {},
                 '{"event":"action","index":1}\n' + CLOSED),
    "notification": (lambda driver, key, bridge: driver.press_default(key), {}, '{"event":"click"}\n' + CLOSED),
    "close": (lambda driver, key, bridge: bridge.write("close\n"), {}, CLOSED),
    "end-of-input": (lambda driver, key, bridge: bridge.close_stdin(), {}, ""),
    "timeout-ms": (lambda driver, key, bridge: None, {"timeout_ms": 2000}, CLOSED),
}
# Outcomes that the bridge brings about through the portal's RemoveNotification.
WITHDRAWN = ("close", "end-of-input", "timeout-ms")


@pytest.mark.parametrize("name", OUTCOMES)
def test_outcome_in_the_sandbox(desktop, name):
    act, members, lines = OUTCOMES[name]
    driver = desktop.driver
    title = f"Portal {name}"
    driver.pace()
    bridge = desktop.sandbox.bridge()
    try:
        bridge.write(json.dumps({"title": title, "body": "From the sandbox", "actions": LABELS,
                                 **driver.request_members, **members}) + "\n")
        bridge.wait_for_stdout(SHOWN_VIA_PORTAL, FIRST_WAIT)
        key = driver.shown_by_backend(desktop.desktop, title)
        driver.wait_shown(key)
        driver.screenshot(desktop.screenshots / f"{name}-before.png")
        act(driver, key, bridge)
        assert bridge.finish(WAIT * 3) == 0
        assert (bridge.stdout, bridge.stderr) == (SHOWN_VIA_PORTAL + lines, "")
        if name in WITHDRAWN:
            wait_until(lambda: driver.withdrawn_by_backend(desktop.desktop, key), "the backend's withdrawal")
        wait_until(lambda: not driver.is_shown(key), "the notification to go")
        driver.redrawn(key)
        driver.screenshot(desktop.screenshots / f"{name}-after.png")
    finally:
        bridge.kill()
    assert not Path("/.flatpak-info").exists(), "a sandbox wrote /.flatpak-info onto the machine's root"
