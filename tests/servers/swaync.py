"""SwayNotificationCenter on a headless sway compositor.

Each notification pops up at the top right: an icon, the title and body,
and below them one row of equal buttons, one per action in the request's
order. A click on the notification is its default action; sway's own
pointer clicks (see sway.py). Its control command, swaync-client, counts
the notifications it keeps and closes the latest one, as a user's key
binding would.
"""

import json
from pathlib import Path

from harness import package_version, wait_until
from driver import Driver
from sway import BACKGROUND, PACKAGES, Sway
from x11 import drawn_box, crop, text_bands, text_runs

# Pixels this far from the screen's colour belong to the popup; its
# shadow stays closer.
POPUP_CONTRAST = 12


class SwayNotificationCenter(Driver):
    name = "swaync"
    packages = ("sway-notification-center", "wtype", *PACKAGES)
    notes = ("hides a popup without an urgency hint after 5 s, keeping it in its panel (here set to never)",
             "after an action sends NotificationClosed (reason 2) twice")

    def start(self, desktop):
        self.desktop = desktop
        # The default configuration, but popups that stay until acted on:
        # swaync hides a popup after 5 s (a notification without urgency
        # counts as low), keeping it in its panel only.
        config = json.loads(Path("/etc/xdg/swaync/config.json").read_text())
        config.update({"timeout": 0, "timeout-low": 0})
        # Inline replies (0.9 and later) are off by default: the reply
        # action is then not drawn at all.
        if "notification-inline-replies" in config:
            config["notification-inline-replies"] = True
        directory = Path(desktop.env["XDG_CONFIG_HOME"]) / "swaync"
        directory.mkdir()
        (directory / "config.json").write_text(json.dumps(config))
        self.sway = Sway(desktop, ("swaync", "swaync-client"))
        self.shown = None
        desktop.wait_for_owner(process=self.sway.spawn(["swaync"]))

    def stop(self):
        if hasattr(self, "sway"):
            self.sway.close()
        super().stop()

    def version(self):
        return package_version("sway-notification-center")

    @property
    def sends_activation_token(self):
        # Measured: 0.11 sends one, 0.7 none.
        return not self.version().startswith("0.7.")

    def control(self, *argv):
        return self.desktop.run(["swaync-client", *argv], env=self.sway.env)

    def popup(self):
        """The bands of text of the popup on screen, as screen points of
        their runs' middles (see x11.Popup), or None."""
        screen = self.sway.capture()
        box = drawn_box(screen, BACKGROUND, POPUP_CONTRAST)
        if box is None:
            return None
        left, top = box[0], box[1]
        image = crop(screen, *box)
        return [[(left + (a + b) // 2, top + (band[0] + band[1]) // 2) for a, b in text_runs(image, band)]
                for band in text_bands(image)]

    def layout(self, notification_id):
        """The popup of this notification once it has settled (it slides
        in); read once per id."""
        if self.shown is None or self.shown[0] != notification_id:
            def settled():
                first = self.popup()
                return first if first and len(first) >= 2 and self.popup() == first else None

            self.shown = (notification_id, wait_until(settled, "a swaync popup", step=0.1))
        return self.shown[1]

    def redrawn(self, notification_id):
        self.shown = None

    def wait_shown(self, notification_id):
        self.layout(notification_id)

    def press_default(self, notification_id):
        # The text right of the icon.
        self.sway.click(*self.layout(notification_id)[0][-1])

    def press_button(self, notification_id, index):
        self.sway.click(*self.layout(notification_id)[-1][index])

    def send_reply(self, notification_id, labels, text):
        """With inline replies on, the popup shows the reply field, with its
        send button, above the actions: a click in the field (below the
        title's text), the text typed on a virtual keyboard, and Return."""
        layout = self.layout(notification_id)
        self.sway.click(layout[0][-1][0], layout[1][0][1])
        # The first key of a fresh virtual keyboard is lost unless its
        # keyboard map has reached the popup: wtype waits a moment first.
        for argv in (["wtype", "-s", "300", "-d", "1", text], ["wtype", "-k", "Return"]):
            typing = self.sway.spawn(argv)
            assert typing.wait(30 + len(text) / 50) == 0, f"{argv[:2]} failed with status {typing.returncode}"
        return None

    def close_by_server(self, notification_id):
        self.control("--close-latest")

    def is_shown(self, notification_id):
        return int(self.control("--count")) > 0

    def buttons_shown(self, notification_id):
        return len(self.layout(notification_id)[-1])

    def screenshot(self, path):
        self.sway.screenshot(path)
