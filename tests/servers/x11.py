"""A virtual X display, and acting on it as a user does.

`Display` starts Xvfb on a display number it picks itself (-displayfd, so
parallel runs never collide), finds notification popups, reads their pixels,
clicks with xdotool and takes screenshots with ImageMagick's `import`.
"""

import os
import re
import select
import time
from dataclasses import dataclass

from driver import Driver, ServerUnavailable
from harness import START_WAIT, WAIT, package_version, wait_until

PACKAGES = ("xvfb", "xdotool", "x11-utils", "imagemagick")

WIDTH, HEIGHT = 1280, 800
# The servers place their popups in the corners or at the top right.
BARE_SCREEN = (0, HEIGHT // 2)


@dataclass(frozen=True)
class Window:
    id: int
    name: str
    x: int
    y: int
    width: int
    height: int


@dataclass(frozen=True)
class Image:
    """Raw RGB pixels of a window, row by row."""
    width: int
    height: int
    data: bytes

    def pixel(self, x, y):
        offset = (y * self.width + x) * 3
        return tuple(self.data[offset:offset + 3])

    def background(self):
        """The most common colour: what the popup is painted with."""
        counts = {}
        for offset in range(0, len(self.data), 3 * 7):
            colour = self.data[offset:offset + 3]
            counts[colour] = counts.get(colour, 0) + 1
        return tuple(max(counts, key=counts.get))


def crop(image, left, top, right, bottom):
    """The pixels of a rectangle of `image`."""
    rows = [image.data[(y * image.width + left) * 3:(y * image.width + right) * 3] for y in range(top, bottom)]
    return Image(right - left, bottom - top, b"".join(rows))


def drawn_box(image, background, contrast, bottom_limit=None, step=4):
    """(left, top, right, bottom) of the topmost thing drawn on a bare
    screen of colour `background` above row `bottom_limit`, or None: a
    popup that a compositor draws and no window of its own holds (the
    popups are at the top; the pointer rests far below)."""
    def drawn(x, y):
        return distance(image.pixel(x, y), background) >= contrast

    limit = image.height if bottom_limit is None else bottom_limit
    rows = [y for y in range(0, limit, step // 2) if any(drawn(x, y) for x in range(0, image.width, step))]
    if not rows:
        return None
    top = bottom = rows[0]
    for y in rows:
        if y > bottom + step // 2:
            break
        bottom = y
    bottom += 1
    columns = [x for x in range(0, image.width, step // 2) if any(drawn(x, y) for y in range(top, bottom, step))]
    return columns[0], top, columns[-1] + 1, bottom


def distance(a, b):
    return max(abs(x - y) for x, y in zip(a, b))


def read_line(fd, timeout):
    """Reads up to the first newline; Xvfb writes the number and the newline
    separately, and dies of SIGPIPE if the reader closes in between."""
    data = b""
    deadline = time.monotonic() + timeout
    while b"\n" not in data:
        ready, _, _ = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
        chunk = os.read(fd, 64) if ready else b""
        if not chunk:
            break
        data += chunk
    return data.decode().strip()


class Display:
    """An Xvfb screen of this desktop; `env` is the desktop's environment
    with DISPLAY set."""

    def __init__(self, desktop):
        self.desktop = desktop
        reader, writer = os.pipe()
        try:
            self.proc = desktop.spawn(
                ["Xvfb", "-displayfd", str(writer), "-screen", "0", f"{WIDTH}x{HEIGHT}x24",
                 "-nolisten", "tcp", "-noreset"],
                pass_fds=(writer,))
        finally:
            os.close(writer)
        try:
            number = read_line(reader, START_WAIT)
        finally:
            os.close(reader)
        if not number:
            raise ServerUnavailable(f"Xvfb did not start: {desktop.log_tail()}")
        self.name = f":{number}"
        self.env = {**desktop.env, "DISPLAY": self.name}
        self.pointer = None

    def run(self, *argv):
        return self.desktop.run(argv, env=self.env)

    # Windows.
    def windows(self):
        """The mapped top-level windows, topmost last."""
        found = []
        listing = self.run("xwininfo", "-root", "-children")
        for match in re.finditer(r"^\s+(0x[0-9a-f]+) (.*?):?\s+\(.*\)\s+(\d+)x(\d+)\+(-?\d+)\+(-?\d+)",
                                 listing, re.M):
            window_id = int(match.group(1), 16)
            name = match.group(2).strip('"') if match.group(2).startswith('"') else ""
            width, height = int(match.group(3)), int(match.group(4))
            if width <= 1 or height <= 1:
                continue
            try:
                if "IsViewable" not in self.run("xwininfo", "-id", str(window_id)):
                    continue
                x, y = self.position(window_id)
            except AssertionError:
                # Destroyed since the listing (servers do so at any time).
                continue
            found.append(Window(window_id, name, x, y, width, height))
        return found

    def position(self, window_id):
        info = self.run("xwininfo", "-id", str(window_id))
        return (int(re.search(r"Absolute upper-left X:\s+(-?\d+)", info).group(1)),
                int(re.search(r"Absolute upper-left Y:\s+(-?\d+)", info).group(1)))

    def window_type(self, window_id):
        return self.desktop.run(["xprop", "-id", str(window_id), "_NET_WM_WINDOW_TYPE"], env=self.env, check=False)

    def popups(self):
        """The windows on screen of the type _NET_WM_WINDOW_TYPE_NOTIFICATION
        (servers that set no type are found by their windows' name)."""
        return [w for w in self.windows() if "_NET_WM_WINDOW_TYPE_NOTIFICATION" in self.window_type(w.id)]

    def wait_for_window(self, find, what, timeout=WAIT):
        """Waits until `find()` returns a window whose pixels have settled
        (popups fade or slide in)."""
        def settled():
            window = find()
            if window is None:
                return None
            first = self.capture(window)
            time.sleep(0.1)
            again = find()
            return again if again == window and self.capture(again) == first else None

        return wait_until(settled, what, timeout, step=0.1)

    # Pixels and the pointer.
    def capture(self, window):
        """The window's pixels as shown on the screen."""
        data = self.desktop.run(
            ["import", "-window", "root", "-crop", f"{window.width}x{window.height}+{window.x}+{window.y}",
             "-depth", "8", "rgb:-"], env=self.env, binary=True)
        return Image(window.width, window.height, data)

    def move(self, x, y):
        # `mousemove --sync` waits for a motion, which never comes when the
        # pointer is there already.
        if (x, y) != self.pointer:
            self.run("xdotool", "mousemove", "--sync", str(x), str(y))
            self.pointer = (x, y)

    def click(self, x, y):
        self.move(x, y)
        self.run("xdotool", "click", "1")
        # Park the pointer away from every popup, so that no hover state is
        # left.
        self.move(*BARE_SCREEN)

    def click_away(self):
        """A click on the bare screen, as a user closes a menu."""
        self.click(*BARE_SCREEN)

    def screenshot(self, path):
        path.parent.mkdir(parents=True, exist_ok=True)
        # Compressing a full screen with a photo as wallpaper takes seconds
        # of a busy machine.
        self.desktop.run(["import", "-window", "root", str(path)], env=self.env, timeout=START_WAIT)


def clusters(flags, gap):
    """Runs of True in `flags`, merged when fewer than `gap` False lie
    between them; (start, end) pairs, end exclusive."""
    runs = []
    for index, on in enumerate(flags):
        if not on:
            continue
        if runs and index - runs[-1][1] < gap:
            runs[-1][1] = index + 1
        else:
            runs.append([index, index + 1])
    return [tuple(run) for run in runs]


# Popups have rounded corners and borders; their contents lie inside this.
MARGIN = 8
# Text against the popup's background; frames and shadows stay below it.
CONTRAST = 96


def inked(image, x, y, background):
    return distance(image.pixel(x, y), background) >= CONTRAST


def text_bands(image, gap=4):
    """The lines of text (or icons) of a popup, top to bottom, as (top,
    bottom) row ranges."""
    background = image.background()
    rows = [any(inked(image, x, y, background) for x in range(MARGIN, image.width - MARGIN))
            for y in range(MARGIN, image.height - MARGIN)]
    return [(top + MARGIN, bottom + MARGIN) for top, bottom in clusters(rows, gap)]


def text_runs(image, band, gap=10):
    """The separate pieces of text in a band, left to right, as (left,
    right) column ranges: the words of one label lie closer together than
    `gap`, two labels farther apart."""
    background = image.background()
    top, bottom = band
    columns = [any(inked(image, x, y, background) for y in range(top, bottom))
               for x in range(MARGIN, image.width - MARGIN)]
    return [(left + MARGIN, right + MARGIN) for left, right in clusters(columns, gap)]


@dataclass(frozen=True)
class Popup:
    """A notification popup on screen and where its parts are: the bands
    of text, top to bottom, each as the screen points of its runs' middles."""
    window: Window
    bands: tuple

    @classmethod
    def read(cls, display, window):
        image = display.capture(window)
        bands = []
        for band in text_bands(image):
            middle = window.y + (band[0] + band[1]) // 2
            bands.append(tuple((window.x + (left + right) // 2, middle) for left, right in text_runs(image, band)))
        return cls(window, tuple(bands))

    def buttons(self):
        """The lowest line: the action buttons of the servers that have them."""
        return self.bands[-1]

    def body(self):
        """A point on the body text: the last piece of the line just above
        the buttons (an icon comes first)."""
        return self.bands[-2][-1]

    def close_button(self):
        """The rightmost piece of the top line, where the servers put "x"."""
        return self.bands[0][-1]


class XServerDriver(Driver):
    """Base of the drivers of servers that draw on their own Xvfb: starts
    the display before the server, runs the server's processes on it, and
    takes screenshots."""

    # The Debian package whose version is reported.
    package = ""

    def start(self, desktop):
        self.display = Display(desktop)
        super().start(desktop)

    @property
    def env(self):
        return self.display.env

    def version(self):
        return package_version(self.package)

    def screenshot(self, path):
        self.display.screenshot(path)


class PopupDriver(XServerDriver):
    """A server that draws each notification as a popup window of its own,
    with its action buttons as the popup's lowest line. Popups carry no id:
    the suite shows one notification at a time, and the one popup on
    screen is that notification."""

    # The popups' window name.
    popup_name = ""
    # Whether the default action has a button of its own, before the others.
    view_button = False
    # The id of the notification last shown, and its popup.
    shown = None
    # True where several popups may be up at once (the demo's parents show
    # more than one): the popup read is then the oldest, by its window id,
    # which the server's X connection hands out in rising order. The suite
    # shows one notification at a time and holds the server to that.
    several_popups = False

    def popup_windows(self):
        """The notification popups on screen, oldest first."""
        return sorted((w for w in self.display.windows() if w.name == self.popup_name and w.width >= 150),
                      key=lambda window: window.id)

    def popup_window(self):
        found = self.popup_windows()
        assert len(found) <= 1 or self.several_popups, f"one popup at a time, found {found}"
        return found[0] if found else None

    def popup(self, notification_id=None):
        """The notification's popup: read once per id, as it stays where it
        is; read afresh when no id is given."""
        if notification_id is None or self.shown is None or self.shown[0] != notification_id:
            def drawn(labels):
                window = self.display.wait_for_window(self.popup_window, f"a {self.name} popup")
                popup = Popup.read(self.display, window)
                return popup if self.complete(popup, labels) else None

            # A popup can be mapped, and its pixels still, before it is
            # painted (Plasma 6): wait for its text and a button per label.
            # A server that draws fewer buttons is read as it is, so that
            # the suite can tell how many it shows.
            labels = None if notification_id is None else self.labels(notification_id)
            try:
                popup = wait_until(lambda: drawn(labels), f"a {self.name} popup with its text and buttons",
                                   step=0.1)
            except AssertionError:
                popup = wait_until(lambda: drawn(None), f"a {self.name} popup with text", step=0.1)
            self.shown = (notification_id, popup)
        return self.shown[1]

    def labels(self, notification_id):
        """How many labels the request of the notification had."""
        actions = self.desktop.notify_call(notification_id)[5]
        return len(actions) // 2 - 1

    def complete(self, popup, labels):
        """Whether the popup shows its text and, below it, a button for
        each of `labels` (None: any number)."""
        if len(popup.bands) < 2:
            return False
        return labels is None or len(popup.buttons()) == labels + self.view_button

    def redrawn(self, notification_id):
        self.shown = None

    def wait_shown(self, notification_id):
        self.popup(notification_id)

    def is_shown(self, notification_id):
        return self.popup_window() is not None

    def buttons(self, notification_id=None):
        buttons = self.popup(notification_id).buttons()
        return buttons[1:] if self.view_button else buttons

    def press_button(self, notification_id, index):
        self.display.click(*self.buttons(notification_id)[index])

    def buttons_shown(self, notification_id):
        return len(self.buttons(notification_id))

    def press_default(self, notification_id):
        """A click on the body, the default action of most popups."""
        self.display.click(*self.popup(notification_id).body())

    def close_by_server(self, notification_id):
        """A click on the popup's close button ("x" at the top right)."""
        self.display.click(*self.popup(notification_id).close_button())
