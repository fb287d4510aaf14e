"""KDE Plasma: plasmashell draws its notification popups on a bare Xvfb.

No window manager runs: the popups are override-redirect windows of the type
_NET_WM_WINDOW_TYPE_NOTIFICATION. plasmashell aborts at start unless the
activity manager owns its bus name first, so that starts before it.

A popup reads, top to bottom: a header with the application's name and a
round red close button at its right end, the title and body, and one row of
framed buttons, right-aligned, one per action in the request's order; the
"default" action has no button and a click anywhere on the body invokes it.

Plasma refuses a Notify with the error ExcessNotificationGeneration when the
notification it accepted last, from any application, has the same application
name, title and body and came less than a second earlier; icon, actions and
hints (urgency too) do not matter, nor whether the earlier one is still open.
The suite sends the same request again and again, so the driver keeps its
requests more than a second apart (`pace`).
"""

import re
import time

from harness import OUTPUT, START_WAIT, installed_program, wait_until
from x11 import PACKAGES, WIDTH, PopupDriver

# Plasma's own limit is one second between similar notifications, by its
# clock: when it stamps a notification, which on a busy machine can be long
# after the request came. The driver counts from a moment when the last
# notification is known to be stamped: its `shown` line has been read.
SIMILAR_NOTIFICATION_GAP = 1.1


class Plasma(PopupDriver):
    name = "plasmashell"
    package = "plasma-workspace"
    # On Debian 13 the desktop portal's tests (tests/portal/) also put the
    # portal's KDE backend in front of it.
    packages = {"bookworm": ("plasma-workspace", "plasma-desktop", "xclip", *PACKAGES),
                "trixie": ("plasma-workspace", "plasma-desktop", "xclip", *PACKAGES, "xdg-desktop-portal-kde")}
    notes = ("refuses a notification like the last one (same app, title, body) within one second",)
    # Measured on 5.27 and 6.3.
    sends_activation_token = True

    def start_server(self):
        self._last_stamped = 0.0
        activities = self.spawn([installed_program("*/libexec/kactivitymanagerd")])
        self.desktop.wait_for_owner("org.kde.ActivityManager", process=activities)
        shell = self.spawn(["plasmashell", "--no-respawn"], env={**self.env, "QT_QPA_PLATFORM": "xcb"})
        self.desktop.wait_for_owner(process=shell)
        # Popups are placed above the panel: one shown before the panel is
        # would move under the pointer.
        self.display.wait_for_window(self.panel, "plasmashell's panel", START_WAIT)

    def pace(self):
        wait = self._last_stamped + SIMILAR_NOTIFICATION_GAP - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        # Every notification requested so far has had its `shown` line read
        # (the suite reads it before it requests another), so was stamped.
        self._last_stamped = time.monotonic()

    def wait_shown(self, notification_id):
        # The `shown` line has been read: Plasma has stamped this one.
        self._last_stamped = time.monotonic()
        super().wait_shown(notification_id)

    def buttons(self, notification_id=None):
        """The buttons in the request's order, the reply button after the
        actions: Plasma 6 draws it before them, Plasma 5 after."""
        buttons = super().buttons(notification_id)
        if (notification_id is not None and int(self.version().split(".")[0]) >= 6
                and "inline-reply" in self.desktop.notify_call(notification_id)[5]):
            return buttons[1:] + buttons[:1]
        return buttons

    def send_reply(self, notification_id, labels, text):
        """The reply button opens a text field in place of the buttons; the
        popup takes the keyboard once given it (no window manager runs to do
        so), and Return sends the text."""
        window = self.popup_window()
        before = self.display.capture(window)
        self.press_button(notification_id, labels)
        # The field's cursor blinks, so the popup never settles: the field
        # is there once the popup looks otherwise than with its buttons.
        # Plasma 6 on a bare X server takes the popup away instead.
        opened = wait_until(lambda: (lambda w: ("gone",) if w is None else (w,) if self.display.capture(w) != before
                                     else None)(self.popup_window()), "the popup to open its reply field", step=0.1)
        if opened == ("gone",):
            return "its popup went away when the reply button was pressed"
        self.display.run("xdotool", "windowfocus", "--sync", str(opened[0].id))
        # The leading ASCII is typed. xdotool types a character that the
        # keyboard map lacks by mapping it to a spare key for a moment,
        # which Plasma's field does not take up: the rest is pasted, from
        # the clipboard as xclip serves it.
        typed = re.match(r"[\x20-\x7e]*", text).group()
        if typed:
            self.desktop.run(["xdotool", "type", "--delay", "2", typed], env=self.env, timeout=30 + len(typed) / 50)
        if len(typed) < len(text):
            clip = self.desktop.directory / "reply.txt"
            clip.write_text(text[len(typed):], encoding="utf-8")
            self.spawn(["xclip", "-selection", "clipboard", "-quiet", "-i", str(clip)])
            wait_until(lambda: self.desktop.run(["xclip", "-selection", "clipboard", "-o"], env=self.env,
                                                check=False) == clip.read_text(encoding="utf-8"),
                       "xclip to own the clipboard", step=0.1)
            self.display.run("xdotool", "key", "ctrl+v")
        self.display.screenshot(OUTPUT / "screenshots" / f"{self.name}-reply.png")
        self.display.run("xdotool", "key", "Return")
        return None

    def panel(self):
        return next((w for w in self.display.windows() if w.width == WIDTH
                     and "_NET_WM_WINDOW_TYPE_DOCK" in self.display.window_type(w.id)), None)

    def popup_windows(self):
        # Every window of plasmashell, the panel's included, is named
        # "Plasma": the popups are told by their type.
        return sorted(self.display.popups(), key=lambda window: window.id)
