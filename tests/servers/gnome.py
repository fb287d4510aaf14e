"""GNOME Shell, headless on a virtual monitor, pressed by a virtual pointer.

The shell runs as a Wayland compositor with no display of its own and no
X11, in unsafe mode, which opens org.gnome.Shell.Eval: the driver evaluates
gnome.js there once to get a Clutter virtual pointer and a reader of the
shell's actors, then finds the banner and its buttons from those actors and
clicks them with the pointer, as a user would. It dies at start without a
system bus; an empty private one is enough.

The shell does not own org.freedesktop.Notifications itself: its helper
org.gnome.Shell.Notifications (a gjs program that the session normally starts
by D-Bus activation) owns the name, forwards every call to the shell, and
re-sends each of the shell's broadcast signals to the Notify caller alone.
The private bus has no activation, so the driver starts the helper itself.

As root the shell greets the session with notices of its own ("Logged in as
a privileged user", "Screen Lock disabled"); they hold the banner slot until
dismissed, so the driver dismisses each with its close button before any
test, the way a user would.
"""

from __future__ import annotations

import json
import shutil
import subprocess
import time
from pathlib import Path

import dbus
import dbus.bus

from driver import Driver, ServerUnavailable

SHELL = "org.gnome.Shell"
NOTIFICATIONS = "org.freedesktop.Notifications"
HELPER = Path("/usr/share/gnome-shell/org.gnome.Shell.Notifications")
SCRIPT = Path(__file__).resolve().with_name("gnome.js")

WIDTH, HEIGHT = 1280, 720
# Where the pointer rests between presses: the empty desktop below the
# banner. A banner that pops up under the pointer does not expand until the
# pointer leaves it and comes back, so every press starts from here.
REST = (WIDTH // 2, HEIGHT - 100)

START_TIMEOUT = 60.0
WAIT = 10.0
CALL_TIMEOUT = 10.0
# How long the desktop must hold no notification before the tests start.
NOTICE_QUIET = 1.0


def center(box):
    x, y, width, height = box
    return round(x + width / 2), round(y + height / 2)


class GnomeShell(Driver):
    name = "GNOME Shell"
    packages = ("gnome-shell", "gjs")
    notes = (
        "shows at most three buttons; a fourth is dropped without a word",
        "default action: a click on the banner",
        "buttons appear when the pointer is over the banner",
    )

    def __init__(self):
        self._connection = None

    # --- Start and stop ------------------------------------------------------

    def start(self, desktop):
        for program in ("gnome-shell", "gjs"):
            if shutil.which(program) is None:
                raise ServerUnavailable(f"{program} is not installed")
        if not HELPER.is_file():
            raise ServerUnavailable(f"{HELPER.name} is not installed")
        env = {
            **desktop.env,
            "DBUS_SYSTEM_BUS_ADDRESS": desktop.system_bus_address(),
            # Settings live in memory: no dconf service on a private bus.
            "GSETTINGS_BACKEND": "memory",
            "XDG_SESSION_TYPE": "wayland",
        }
        self._shell = desktop.spawn(
            ["gnome-shell", "--wayland", "--headless", "--no-x11",
             "--virtual-monitor", f"{WIDTH}x{HEIGHT}", "--unsafe-mode"], env=env)
        self._connection = dbus.bus.BusConnection(desktop.bus_address)
        self._connection.set_exit_on_disconnect(False)
        self._wait(lambda: self._has_owner(SHELL), "GNOME Shell to own its name", START_TIMEOUT,
                   alive=self._shell)
        self._wait(lambda: self._eval("!Main.layoutManager._startingUp", check=False),
                   "GNOME Shell to finish starting", START_TIMEOUT, alive=self._shell)
        self._eval(f"globalThis.testDriver = {SCRIPT.read_text()}; true")
        self._helper = desktop.spawn(["gjs", str(HELPER)], env=env)
        self._wait(lambda: self._has_owner(NOTIFICATIONS), "the notifications helper to own its name",
                   START_TIMEOUT, alive=self._helper)
        self._leave_overview()
        self._dismiss_startup_notices()

    def stop(self):
        # desktop.spawn() tracks both processes; stopping them here, helper
        # first, is what a test of a server that goes away needs.
        for process in (getattr(self, "_helper", None), getattr(self, "_shell", None)):
            if process is not None and process.poll() is None:
                process.terminate()
                try:
                    process.wait(WAIT)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait(WAIT)
        if self._connection is not None:
            self._connection.close()
            self._connection = None

    def version(self):
        out = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "gnome-shell"],
                             capture_output=True, text=True, check=True).stdout
        # "43.9-0+deb12u2" -> "43.9"
        return out.split(":")[-1].split("-")[0]

    # --- The banner ----------------------------------------------------------

    def wait_shown(self, notification_id):
        self._hover(notification_id)

    def press_default(self, notification_id):
        banner = self._hover(notification_id)
        self._click(center(banner["body"]))

    def press_button(self, notification_id, index):
        banner = self._hover(notification_id)
        if index >= len(banner["buttons"]):
            raise LookupError(f"GNOME Shell shows {len(banner['buttons'])} buttons; "
                              f"there is no button for action {index}")
        self._click(center(banner["buttons"][index]))

    def close_by_server(self, notification_id):
        banner = self._hover(notification_id)
        self._click(center(banner["close"]))

    def is_shown(self, notification_id):
        return bool(self._eval(f"testDriver.holds({int(notification_id)})"))

    def buttons_shown(self, notification_id):
        return len(self._hover(notification_id)["buttons"])

    def screenshot(self, path):
        path = Path(path).resolve()
        path.parent.mkdir(parents=True, exist_ok=True)
        path.unlink(missing_ok=True)
        success, used = self._connection.call_blocking(
            SHELL, "/org/gnome/Shell/Screenshot", "org.gnome.Shell.Screenshot", "Screenshot",
            "bbs", (False, False, str(path)), timeout=CALL_TIMEOUT)
        assert success, "GNOME Shell took no screenshot"
        if Path(used) != path:
            shutil.move(used, path)

    # --- Helpers -------------------------------------------------------------

    def _hover(self, notification_id):
        """Brings the pointer onto the banner of `notification_id` from its
        resting place, as a user reaching for it does, and returns the banner
        once it has expanded and its buttons have stopped moving."""
        self._wait(lambda: (self._banner() or {}).get("id") == notification_id,
                   f"the banner of notification {notification_id}")
        self._reach(self._banner())
        return self._settled(lambda b: b["id"] == notification_id and b["hover"] and b["expanded"],
                             f"the banner of notification {notification_id} to expand under the pointer")

    def _reach(self, banner):
        """Moves the pointer from its resting place onto the banner. The
        shell leaves a banner that popped up under the pointer folded until
        the pointer has left it and come back, and it merges motions that
        arrive together, so the pointer first rests where the shell sees it
        outside the banner."""
        if self._eval("testDriver.move(%d, %d)" % REST) and banner["hover"]:
            self._wait(lambda: not (self._banner() or {"hover": False})["hover"],
                       "the pointer to leave the banner")
        self._eval("testDriver.move(%d, %d)" % center(banner["icon"] or banner["body"]))

    def _settled(self, ready, what):
        """The banner once `ready(banner)` holds and two readings in a row
        agree: parts that still slide would take the click elsewhere."""
        previous = None
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            banner = self._banner()
            if banner and banner["settled"] and ready(banner):
                if banner == previous:
                    return banner
                previous = banner
            else:
                previous = None
            time.sleep(0.05)
        raise AssertionError(f"timed out after {WAIT} s waiting for {what}; banner {self._banner()}")

    def _click(self, point):
        self._eval("testDriver.click(%d, %d)" % point)

    def _banner(self):
        return self._eval("testDriver.banner()")

    def _leave_overview(self):
        """Clicks "Activities" to leave the overview that the shell opens at
        start, so that screenshots show a plain desktop."""
        overview = self._wait(lambda: (lambda o: o if not o["moving"] else None)(self._eval("testDriver.overview()")),
                              "the overview to settle", START_TIMEOUT)
        if overview["open"]:
            self._click(center(overview["activities"]))
            self._wait(lambda: (lambda o: not o["open"] and not o["moving"])(self._eval("testDriver.overview()")),
                       "the overview to close")

    def _dismiss_startup_notices(self):
        """Closes the shell's own start-up notices one by one with the close
        button of their banners. One of them is posted a moment after the
        others, so the desktop counts as clear once it has held no
        notification for a while."""
        deadline = time.monotonic() + START_TIMEOUT
        quiet_since = time.monotonic()
        while time.monotonic() - quiet_since < NOTICE_QUIET:
            assert time.monotonic() < deadline, "GNOME Shell's start-up notices stayed"
            if not self._eval("testDriver.count()"):
                time.sleep(0.05)
                continue
            banner = self._wait(self._banner, "a banner of GNOME Shell's start-up notices")
            self._reach(banner)
            banner = self._settled(lambda b, title=banner["title"]: b["title"] == title and b["close"],
                                   f"the close button of {banner['title']!r}")
            self._click(center(banner["close"]))
            self._wait(lambda: (self._banner() or {}).get("title") != banner["title"],
                       f"{banner['title']!r} to go")
            quiet_since = time.monotonic()

    def _eval(self, code, check=True):
        try:
            success, result = self._connection.call_blocking(
                SHELL, "/org/gnome/Shell", SHELL, "Eval", "s", (code,), timeout=CALL_TIMEOUT)
        except dbus.exceptions.DBusException:
            if check:
                raise
            return None
        if not success:
            if check:
                raise AssertionError(f"GNOME Shell could not evaluate {code!r}: {result}")
            return None
        return json.loads(result) if result else None

    def _has_owner(self, name):
        return bool(self._connection.name_has_owner(name))

    @staticmethod
    def _wait(predicate, what, timeout=WAIT, alive=None):
        deadline = time.monotonic() + timeout
        while True:
            result = predicate()
            if result:
                return result
            if alive is not None and alive.poll() is not None:
                raise ServerUnavailable(f"gave up waiting for {what}: it exited with status {alive.returncode}")
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out after {timeout} s waiting for {what}")
            time.sleep(0.05)
