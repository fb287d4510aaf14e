"""Budgie: budgie-daemon owns org.freedesktop.Notifications and draws each
notification as a popup of its own on a bare Xvfb: an icon and the title
with a round "x" at the top right, and one row of buttons below.

Budgie 10.7 leaves out the button of the action that follows "default" in
the Notify call's list; the bridge sends "default" first, so the first of
the request's actions has no button there. A click on the popup is the
default action.
"""

from harness import wait_until
from x11 import PACKAGES, PopupDriver

# Budgie closes every popup (reason 1, expired) about 4 s after it shows it.
EXPIRY = 15.0


class Budgie(PopupDriver):
    name = "budgie"
    package = "budgie-core"
    packages = ("budgie-desktop", *PACKAGES)
    notes = ("no button for the action right after \"default\" in the Notify call: the first of the request's",
             "a click on a button or on \"x\" also invokes \"default\", after the button's action",
             "every popup expires after about 4 s, even with expire_timeout 0")
    popup_name = "budgie-daemon"
    undrawn_actions = frozenset({0})

    def server_argv(self):
        return ["budgie-daemon"]

    @property
    def env(self):
        # Its settings from GSettings' defaults; no dconf.
        return {**super().env, "GSETTINGS_BACKEND": "memory"}

    def complete(self, popup, labels):
        # Its popups expire within seconds: one button short is as it draws
        # them, not still being painted.
        return len(popup.bands) >= 2 and (labels is None or len(popup.buttons()) in (labels - 1, labels))

    def hidden(self, notification_id):
        """How many of the first actions have no button."""
        return self.labels(notification_id) - len(self.popup(notification_id).buttons())

    def press_button(self, notification_id, index):
        position = index - self.hidden(notification_id)
        if position < 0:
            # Nothing to press: the popup is closed so that the next test
            # starts with a clear screen.
            self.close_by_server(notification_id)
            raise AssertionError(f"Budgie shows no button for action {index}")
        self.display.click(*self.popup(notification_id).buttons()[position])

    def press_default(self, notification_id):
        # The title: the popup shows no body.
        self.display.click(*self.popup(notification_id).bands[0][1])

    def close_by_server(self, notification_id):
        # Its "x" invokes "default" before it closes (the click reaches the
        # popup too), so a user's dismissal reads as a click. The server's
        # own closure is its timeout, which ignores an expire_timeout of 0.
        wait_until(lambda: not self.is_shown(notification_id), "Budgie to let its popup expire", EXPIRY)
