"""The desktops that the portal's own backends show notifications on, and
how the tests find there the notification that the bridge asked the portal
for: GNOME Shell behind xdg-desktop-portal-gnome, Plasma behind
xdg-desktop-portal-kde. The real-server suite's drivers press them; the
tests in test_portal_desktops.py use what is here.

Each driver adds two things to its server's driver: `shown_by_backend`,
which waits for the backend's own call to the server that carries the
title, checks that the portal named the sandbox's application there, and
returns the key that the driver's other methods take; and
`withdrawn_by_backend`, whether the backend has since asked the server to
take it away.
"""

import json
from pathlib import Path

from bridge_process import wait_until
from conftest import APP_ID, Backend
from gnome import GnomeShell
from kde import Plasma

# The backend starts on the first notification, on a shared machine.
FIRST_WAIT = 60


def calls(desktop, member):
    return [m for m in desktop.bus.monitor.snapshot() if m["type"] == "method_call" and m["member"] == member]


class GnomeBehindPortal(GnomeShell):
    """GNOME Shell takes the backend's notifications on org.gtk.Notifications,
    which it owns itself, keyed by application and the portal's id: they
    have no Notify id, so the driver finds their banners by title. The shell
    drops the notification of an application it has no desktop file for,
    so the sandbox's application gets one in the session's data directory
    before the shell starts."""
    request_members = {}

    def start(self, desktop):
        applications = Path(desktop.env["XDG_DATA_HOME"]) / "applications"
        applications.mkdir(parents=True, exist_ok=True)
        (applications / f"{APP_ID}.desktop").write_text(
            "[Desktop Entry]\nType=Application\nName=Example Chat\nExec=true\nIcon=mail-message-new\n")
        super().start(desktop)

    def shown_by_backend(self, desktop, title):
        def find():
            return next((m["args"] for m in calls(desktop, "AddNotification")
                         if m["interface"] == "org.gtk.Notifications" and m["args"][2].get("title") == title), None)
        app_id, _, _ = wait_until(find, f"the backend's AddNotification of {title!r}", FIRST_WAIT)
        assert app_id == APP_ID
        return title

    def withdrawn_by_backend(self, desktop, title):
        added = {m["args"][1] for m in calls(desktop, "AddNotification")
                 if m["interface"] == "org.gtk.Notifications" and m["args"][2].get("title") == title}
        return any(m["interface"] == "org.gtk.Notifications" and m["args"][1] in added
                   for m in calls(desktop, "RemoveNotification"))

    def _unfold_banner(self, title):
        return self._unfold(lambda banner: banner["title"] == title, repr(title))

    def is_shown(self, title):
        return bool(self._eval(f"testDriver.holdsTitled({json.dumps(title)})"))


class PlasmaBehindPortal(Plasma):
    """Plasma takes the backend's notifications as Notify calls (the
    backend goes through KNotification), so the server's id is the key.
    A popup of the backend's at normal urgency went within three seconds,
    its time drawn as a line that shrinks all along, so that it never holds
    still for the driver to read it: the tests' requests are critical,
    which Plasma shows until the user or the application acts."""
    request_members = {"urgency": "critical"}

    def start_server(self):
        # plasmashell starts the portal, and with it the backend, as it
        # starts: the backend must find the display by then.
        self.desktop.bus.call_daemon("UpdateActivationEnvironment", "a{ss}", ({"DISPLAY": self.env["DISPLAY"]},))
        super().start_server()

    def shown_by_backend(self, desktop, title):
        def find():
            messages = desktop.bus.monitor.snapshot()
            asked = {(m["sender"], m["serial"]): m["args"] for m in messages
                     if m["type"] == "method_call" and m["member"] == "Notify" and m["args"][3] == title}
            return next((m["args"][0] for m in messages if m["type"] == "method_return"
                         and (m["destination"], m["reply_serial"]) in asked), None)
        nid = wait_until(find, f"the server's answer to the Notify of {title!r}", FIRST_WAIT)
        notify = desktop.notify_call(nid)
        assert notify[6].get("desktop-entry") == APP_ID, notify[6]
        return nid

    def withdrawn_by_backend(self, desktop, nid):
        return any(m["args"] == [nid] for m in calls(desktop, "CloseNotification"))


GNOME = Backend("gnome", "xdg-desktop-portal-gnome", "GNOME", (), GnomeBehindPortal,
                # The backend serves notifications only in a session that it
                # takes for GNOME's own: Wayland (the shell's display) by
                # XDG_SESSION_TYPE, and GDK_BACKEND unset.
                {"WAYLAND_DISPLAY": "wayland-0", "XDG_SESSION_TYPE": "wayland", "GSETTINGS_BACKEND": "memory"})
KDE = Backend("kde", "xdg-desktop-portal-kde", "KDE", ("DISPLAY",), PlasmaBehindPortal, {"QT_QPA_PLATFORM": "xcb"})
