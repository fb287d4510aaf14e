"""A real desktop portal in front of a real notification server, and the
bridge in a Flatpak-like sandbox that reaches only the portal.

The portal desktop: the real-server suite's private desktop (tests/servers:
a display, a private bus, the server), whose bus may start, from their own
service files, xdg-desktop-portal, one backend and the permission store;
the backend is chosen with XDG_DESKTOP_PORTAL_DIR (a directory with that
backend's portal file alone, and a portals.conf that names it) and
XDG_CURRENT_DESKTOP. The gtk backend is shown in front of xfce4-notifyd
(test_portal_gtk.py), the GNOME and KDE backends in front of their own
desktops (portal_desktops.py). Screenshots and logs go to build/portal/.
"""

import os
import shutil
import sys
import tempfile
from dataclasses import dataclass, field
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
PORTAL_SERVICES = ("org.freedesktop.portal.Desktop", "org.freedesktop.impl.portal.PermissionStore")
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


@dataclass
class Backend:
    """One portal backend and the desktop it shows notifications on."""
    # The portal file's name without .portal, and portals.conf's choice.
    name: str
    package: str
    # What the bus hands to the backend besides the session's directories:
    # XDG_CURRENT_DESKTOP, and the display variables named in `display`
    # taken from the driver's environment.
    current_desktop: str
    display: tuple
    driver: type
    extra_env: dict = field(default_factory=dict)

    @property
    def service(self):
        return f"org.freedesktop.impl.portal.desktop.{self.name}"


GTK = Backend("gtk", "xdg-desktop-portal-gtk", "GNOME", ("DISPLAY",), XfceBehindPortal, {"GTK_USE_PORTAL": "0"})


def portal_files(directory, backend):
    """The portal's service files, and a portals directory with only the
    backend, copied into `directory`; skips when they are not installed."""
    services = directory / "services"
    portals = directory / "portals"
    services.mkdir()
    portals.mkdir()
    for name in (*PORTAL_SERVICES, backend.service):
        source = SYSTEM_SERVICES / f"{name}.service"
        if not source.is_file():
            pytest.skip(f"{source} is not installed (xdg-desktop-portal, {backend.package})")
        shutil.copy(source, services)
    if not (PORTALS / f"{backend.name}.portal").is_file() or not shutil.which("bwrap"):
        pytest.skip(f"{backend.package}'s {backend.name}.portal or bwrap is not installed")
    shutil.copy(PORTALS / f"{backend.name}.portal", portals)
    # 1.18 and later choose by this file, in the same directory; 1.16 by
    # the portal file's UseIn and XDG_CURRENT_DESKTOP.
    (portals / "portals.conf").write_text(f"[preferred]\ndefault={backend.name}\n")
    return services, portals


class PortalDesktop:
    def __init__(self, directory, backend=GTK):
        services, portals = portal_files(directory, backend)
        self.backend = backend
        self.desktop = Desktop(f"portal-{backend.name}", service_dirs=[services])
        self.driver = backend.driver()
        self.sandbox = None
        try:
            self._start(portals)
        except BaseException:
            self.close()
            raise

    def _start(self, portals):
        # What the bus hands to the services it starts: the session's
        # directories and the desktop that selects the backend, before the
        # server starts (Plasma's shell asks the portal for its settings at
        # once), then the display that the backend draws on.
        self.desktop.bus.call_daemon("UpdateActivationEnvironment", "a{ss}", ({
            "XDG_CURRENT_DESKTOP": self.backend.current_desktop, "XDG_DESKTOP_PORTAL_DIR": str(portals),
            "HOME": self.desktop.env["HOME"], "XDG_RUNTIME_DIR": self.desktop.env["XDG_RUNTIME_DIR"],
            "XDG_CONFIG_HOME": self.desktop.env["XDG_CONFIG_HOME"],
            "XDG_DATA_HOME": self.desktop.env["XDG_DATA_HOME"], "NO_AT_BRIDGE": "1", **self.backend.extra_env},))
        try:
            self.driver.start(self.desktop)
        except ServerUnavailable as reason:
            pytest.skip(f"{self.driver.name} cannot run here: {reason}")
        display = {key: self.driver.env[key] for key in self.backend.display if key in self.driver.env}
        self.desktop.bus.call_daemon("UpdateActivationEnvironment", "a{ss}", (display,))
        self.sandbox = FlatpakSandbox(self.desktop.directory / "sandbox", self.desktop.bus.address,
                                      self.desktop.directory, self.desktop.env["XDG_RUNTIME_DIR"], APP_ID)
        self.screenshots = OUTPUT / "screenshots"
        if self.backend is not GTK:
            self.screenshots = self.screenshots / self.backend.name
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
