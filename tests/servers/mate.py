"""mate-notification-daemon with its standard theme: a popup per
notification, a coloured stripe down its left edge, the title with an "x"
at its right, the body, and a button per action; a click on the body is the
default action."""

from dataclasses import replace
from pathlib import Path

from driver import ServerUnavailable
from x11 import PACKAGES, PopupDriver

# The stripe is no text: the popup is read to the right of it.
STRIPE = 40


class Mate(PopupDriver):
    name = "mate-notification-daemon"
    package = "mate-notification-daemon"
    packages = ("mate-notification-daemon", *PACKAGES)
    popup_name = "Notification"

    def server_argv(self):
        # /usr/lib in Debian 12, /usr/libexec later.
        for directory in ("/usr/libexec", "/usr/lib"):
            program = Path(directory) / "mate-notification-daemon" / "mate-notification-daemon"
            if program.exists():
                return [program]
        raise ServerUnavailable("mate-notification-daemon is not installed")

    @property
    def env(self):
        # Its settings (theme, position) from GSettings' defaults; no dconf.
        return {**super().env, "GSETTINGS_BACKEND": "memory"}

    def popup_window(self):
        window = super().popup_window()
        if window is None:
            # A critical notification's window has a name of its own.
            window = next((w for w in self.display.windows() if w.name == "Critical Notification"), None)
        return window and replace(window, x=window.x + STRIPE, width=window.width - STRIPE)
