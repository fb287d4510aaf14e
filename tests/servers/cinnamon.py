"""Cinnamon: the cinnamon shell (a compositing window manager) owns
org.freedesktop.Notifications and draws each notification itself at the
top right of a bare Xvfb, in no window of its own, so the driver finds it
by the screen's pixels: an icon, the title and an "x", the body, and one
row of buttons, one per action. A click on the body is the default action.
The shell dies at start without a system bus; an empty private one is
enough.
"""

import time

from harness import START_WAIT, wait_until
from x11 import BARE_SCREEN, HEIGHT, PACKAGES, WIDTH, PopupDriver, Window, drawn_box

# Pixels this far from the black screen belong to the popup.
POPUP_CONTRAST = 32
# The panel along the bottom of the screen, which is no popup.
PANEL = 60
# How long a popup takes to come to rest after it is first drawn.
SETTLE = 0.5
# The "x" from the popup's top right corner.
CLOSE_OFFSET = (17, 18)
# Where the popups are: the top right quarter (read rather than the whole
# screen, which takes a busy machine a second).
CORNER = Window(0, "", WIDTH // 2, 0, WIDTH // 2, HEIGHT // 2)


class Cinnamon(PopupDriver):
    name = "cinnamon"
    package = "cinnamon"
    # The shell draws with Mesa's software renderer.
    packages = ("cinnamon", "libgl1-mesa-dri", *PACKAGES)

    def start_server(self):
        # Without a login session the window manager asks which kind it is.
        env = {**self.env, "GSETTINGS_BACKEND": "memory", "XDG_SESSION_TYPE": "x11",
               "DBUS_SYSTEM_BUS_ADDRESS": self.desktop.system_bus_address()}
        shell = self.spawn(["cinnamon", "--replace"], env=env)
        self.desktop.wait_for_owner(process=shell)
        # A notification that comes while the shell still loads its panel
        # goes to the panel's tray, not on screen.
        wait_until(self.panel_drawn, "cinnamon's panel", START_WAIT, step=0.5)

    def panel_drawn(self):
        panel = self.display.capture(Window(0, "", 0, HEIGHT - PANEL, WIDTH, PANEL))
        return drawn_box(panel, (0, 0, 0), POPUP_CONTRAST) is not None

    def popup_window(self):
        box = drawn_box(self.display.capture(CORNER), (0, 0, 0), POPUP_CONTRAST)
        if box is None:
            return None
        left, top, right, bottom = box
        return Window(0, "cinnamon", CORNER.x + left, CORNER.y + top, right - left, bottom - top)

    def wait_shown(self, notification_id):
        super().wait_shown(notification_id)
        # The shell eases a popup in; a click during that may be lost.
        time.sleep(SETTLE)

    def popup(self, notification_id=None):
        # Read afresh for each press: the shell may still move a popup
        # after it was first read (while the one before it leaves).
        self.shown = None
        return super().popup(notification_id)

    def click(self, x, y):
        """The shell takes a click only once the pointer has entered the
        popup and rested there a moment, as a hand's pointer does."""
        self.display.move(x - 10, y)
        time.sleep(0.3)
        self.display.move(x, y)
        time.sleep(0.3)
        # Held a moment, as a finger does: a press and release sent at once
        # are now and then lost.
        self.display.run("xdotool", "mousedown", "1")
        time.sleep(0.1)
        self.display.run("xdotool", "mouseup", "1")
        self.display.move(*BARE_SCREEN)

    def press_default(self, notification_id):
        self.click(*self.popup(notification_id).body())

    def press_button(self, notification_id, index):
        self.click(*self.buttons(notification_id)[index])

    def is_shown(self, notification_id):
        # A capture now and then finds the screen black while the shell
        # redraws it: gone means not seen twice.
        return self.popup_window() is not None or (time.sleep(0.2) or self.popup_window() is not None)

    def close_by_server(self, notification_id):
        # Its "x" is drawn too faint to be read as text; it sits at a fixed
        # place in the top right corner.
        window = self.popup(notification_id).window
        self.click(window.x + window.width - CLOSE_OFFSET[0], window.y + CLOSE_OFFSET[1])
