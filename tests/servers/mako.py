"""mako on a headless sway compositor.

The compositor and mako run as an unprivileged user (see sway.py). mako draws no buttons: its actions are chosen through
its control command (`makoctl menu` hands them to a picker such as dmenu),
so a press here is `makoctl invoke`, as a keyboard binding of the user's
would run it. mako's own ListNotifications method says what is on screen
(`makoctl list` printed its JSON up to mako 1.8, text since). After
ActionInvoked mako sends nothing more and keeps the notification, even
without the "resident" hint, until the sender closes it (the bridge does).
"""

import json
from pathlib import Path

from driver import Driver
from harness import package_version, wait_until
from sway import USER, Sway

# The urgency hint's values by name.
URGENCIES = {0: "low", 1: "normal", 2: "critical"}

class Mako(Driver):
    name = "mako"
    # makoctl runs busctl (systemd) and jq; the driver runs busctl too.
    packages = ("mako-notifier", "sway", "grim", "jq", "systemd")
    notes = ("actions only in a menu (makoctl menu), none drawn",
             "keeps a notification after its action until the sender closes it")

    user = USER

    def start(self, desktop):
        self.sway = Sway(desktop, ("mako", "makoctl"))
        super().start(desktop)

    def server_argv(self):
        return ["mako"]

    @property
    def env(self):
        return self.sway.env

    def version(self):
        return package_version("mako-notifier")

    def _makoctl(self, *args):
        return self.desktop.run(["makoctl", *args], env=self.desktop.env)

    def _notifications(self):
        listing = json.loads(self.desktop.run(
            ["busctl", "--user", "--json=short", "call", "org.freedesktop.Notifications", "/fr/emersion/Mako",
             "fr.emersion.Mako", "ListNotifications"], env=self.desktop.env))
        return {n["id"]["data"]: n for n in listing["data"][0]}

    def wait_shown(self, notification_id):
        wait_until(lambda: notification_id in self._notifications(), f"mako to list notification {notification_id}")

    def press_default(self, notification_id):
        self._makoctl("invoke", "-n", str(notification_id))

    def press_button(self, notification_id, index):
        self._makoctl("invoke", "-n", str(notification_id), f"action-{index}")

    def press_reply(self, notification_id, labels):
        self._makoctl("invoke", "-n", str(notification_id), "inline-reply")

    def close_by_server(self, notification_id):
        self._makoctl("dismiss", "-n", str(notification_id))

    def is_shown(self, notification_id):
        return notification_id in self._notifications()

    def buttons_shown(self, notification_id):
        actions = self._notifications()[notification_id]["actions"]["data"]
        return sum(1 for key in actions if key.startswith("action-"))

    def identity_shown(self, notification_id):
        # mako's names for the request's members; urgency as on the bus.
        shown = self._notifications()[notification_id]
        identity = {member: shown[key]["data"] for member, key in (
            ("app_name", "app-name"), ("app_icon", "app-icon"), ("desktop_entry", "desktop-entry"),
            ("urgency", "urgency")) if key in shown}
        if identity.get("urgency") in URGENCIES:
            identity["urgency"] = URGENCIES[identity["urgency"]]
        return identity

    def recorded_notification(self, notification_id):
        # ListNotifications has no urgency on 1.7.1; mako keeps the picture
        # of "image-path" as the notification's icon.
        shown = self._notifications()[notification_id]
        recorded = {member: shown[key]["data"] for member, key in (
            ("urgency", "urgency"), ("category", "category"), ("image", "app-icon")) if key in shown}
        if recorded.get("urgency") in URGENCIES:
            recorded["urgency"] = URGENCIES[recorded["urgency"]]
        return recorded

    def _screen(self):
        """The screen as a binary PPM: a short header, then RGB rows."""
        return self.desktop.run(["grim", "-t", "ppm", "-"], env=self.env, binary=True)

    def screenshot(self, path):
        # mako draws a moment after it lists the notification: wait until
        # something other than the plain background is on the screen.
        def drawn():
            ppm = self._screen()
            pixels = ppm.split(b"\n", 3)[3]
            return pixels != pixels[:3] * (len(pixels) // 3)

        wait_until(drawn, "mako to draw its notification")
        path = Path(path).resolve()
        path.parent.mkdir(parents=True, exist_ok=True)
        # Root may use the compositor's socket; grim writes the PNG itself.
        self.desktop.run(["grim", path], env=self.env)
