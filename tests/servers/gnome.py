"""GNOME Shell, headless on a virtual monitor, pressed by a virtual pointer.

The shell runs as a Wayland compositor with no display of its own and no
X11, in unsafe mode, which opens org.gnome.Shell.Eval: the driver evaluates
gnome.js there once to get a Clutter virtual pointer and a reader of the
shell's actors, then finds the banner and its buttons from those actors and
clicks them with the pointer, as a user would. The shell dies at start
without a system bus; an empty private one is enough.

GNOME 45 and later (Debian 13 has 48) write the shell in JavaScript
modules: the helper below then runs as `gjs -m`, and the code evaluated in
the shell reaches the shell's modules with import(); gnome.js reads the
banner's parts by their names in either version.

GNOME 43 starts ibus-daemon at start-up with a JavaScript function run in
the forked child before the exec; now and then that child deadlocks (a lock
that another thread held at the fork), and the shell's main loop waits for
its exec for good, more often on a loaded machine. A fork of the shell
that is still the shell after a few seconds is that child; the driver
kills it, the shell reports that ibus-daemon could not be started (as it
does here anyway: there is none) and goes on. GNOME 48 spawns from C.

The shell does not own org.freedesktop.Notifications itself: its helper
org.gnome.Shell.Notifications (a gjs program that a session starts by D-Bus
activation) owns the name, forwards every call to the shell, and re-sends
each of the shell's broadcast signals to the Notify caller alone. The
private bus has no activation, so the driver starts the helper itself.

At start the shell opens its overview, which the driver leaves with a click
on "Activities", and as root it posts notices of its own ("Logged in as a
privileged user", "Screen Lock disabled") that hold the banner slot until
dismissed: the driver closes each with the close button of its banner, as
a user would, before any test.
"""

from __future__ import annotations

import json
import os
import shutil
import signal
import time
from pathlib import Path

import dbus
import dbus.bus

from driver import Driver, ServerUnavailable
from harness import START_WAIT, package_version, poll, process_state, running, wait_until

SHELL = "org.gnome.Shell"
NOTIFICATIONS = "org.freedesktop.Notifications"
HELPER = Path("/usr/share/gnome-shell/org.gnome.Shell.Notifications")
SCRIPT = Path(__file__).resolve().with_name("gnome.js")

WIDTH, HEIGHT = 1280, 720
# Where the pointer rests between presses: the empty desktop below the
# banner. A banner that pops up under the pointer stays folded until the
# pointer leaves it and comes back, so every press starts from here.
REST = (WIDTH // 2, HEIGHT - 100)

# Bounds of the waits for the banner, and of one try at unfolding it.
WAIT = 10.0
UNFOLD_WAIT = 2.0
# Between two readings of the shell's state.
STEP = 0.05
# A fork of the shell that has not become another program by then is stuck.
STUCK_FORK = 3.0
# How long the desktop must hold no notification before the tests start:
# one start-up notice comes a moment after the other.
NOTICES_QUIET = 1.0


def center(box):
    x, y, width, height = box
    return round(x + width / 2), round(y + height / 2)


def kill_stuck_forks(shell, seen):
    """Kills each child of `shell` that is still the shell's own program
    STUCK_FORK seconds after `seen` (child pid: first seen) first had it;
    returns how many it killed."""
    killed = 0
    try:
        program = os.readlink(f"/proc/{shell.pid}/exe")
    except OSError:
        return killed
    now = time.monotonic()
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            # The parent's pid follows the name, which may hold spaces.
            parent = int(stat.read_text().rsplit(")", 1)[1].split()[1])
            if parent != shell.pid or os.readlink(stat.parent / "exe") != program:
                continue
        except (OSError, IndexError, ValueError):
            continue
        child = int(stat.parent.name)
        if now - seen.setdefault(child, now) >= STUCK_FORK:
            try:
                os.kill(child, signal.SIGKILL)
                killed += 1
            except ProcessLookupError:
                pass
    return killed


class GnomeShell(Driver):
    name = "gnome-shell"
    # The shell draws with Mesa's software renderer, which gnome-shell's
    # dependencies only recommend. On Debian 13 the desktop portal's tests
    # (tests/portal/) also put the portal's GNOME backend in front of it.
    packages = {"bookworm": ("gnome-shell", "gjs", "libgl1-mesa-dri"),
                "trixie": ("gnome-shell", "gjs", "libgl1-mesa-dri", "xdg-desktop-portal-gnome")}
    notes = (
        "default action: a click on the banner",
        "buttons appear when the pointer is over the banner",
    )
    # GNOME Shell 46 and later send an activation token only for a
    # notification of an installed application.
    token_desktop_entry = "org.gnome.Settings"

    def __init__(self):
        self._connection = None
        self.stuck_forks_killed = 0

    # --- Start and stop ------------------------------------------------------

    def start(self, desktop):
        self.desktop = desktop
        for program in ("gnome-shell", "gjs"):
            if shutil.which(program) is None:
                raise ServerUnavailable(f"{program} is not installed")
        if not HELPER.is_file():
            raise ServerUnavailable(f"{HELPER} is not installed")
        env = {
            **desktop.env,
            "DBUS_SYSTEM_BUS_ADDRESS": desktop.system_bus_address(),
            # No dconf service on the private bus.
            "GSETTINGS_BACKEND": "memory",
        }
        shell = self.spawn(
            ["gnome-shell", "--wayland", "--headless", "--no-x11",
             "--virtual-monitor", f"{WIDTH}x{HEIGHT}", "--unsafe-mode"], env=env)
        desktop.wait_for_owner(SHELL, process=shell)
        self._connection = dbus.bus.BusConnection(desktop.bus_address)
        self._connection.set_exit_on_disconnect(False)
        forks_seen = {}

        def started():
            self.stuck_forks_killed += kill_stuck_forks(shell, forks_seen)
            return self._eval("!Main.layoutManager._startingUp", check=False)

        try:
            wait_until(started, "GNOME Shell to finish starting", START_WAIT, STEP, check=running(shell))
        except ServerUnavailable as reason:
            raise ServerUnavailable(f"{reason} while starting: {desktop.log_tail()}") from None
        except AssertionError as timeout:
            raise AssertionError(f"{timeout}; the shell's log: {desktop.log_tail(12)}; "
                                 f"its state: {process_state(shell)}") from None
        self._eval(self._load_script())

        # The helper is a module since GNOME 45.
        helper = self.spawn(["gjs", *(["-m"] if self._modules else []), HELPER], env=env)
        desktop.wait_for_owner(NOTIFICATIONS, process=helper)

        self._leave_overview()
        self._dismiss_startup_notices()

    @property
    def _modules(self):
        """Whether the shell's JavaScript is ES modules (GNOME 45 and
        later), reached with import() instead of `imports`."""
        major = self.version().split(".")[0]
        return major.isdigit() and int(major) >= 45

    def _load_script(self):
        """The code that makes gnome.js the shell's `testDriver`. In modules
        Eval awaits the promise that the code's value is."""
        script = SCRIPT.read_text()
        if not self._modules:
            return ("globalThis.testDriver = (%s)({Clutter: imports.gi.Clutter, GLib: imports.gi.GLib, "
                    "MessageTray: imports.ui.messageTray}); true" % script)
        return ("Promise.all([import('gi://Clutter'), import('gi://GLib'), "
                "import('resource:///org/gnome/shell/ui/messageTray.js')])"
                ".then(([clutter, glib, tray]) => { globalThis.testDriver = (%s)("
                "{Clutter: clutter.default, GLib: glib.default, MessageTray: tray}); return true; })" % script)

    def stop(self):
        # The helper first (the last started): the name's owner leaving is
        # what a client sees of a server that goes away.
        super().stop()
        if self._connection is not None:
            self._connection.close()
            self._connection = None

    def version(self):
        return package_version("gnome-shell")

    @property
    def update_drops_buttons(self):
        # GNOME Shell 43 rebuilds an updated banner's buttons before the
        # notification has its actions again: measured with no button left.
        return self.version().startswith("43.")

    @property
    def sends_activation_token(self):
        # Measured: 48 sends one for an installed application, 43 none.
        return not self.version().startswith("43.")

    # --- The banner ----------------------------------------------------------

    def wait_shown(self, notification_id):
        self._unfold_banner(notification_id)

    def press_default(self, notification_id):
        self._click(center(self._unfold_banner(notification_id)["body"]))

    def press_button(self, notification_id, index):
        buttons = self._unfold_banner(notification_id)["buttons"]
        if index >= len(buttons):
            raise LookupError(f"GNOME Shell shows {len(buttons)} buttons: none for action {index}")
        self._click(center(buttons[index]))

    def close_by_server(self, notification_id):
        self._click(center(self._unfold_banner(notification_id)["close"]))

    def is_shown(self, notification_id):
        return bool(self._eval(f"testDriver.holds({int(notification_id)})"))

    def buttons_shown(self, notification_id):
        return len(self._unfold_banner(notification_id)["buttons"])

    def identity_shown(self, notification_id):
        return self._eval(f"testDriver.identity({int(notification_id)})")

    def screenshot(self, path):
        path = Path(path).resolve()
        path.parent.mkdir(parents=True, exist_ok=True)
        path.unlink(missing_ok=True)
        success, used = self._connection.call_blocking(
            SHELL, "/org/gnome/Shell/Screenshot", "org.gnome.Shell.Screenshot", "Screenshot",
            "bbs", (False, False, str(path)), timeout=WAIT)
        assert success, "GNOME Shell took no screenshot"
        if Path(used) != path:
            shutil.move(used, path)

    # --- Acting as the user --------------------------------------------------

    def _unfold_banner(self, notification_id):
        return self._unfold(lambda banner: banner["id"] == notification_id, f"notification {notification_id}")

    def _unfold(self, is_wanted, what):
        """Brings the pointer onto the banner that `is_wanted`, as a user
        reaching for it does, and returns the banner once it has unfolded
        (buttons and close button shown) and stopped moving.

        The shell merges motions that arrive together, and ignores a
        pointer that was there when the banner popped up, so a try that
        leaves the banner folded is made again from the resting place."""
        def wanted():
            # GNOME 48 marks a banner shown a moment before its parts have a
            # size: pointing at it before the body has one points nowhere.
            banner = self._banner()
            return banner if banner and banner["body"] and is_wanted(banner) else None

        def unfolded(banner):
            return is_wanted(banner) and banner["hover"] and banner["expanded"] and banner["close"]

        deadline = time.monotonic() + WAIT
        while True:
            banner = wait_until(wanted, f"the banner of {what}", max(deadline - time.monotonic(), 0), STEP)
            if not unfolded(banner):
                self._move(REST)
                if banner["hover"]:
                    wait_until(lambda: not (self._banner() or {"hover": False})["hover"],
                               "the pointer to leave the banner", WAIT, STEP)
                self._move(center(banner["icon"] or banner["body"]))
            try:
                return self._settled(unfolded, f"the banner of {what} to unfold under the pointer",
                                     min(UNFOLD_WAIT, max(deadline - time.monotonic(), 0)))
            except AssertionError:
                if time.monotonic() > deadline:
                    raise

    def _settled(self, ready, what, timeout):
        """The banner once `ready(banner)` holds and two readings in a row
        agree: parts that still slide would take the click elsewhere."""
        previous = None

        def agreed():
            nonlocal previous
            banner = self._banner()
            if not (banner and banner["settled"] and ready(banner)):
                previous = None
                return None
            if banner == previous:
                return banner
            previous = banner
            return None

        banner = poll(agreed, timeout, STEP)
        if banner is None:
            raise AssertionError(f"timed out after {timeout:.1f} s waiting for {what}; banner {self._banner()}")
        return banner

    def _leave_overview(self):
        overview = wait_until(lambda: (lambda o: None if o["moving"] else o)(self._eval("testDriver.overview()")),
                              "the overview to settle", START_WAIT, STEP)
        if overview["open"]:
            self._click(center(overview["activities"]))
            wait_until(lambda: (lambda o: not o["open"] and not o["moving"])(self._eval("testDriver.overview()")),
                       "the overview to close", WAIT, STEP)

    def _dismiss_startup_notices(self):
        deadline = time.monotonic() + START_WAIT
        quiet_since = time.monotonic()
        while time.monotonic() - quiet_since < NOTICES_QUIET:
            assert time.monotonic() < deadline, "GNOME Shell's start-up notices stayed"
            if not self._eval("testDriver.count()"):
                time.sleep(0.05)
                continue
            title = wait_until(self._banner, "a banner of GNOME Shell's start-up notices", WAIT, STEP)["title"]
            banner = self._unfold(lambda b: b["title"] == title, repr(title))
            self._click(center(banner["close"]))
            wait_until(lambda: (self._banner() or {}).get("title") != title, f"{title!r} to go", WAIT, STEP)
            quiet_since = time.monotonic()

    def _move(self, point):
        self._eval("testDriver.move(%d, %d)" % point)

    def _click(self, point):
        self._eval("testDriver.click(%d, %d)" % point)

    def _banner(self):
        return self._eval("testDriver.banner()")

    def _eval(self, code, check=True):
        """The JSON value of `code` evaluated in the shell. With check=False
        a shell that cannot answer yet gives None."""
        try:
            success, result = self._connection.call_blocking(
                SHELL, "/org/gnome/Shell", SHELL, "Eval", "s", (code,), timeout=WAIT)
        except dbus.exceptions.DBusException:
            if check:
                raise
            return None
        if not success:
            if check:
                raise AssertionError(f"GNOME Shell could not evaluate {code!r}: {result}")
            return None
        return json.loads(result) if result else None
