"""What the real-server suite asks of each notification server.

A driver starts one real notification server from Debian's packages on a
private bus and its own display, and acts on its notifications the way a
user does: a pointer click, or the server's own control command where it has
one. It never emits D-Bus signals itself. Everything that differs between
servers lives in the driver; the tests (suite.py) are shared by all of them.

One file per server (dunst.py, gnome.py, ...) holds its driver class, and one
test module per server (test_dunst.py, ...) runs the shared suite against it.
"""

from __future__ import annotations

import abc
from pathlib import Path


class ServerUnavailable(Exception):
    """The server cannot start on this machine; the reason is reported and
    the server's tests are skipped, never passed."""


class Driver(abc.ABC):
    # The server's name in the compatibility matrix, e.g. "dunst".
    name: str = ""
    # Debian packages the server and its driver need: a tuple, or a dict
    # from a release's code name ("bookworm", "trixie") to a tuple where the
    # releases differ (packages.py picks the running release's).
    packages: tuple[str, ...] | dict[str, tuple[str, ...]] = ()
    # False: installed with --no-install-recommends.
    install_recommends: bool = False
    # False for a server without the "actions" capability: only the
    # unavailable case is run against it.
    offers_actions: bool = True
    # Whether the server itself sends NotificationClosed after an action, so
    # the suite knows what to expect on the bus; informational only.
    # Plain words for the matrix: "default action shown as a View button",
    # "actions only in a menu", ...
    notes: tuple[str, ...] = ()
    # False for a server known to keep showing a notification after
    # CloseNotification (a fault of the server, put in the notes): the
    # suite then checks that the fault is still there, and closes the
    # notification by hand.
    withdraws_on_close: bool = True
    # Actions of a two-label request that the server draws no button for (a
    # fault of the server, put in the notes): the suite checks that the
    # fault is still there and that the bridge waits on, instead of pressing.
    undrawn_actions: frozenset[int] = frozenset()
    # True for a server that draws a notification with a progress value as
    # a bare gauge, without its text or buttons: the suite's updates then
    # wait for the gauge alone, and the last one removes the progress so
    # that a button can be pressed.
    progress_as_gauge: bool = False

    @property
    def update_drops_buttons(self) -> bool:
        """True for a server known to show an updated notification without
        any button (a fault of the server, put in the notes): the suite
        checks that the fault is still there and withdraws the notification
        instead of pressing."""
        return False

    # The desktop entry that the activation-token check names: a server
    # that sends a token only for an installed application needs one.
    token_desktop_entry: str | None = None

    @property
    def sends_activation_token(self) -> bool:
        """True for a server measured to send an activation token with a
        click: the suite then requires one, so that a bridge that loses it
        fails there."""
        return False

    # The user that the server runs as; None: the test's own.
    user: str | None = None

    def start(self, desktop: "Desktop") -> None:
        """Starts the display, the server and whatever it needs, on
        desktop.bus_address; returns once the server owns
        org.freedesktop.Notifications and can draw. Raises ServerUnavailable
        when it cannot run here."""
        self.desktop = desktop
        self.start_server()

    def start_server(self) -> None:
        """Starts the server; by default the one process of server_argv(),
        ready once it owns org.freedesktop.Notifications."""
        self.desktop.wait_for_owner(process=self.spawn(self.server_argv()))

    def server_argv(self) -> list:
        """The command line of a server that is one process."""
        raise NotImplementedError(f"{type(self).__name__} starts its server itself")

    @property
    def env(self) -> dict:
        """The environment that the driver's processes run in: the
        desktop's, with the display of a driver that starts one."""
        return self.desktop.env

    def spawn(self, argv, env=None, user=None, **popen):
        """Starts a process of the server's on the desktop, which keeps it
        and stops it at stop() or at its close."""
        return self.desktop.spawn(argv, env=self.env if env is None else env,
                                  user=self.user if user is None else user, **popen)

    def stop(self) -> None:
        """Stops everything start() started, by process id, the last first."""
        desktop = getattr(self, "desktop", None)
        if desktop is not None:
            desktop.stop_processes()

    @abc.abstractmethod
    def version(self) -> str:
        """The server's version, e.g. "1.9.0" (from dpkg)."""

    def pace(self) -> None:
        """Called before each notification is requested; returns once the
        server will accept another like the last. Most servers accept any
        number at any rate; a server that refuses similar notifications in
        quick succession waits here."""

    @abc.abstractmethod
    def wait_shown(self, notification_id: int) -> None:
        """Returns once the notification is on screen and can be pressed."""

    def redrawn(self, notification_id: int) -> None:
        """Called when the notification was updated: whatever the driver
        read of it on screen is out of date."""

    @abc.abstractmethod
    def press_default(self, notification_id: int) -> None:
        """Activates the notification itself (the "default" action)."""

    @abc.abstractmethod
    def press_button(self, notification_id: int, index: int) -> None:
        """Presses the button of the request's action `index` (0-based)."""

    def press_reply(self, notification_id: int, labels: int) -> None:
        """Presses the plain reply button ("inline-reply") of a server without
        a reply field: by default the button after the request's `labels`
        actions, pressed as the action at that index (a driver's
        press_button already skips the actions its server draws no button
        for)."""
        self.press_button(notification_id, labels)

    def send_reply(self, notification_id: int, labels: int, text: str) -> str | None:
        """Opens the server's reply field, types `text` and sends it, as a
        user does; returns None when sent, or why the driver cannot."""
        return "its driver does not type into the reply field"

    @abc.abstractmethod
    def close_by_server(self, notification_id: int) -> None:
        """Dismisses the notification as a user does (its close button, a
        click that dismisses, or the server's own command)."""

    @abc.abstractmethod
    def is_shown(self, notification_id: int) -> bool:
        """Whether the server still shows the notification."""

    @abc.abstractmethod
    def buttons_shown(self, notification_id: int) -> int:
        """How many of the request's action buttons the user can see or
        choose (not counting a "View" button for the default action)."""

    def identity_shown(self, notification_id: int) -> dict | None:
        """What the server tells of the application's identity that it
        shows with the notification (name, icon, urgency, ...), where it can
        be read; None where only a screenshot shows it."""
        return None

    def recorded_notification(self, notification_id: int) -> dict | None:
        """What the server itself reports of a notification it shows, asked
        through its own control command or D-Bus interface: those of
        "urgency" (as "low", "normal" or "critical"), "category" and "image"
        (the path or URI it keeps for the picture) that it reports, under
        these names; None for a server that cannot be asked (a screenshot
        shows it). A server that reports only what it no longer shows may
        dismiss the notification first, as a user does."""
        return None

    @abc.abstractmethod
    def screenshot(self, path: Path) -> None:
        """Saves a PNG of the screen with the notification on it."""
