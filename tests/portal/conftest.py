"""A real desktop portal in front of a real notification server, and the
bridge in a Flatpak-like sandbox that reaches only the portal.

The portal desktop: the real-server suite's private desktop (tests/servers:
Xvfb, a private bus, xfce4-notifyd), whose bus may start, from their own
service files, xdg-desktop-portal, its gtk backend and the permission
store; the backend is chosen with XDG_DESKTOP_PORTAL_DIR (a directory with
the gtk backend's portal file alone, and a portals.conf that names it)
and XDG_CURRENT_DESKTOP. Screenshots
and logs go to build/portal/.
"""

import os
import shutil
import sys
import tempfile
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "servers"))
os.environ.setdefault("SERVERS_OUTPUT", str(HERE.parents[1] / "build" / "portal"))

from harness import OUTPUT, Desktop  # noqa: E402 (after the path is set)
from bridge_process import deadline  # noqa: E402
from driver import ServerUnavailable  # noqa: E402
from flatpak_sandbox import FlatpakSandbox  # noqa: E402
from xfce4_notifyd import Xfce4Notifyd  # noqa: E402

APP_ID = "org.example.Chat"
SERVICES = ("org.freedesktop.portal.Desktop", "org.freedesktop.impl.portal.desktop.gtk",
            "org.freedesktop.impl.portal.PermissionStore")
SYSTEM_SERVICES = Path("/usr/share/dbus-1/services")
PORTALS = Path("/usr/share/xdg-desktop-portal/portals")
TEST_DEADLINE = 300


class XfceBehindPortal(Xfce4Notifyd):
    """xfce4-notifyd as the gtk backend uses it: the backend gives the
    default action an empty label, and the server then draws no View
    button, only the notification's own buttons."""
    view_button = False

    def press_default(self, notification_id):
        self.display.click(*self.popup(notification_id).body())


def portal_files(directory):
    """The portal's service files, and a portals directory with only the
    gtk backend, copied into `directory`; skips when they are not installed."""
    services = directory / "services"
    portals = directory / "portals"
    services.mkdir()
    portals.mkdir()
    for name in SERVICES:
        source = SYSTEM_SERVICES / f"{name}.service"
        if not source.is_file():
            pytest.skip(f"{source} is not installed (xdg-desktop-portal, xdg-desktop-portal-gtk)")
        shutil.copy(source, services)
    if not (PORTALS / "gtk.portal").is_file() or not shutil.which("bwrap"):
        pytest.skip("xdg-desktop-portal-gtk's gtk.portal or bwrap is not installed")
    shutil.copy(PORTALS / "gtk.portal", portals)
    # 1.18 and later choose by this file, in the same directory; 1.16 by
    # the portal file's UseIn and XDG_CURRENT_DESKTOP.
    (portals / "portals.conf").write_text("[preferred]\ndefault=gtk\n")
    return services, portals


class PortalDesktop:
    def __init__(self, directory):
        services, portals = portal_files(directory)
        self.desktop = Desktop("portal-gtk", service_dirs=[services])
        self.driver = XfceBehindPortal()
        self.sandbox = None
        try:
            self._start(portals)
        except BaseException:
            self.close()
            raise

    def _start(self, portals):
        try:
            self.driver.start(self.desktop)
        except ServerUnavailable as reason:
            pytest.skip(f"xfce4-notifyd cannot run here: {reason}")
        # What the bus hands to the services it starts: the display for the
        # gtk backend, and the desktop that selects it.
        environment = {key: self.driver.env[key] for key in ("DISPLAY",) if key in self.driver.env}
        environment.update({
            "XDG_CURRENT_DESKTOP": "GNOME", "XDG_DESKTOP_PORTAL_DIR": str(portals),
            "HOME": self.desktop.env["HOME"], "XDG_RUNTIME_DIR": self.desktop.env["XDG_RUNTIME_DIR"],
            "XDG_CONFIG_HOME": self.desktop.env["XDG_CONFIG_HOME"],
            "XDG_DATA_HOME": self.desktop.env["XDG_DATA_HOME"], "NO_AT_BRIDGE": "1", "GTK_USE_PORTAL": "0"})
        self.desktop.bus.call_daemon("UpdateActivationEnvironment", "a{ss}", (environment,))
        self.sandbox = FlatpakSandbox(self.desktop.directory / "sandbox", self.desktop.bus.address,
                                      self.desktop.directory, self.desktop.env["XDG_RUNTIME_DIR"], APP_ID)
        self.screenshots = OUTPUT / "screenshots"
        self.screenshots.mkdir(parents=True, exist_ok=True)

    def close(self):
        if self.sandbox is not None:
            self.sandbox.stop()
        self.driver.stop()
        self.desktop.close()


@pytest.fixture(scope="module")
def portal_desktop():
    directory = Path(tempfile.mkdtemp(prefix="nal-portal-"))
    started = None
    try:
        with deadline(TEST_DEADLINE):
            started = PortalDesktop(directory)
        yield started
    finally:
        if started is not None:
            started.close()
        shutil.rmtree(directory, ignore_errors=True)


@pytest.fixture(autouse=True)
def test_deadline():
    with deadline(TEST_DEADLINE):
        yield
