"""mate-notification-daemon with its standard theme: a popup per
notification, a coloured stripe down its left edge, the title with an "x"
at its right, the body, and a button per action; a click on the body is the
default action."""

from dataclasses import replace

from x11 import PACKAGES, PopupDriver

# The stripe is no text: the popup is read to the right of it.
STRIPE = 40


class Mate(PopupDriver):
    name = "mate-notification-daemon"
    package = "mate-notification-daemon"
    packages = ("mate-notification-daemon", *PACKAGES)
    popup_name = "Notification"

    def start_server(self):
        # Its settings (theme, position) from GSettings' defaults; no dconf.
        server = self.spawn(["/usr/lib/mate-notification-daemon/mate-notification-daemon"],
                            env={**self.display.env, "GSETTINGS_BACKEND": "memory"})
        self.desktop.wait_for_owner(process=server)

    def popup_window(self):
        window = super().popup_window()
        return window and replace(window, x=window.x + STRIPE, width=window.width - STRIPE)

    def press_default(self, notification_id):
        self.display.click(*self.popup(notification_id).body())

    def close_by_server(self, notification_id):
        self.display.click(*self.popup(notification_id).close_button())
