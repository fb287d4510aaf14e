"""KDE Plasma: plasmashell draws its notification popups on a bare Xvfb.

No window manager runs: the popups are override-redirect windows of the type
_NET_WM_WINDOW_TYPE_NOTIFICATION. plasmashell aborts at start unless the
activity manager owns its bus name first, so that starts before it.

A popup reads, top to bottom: a header with the application's name and a
round red close button at its right end, the title and body, and one row of
framed buttons, right-aligned, one per action in the request's order; the
"default" action has no button and a click anywhere on the body invokes it.

Plasma refuses a Notify with the error ExcessNotificationGeneration when the
notification it accepted last has the same application name, title and body
and came less than a second earlier (the actions and the close of the earlier
one do not matter). The suite sends the same request again and again, so the
driver keeps its requests more than a second apart (`pace`).
"""

import subprocess
import time

from driver import ServerUnavailable
from harness import START_WAIT
from x11 import PACKAGES, WIDTH, XServerDriver, clusters, text_columns

# Plasma's own limit is one second between similar notifications; the rest
# covers the bridge's start between `pace` and its Notify call.
SIMILAR_NOTIFICATION_GAP = 1.3

# The row of buttons fills the bottom of the popup, above a margin.
BUTTON_ROW_HEIGHT = 30
BOTTOM_MARGIN = 5
# Labels are dark text on light buttons; the words of one label lie a space
# apart, two labels two paddings and two frames apart.
LABEL_GAP = 10
# The header, with the close button, is this tall.
HEADER_HEIGHT = 30


def libexec_program(package, program):
    """A helper that a package installs under its architecture's libexec."""
    files = subprocess.run(["dpkg", "-L", package], capture_output=True, text=True).stdout.splitlines()
    for path in files:
        if path.endswith(f"/libexec/{program}"):
            return path
    raise ServerUnavailable(f"{package} does not install {program}")


def is_close_button_red(pixel):
    red, green, blue = pixel
    return red > 180 and green < 130 and blue < 140


class Plasma(XServerDriver):
    name = "plasmashell"
    package = "plasma-workspace"
    packages = ("plasma-workspace", "plasma-desktop", *PACKAGES)
    notes = ("refuses a notification like the last one (same app, title, body) within one second",)

    def start_server(self):
        self._last_request = 0.0
        activities = self.spawn([libexec_program("kactivitymanagerd", "kactivitymanagerd")])
        self.desktop.wait_for_owner("org.kde.ActivityManager", process=activities)
        shell = self.spawn(["plasmashell", "--no-respawn"], env={**self.display.env, "QT_QPA_PLATFORM": "xcb"})
        self.desktop.wait_for_owner(process=shell)
        # Popups are placed above the panel: one shown before the panel is
        # would move under the pointer.
        self.display.wait_for_window(self.panel, "plasmashell's panel", START_WAIT)
        # A corner of the screen is a panel button with a tooltip, which
        # would cover the popup's buttons; the top edge is bare desktop.
        self.display.parking = (WIDTH // 2, 0)

    def pace(self):
        wait = self._last_request + SIMILAR_NOTIFICATION_GAP - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        self._last_request = time.monotonic()

    def panel(self):
        return next((w for w in self.display.windows() if "_NET_WM_WINDOW_TYPE_DOCK" in self.display.window_type(w.id)
                     and w.width == WIDTH), None)

    def popup(self):
        popups = self.display.popups()
        assert len(popups) <= 1, f"one notification at a time: {popups}"
        return popups[0] if popups else None

    def wait_shown(self, notification_id):
        self.display.wait_for_window(self.popup, f"plasmashell to show notification {notification_id}")

    def buttons(self):
        """The (x, y) centres of the action buttons on the screen, left to
        right."""
        window = self.popup()
        image = self.display.capture(window)
        top = window.height - BOTTOM_MARGIN - BUTTON_ROW_HEIGHT
        bottom = window.height - BOTTOM_MARGIN
        labels = clusters(text_columns(image, top, bottom), LABEL_GAP)
        return [(window.x + (start + end) // 2, window.y + (top + bottom) // 2) for start, end in labels]

    def press_default(self, notification_id):
        window = self.popup()
        # Left of the buttons, at the height of the title and the body.
        self.display.click(window.x + window.width // 4, window.y + window.height * 9 // 20)

    def press_button(self, notification_id, index):
        buttons = self.buttons()
        assert index < len(buttons), f"button {index} is not among the {len(buttons)} shown"
        self.display.click(*buttons[index])

    def close_by_server(self, notification_id):
        window = self.popup()
        image = self.display.capture(window)
        red = [(x, y) for y in range(HEADER_HEIGHT) for x in range(window.width // 2, window.width)
               if is_close_button_red(image.pixel(x, y))]
        assert red, "no close button in the popup's header"
        xs, ys = zip(*red)
        self.display.click(window.x + (min(xs) + max(xs)) // 2, window.y + (min(ys) + max(ys)) // 2)

    def is_shown(self, notification_id):
        return bool(self.display.popups())

    def buttons_shown(self, notification_id):
        return len(self.buttons())
