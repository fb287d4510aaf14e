"""Shows an actionable notification for real and prints what the bridge says.

On a desktop whose notification server offers actions, the notification
appears there and the person's click is reported. Otherwise (a headless
machine, or --virtual) a real notification server from Debian runs on a
virtual display and a private bus, set up by the driver that the real-server
tests use; the demo saves a screenshot, presses the first button as a user
would, and stops everything it started.

Given a command, the demo runs that instead: an application author's own
parent, on the virtual desktop's bus and display, with the built bridge as
NOTIFICATION_BRIDGE. While it runs, the demo saves a screenshot of each
notification the server shows (build/demo/<n>-<server>.png) and says how to
press its buttons; when it ends, everything is stopped and its exit status
is the demo's.

scripts/demo installs what this needs (--packages prints it) and runs it.

    /usr/bin/python3 scripts/demo.py [--virtual] [--server NAME] [--docs-image]
    /usr/bin/python3 scripts/demo.py [--virtual] [--server NAME] -- COMMAND [ARGS...]
    /usr/bin/python3 scripts/demo.py --packages [--server NAME]
"""

import argparse
import ast
import importlib
import json
import os
import select
import shlex
import subprocess
import sys
import threading
import types
from contextlib import contextmanager
from pathlib import Path

REPO_ROOT = Path(__file__).resolve().parents[1]
BRIDGE = Path(os.environ.get("BRIDGE_BINARY") or REPO_ROOT / "build" / "notification-actions-linux")
OUTPUT = REPO_ROOT / "build" / "demo"
SCREENSHOT = OUTPUT / "notification.png"
DOCS_IMAGE = REPO_ROOT / "docs" / "notification.png"

# The exit status when the server cannot run on this machine (CTest's
# SKIP_RETURN_CODE for the demo's test).
CANNOT_RUN = 77
# The exit status when the caller's session cannot show the notification:
# scripts/demo then installs the virtual desktop and runs the demo there.
SESSION_CANNOT_SHOW = 3

# A server that draws its buttons, so that the first screenshot shows them.
DEFAULT_SERVER = "xfce4-notifyd"
# What every virtual desktop needs besides its server: the private bus, and
# the bus library and main loop of the harness that drives it.
DESKTOP_PACKAGES = ("dbus-daemon", "python3-dbus", "python3-gi")

REQUEST = {"title": "Build finished", "body": "All 12 targets are up to date.", "actions": ["Open log", "Dismiss"]}

# The servers' drivers and the harness they run on, shared with the tests;
# their logs go under build/demo/ instead of build/servers/.
os.environ.setdefault("SERVERS_OUTPUT", str(OUTPUT))
os.environ["BRIDGE_BINARY"] = str(BRIDGE)
SERVERS = REPO_ROOT / "tests" / "servers"
sys.path.insert(0, str(SERVERS))


def request_line():
    return json.dumps(REQUEST) + "\n"


def say(text):
    print(text, flush=True)


def bridge_says(line):
    say(f"bridge: {line}")


def on_callers_desktop():
    """Runs the bridge on the caller's own session bus. Returns False, having
    shown nothing, when the bridge finds no bus there or no server with
    actions."""
    if not BRIDGE.exists():
        sys.exit(f"{BRIDGE} is not built: run scripts/demo, which builds it")
    bridge = subprocess.Popen([str(BRIDGE)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    bridge.stdin.write(request_line())
    bridge.stdin.flush()
    first = bridge.stdout.readline().strip()
    if not first.startswith('{"event":"shown"'):
        bridge.stdin.close()
        bridge.wait()
        say(f"Your session cannot show it: {first or 'the bridge said nothing'}")
        return False
    say("A notification is on your desktop: press a button, click it or close it.")
    bridge_says(first)
    for line in bridge.stdout:
        bridge_says(line.strip())
    bridge.stdin.close()
    say(f"The bridge exited with status {bridge.wait()}.")
    return True


def named_driver(test_module):
    """(module, class) of the driver that a test module names as DRIVER,
    read from its source: the test modules need pytest, which the demo does
    without."""
    tree = ast.parse(test_module.read_text())
    driver = next(node.value.id for node in tree.body if isinstance(node, ast.Assign)
                  and [getattr(target, "id", None) for target in node.targets] == ["DRIVER"])
    module = next(node.module for node in tree.body if isinstance(node, ast.ImportFrom)
                  and any(alias.name == driver for alias in node.names))
    return module, driver


class Placeholder(types.ModuleType):
    """Stands in for the bus library where it is not installed yet: the
    drivers use it only once a desktop runs, and importing them to learn
    their names and packages must work before their packages are there."""

    def __getattr__(self, name):
        return Placeholder(f"{self.__name__}.{name}")


def bus_library_installed():
    return not isinstance(sys.modules.get("dbus"), Placeholder)


def drivers():
    """The driver of every server that the real-server tests drive, by its
    short name (the test module's, "kde")."""
    try:
        import dbus  # noqa: F401
    except ImportError:
        for name in ("dbus", "dbus.bus", "dbus.exceptions", "dbus.lowlevel"):
            sys.modules[name] = Placeholder(name)
    import harness  # noqa: F401  first: it makes the integration tests' modules importable

    found = {}
    for path in sorted(SERVERS.glob("test_*.py")):
        module, driver = named_driver(path)
        found[path.stem[len("test_"):].replace("_", "-")] = getattr(importlib.import_module(module), driver)
    return found


def server_modules():
    """The servers that the real-server tests drive: for each, its short name
    ("kde") and its name in the server tables ("plasmashell")."""
    return {short: driver.name for short, driver in drivers().items()}


def server_names():
    """Every name --server takes, each mapped to the short one."""
    names = {}
    for short, name in server_modules().items():
        names[short] = names[name] = short
    return names


def driver_class(server):
    """The driver that the server's test module names."""
    return drivers()[server]


def virtual_desktop_packages(server, docs_image=False):
    """The Debian packages that the virtual desktop with this server needs,
    for the running release."""
    from packages import driver_packages, running_release

    needed = [*DESKTOP_PACKAGES, *driver_packages(driver_class(server), running_release())]
    # The README's picture is cut out with ImageMagick.
    return needed + ["imagemagick"] * (docs_image and "imagemagick" not in needed)


def crop_to_notification(screenshot, target, margin=12):
    """Cuts the screen down to what differs from its background (the
    notification), keeping a margin of the desktop around it."""
    box = subprocess.run(["convert", str(screenshot), "-format", "%@", "info:"],
                         check=True, capture_output=True, text=True).stdout
    size, x, y = box.split("+")
    width, height = (int(n) for n in size.split("x"))
    left, top = max(int(x) - margin, 0), max(int(y) - margin, 0)
    target.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run(["convert", str(screenshot), "-crop",
                    f"{width + 2 * margin}x{height + 2 * margin}+{left}+{top}", "+repage", "-strip", str(target)],
                   check=True)


@contextmanager
def server_on_virtual_desktop(server, tell):
    """Starts the server on a virtual display and a private bus of its own;
    yields its driver and desktop, or None when it cannot run here (having
    told why), and stops everything it started at the end."""
    driver_type = driver_class(server)
    if not bus_library_installed():
        sys.exit("python3-dbus is not installed: run scripts/demo, which installs what the demo needs")
    from harness import Desktop
    from driver import ServerUnavailable

    driver = driver_type()
    desktop = Desktop(f"demo-{driver.name}")
    try:
        tell(f"Starting {driver.name} {driver.version()} on a virtual display and a private session bus.")
        try:
            driver.start(desktop)
        except ServerUnavailable as reason:
            tell(f"{driver.name} could not start here: {reason}")
            yield None
            return
        yield driver, desktop
    finally:
        driver.stop()
        desktop.close()
        tell(f"Stopped {driver.name}, its display and its bus.")


def on_virtual_desktop(server, docs_image):
    """Returns the demo's exit status."""
    with server_on_virtual_desktop(server, say) as started:
        if started is None:
            return CANNOT_RUN
        driver, desktop = started
        say(f'Asking the bridge to show "{REQUEST["title"]}" with the buttons '
            f'"{REQUEST["actions"][0]}" and "{REQUEST["actions"][1]}".')
        bridge = desktop.run_bridge()
        bridge.write(request_line())
        lines = bridge.wait_for_lines(1)
        if not lines or not lines[0].startswith('{"event":"shown"'):
            say(f"The notification was not shown: {(bridge.stdout or bridge.stderr or 'no answer').strip()}")
            return 1
        bridge_says(lines[0].strip())
        notification_id = json.loads(lines[0])["notification_id"]
        driver.wait_shown(notification_id)
        driver.screenshot(SCREENSHOT)
        say(f"Saved a screenshot of the screen: {SCREENSHOT.relative_to(REPO_ROOT)}")
        if docs_image:
            crop_to_notification(SCREENSHOT, DOCS_IMAGE)
            say(f"Saved the notification alone for the README: {DOCS_IMAGE.relative_to(REPO_ROOT)}")
        say(f'Pressing "{REQUEST["actions"][0]}" the way a user of {driver.name} does.')
        driver.press_button(notification_id, 0)
        status = bridge.finish()
        events = bridge.stdout.splitlines()[1:]
        for line in events:
            bridge_says(line)
        ok = status == 0 and events == ['{"event":"action","index":0}', '{"event":"closed"}']
    if ok:
        say(f"Done: {driver.name} showed the notification, the first button was pressed, and the bridge "
            f"reported it as action 0, then the notification's end, and exited with status 0.")
    else:
        say(f"Unexpected: the bridge exited with status {status} after reporting {events}.")
    return 0 if ok else 1


def note(text):
    """The demo's own lines, on standard error: standard output is the
    parent's."""
    print(f"demo: {text}", file=sys.stderr, flush=True)


def screenshot_path(number, server):
    """Where the screenshot of the command's n-th notification goes."""
    return OUTPUT / f"{number}-{server}.png"


class Presser(threading.Thread):
    """While the parent runs: for each notification the server shows, saves
    a screenshot and tells how to act on it, and acts on it as a user does
    when told so through the control pipe (one command a line: "button ID
    INDEX", "click ID", "dismiss ID")."""

    def __init__(self, driver, desktop, control):
        super().__init__(daemon=True)
        self.driver, self.desktop, self.control = driver, desktop, control
        self.stopping = threading.Event()
        self.announced = set()
        # The pictures of an earlier command would pass for this one's.
        for old in OUTPUT.glob("[0-9]*-*.png"):
            old.unlink()

    def run(self):
        # Read and write: the pipe never reads as ended between writers.
        fd = os.open(self.control, os.O_RDWR | os.O_NONBLOCK)
        pending = b""
        try:
            while not self.stopping.is_set():
                self.announce_new()
                ready, _, _ = select.select([fd], [], [], 0.2)
                if ready:
                    pending += os.read(fd, 4096)
                    *lines, pending = pending.split(b"\n")
                    self.announce_new()  # before acting on what it shows
                    for line in lines:
                        self.act(line.decode(errors="replace").split())
        finally:
            os.close(fd)

    def shown_notifications(self):
        """(id, Notify's arguments) for every Notify call the server answered."""
        messages = self.desktop.bus.monitor.snapshot()
        calls = {(m["sender"], m["serial"]): m["args"] for m in messages
                 if m["type"] == "method_call" and m["member"] == "Notify"}
        return [(m["args"][0], calls[(m["destination"], m["reply_serial"])]) for m in messages
                if m["type"] == "method_return" and (m["destination"], m["reply_serial"]) in calls]

    def announce_new(self):
        for notification_id, args in self.shown_notifications():
            if notification_id in self.announced:
                continue
            self.announced.add(notification_id)
            self.take_screenshot(notification_id, len(self.announced))
            pipe = shlex.quote(str(self.control))
            actions = args[5]
            labels = [actions[k + 1] for k in range(0, len(actions) - 1, 2) if actions[k].startswith("action-")]
            note(f'{self.driver.name} shows notification {notification_id}, "{args[3]}"; '
                 f"to act on it as its user, from another terminal:")
            for index, label in enumerate(labels):
                note(f"  echo 'button {notification_id} {index}' > {pipe}   presses \"{label}\"")
            note(f"  echo 'click {notification_id}' > {pipe}   clicks the notification itself")
            note(f"  echo 'dismiss {notification_id}' > {pipe}   closes it as its user does")

    def take_screenshot(self, notification_id, number):
        path = screenshot_path(number, self.driver.name)
        try:
            self.driver.wait_shown(notification_id)
            self.driver.screenshot(path)
            # A notification withdrawn meanwhile may be missing from the picture.
            gone = not self.driver.is_shown(notification_id)
        except Exception as error:  # gone before it could be taken; the parent runs on
            note(f"no screenshot of notification {notification_id}: {error}")
            return
        if gone:
            path.unlink()
            note(f"no screenshot of notification {notification_id}: it was gone before the picture was taken")
            return
        note(f"screenshot of notification {notification_id}: {path.relative_to(REPO_ROOT)}")

    def wait_announced(self, notification_id):
        """Returns once the notification is on screen and announced, its
        screenshot taken: the bus monitor may report the Notify reply after
        the parent has already asked for a press."""
        from harness import wait_until

        wait_until(lambda: self.announce_new() or notification_id in self.announced,
                   f"notification {notification_id} on the bus")
        self.driver.wait_shown(notification_id)

    def act(self, words):
        try:
            match words:
                case ["button", notification_id, index]:
                    self.wait_announced(int(notification_id))
                    self.driver.press_button(int(notification_id), int(index))
                case ["click", notification_id]:
                    self.wait_announced(int(notification_id))
                    self.driver.press_default(int(notification_id))
                case ["dismiss", notification_id]:
                    self.wait_announced(int(notification_id))
                    self.driver.close_by_server(int(notification_id))
                case []:
                    return
                case _:
                    note(f"not understood: {' '.join(words)!r} (button ID INDEX, click ID or dismiss ID)")
                    return
            note(f"done: {' '.join(words)}")
        except Exception as error:  # a driver's wait or press that failed; the parent runs on
            note(f"could not {' '.join(words)}: {error}")

    def stop(self):
        self.stopping.set()
        self.join()


def parent_environment(driver, desktop, control):
    """The caller's environment, pointed at the virtual desktop: its bus, its
    display (for a server on X), the built bridge, and the control pipe."""
    env = dict(os.environ)
    env.update({
        "DBUS_SESSION_BUS_ADDRESS": desktop.bus_address,
        "NOTIFICATION_BRIDGE": str(BRIDGE),
        "BRIDGE_BINARY": str(BRIDGE),
        "PATH": f"{BRIDGE.parent}{os.pathsep}{os.environ.get('PATH', '/usr/bin:/bin')}",
        "DEMO_PRESS": str(control),
    })
    display = getattr(driver, "display", None)
    if display is not None:
        env["DISPLAY"] = display.name
    return env


def exit_status(returncode):
    """A shell's status for the command: 128 + N when signal N ended it."""
    return 128 - returncode if returncode < 0 else returncode


def run_parent(server, command):
    """Runs the caller's command on the virtual desktop; returns its exit
    status (CANNOT_RUN when the server cannot start here)."""
    with server_on_virtual_desktop(server, note) as started:
        if started is None:
            return CANNOT_RUN
        driver, desktop = started
        control = desktop.directory / "press"
        os.mkfifo(control)
        presser = Presser(driver, desktop, control)
        presser.start()
        try:
            note(f"running {shlex.join(command)} with DBUS_SESSION_BUS_ADDRESS={desktop.bus_address} "
                 f"and NOTIFICATION_BRIDGE={BRIDGE}")
            try:
                parent = subprocess.Popen(command, env=parent_environment(driver, desktop, control))
            except OSError as error:
                note(f"cannot run {command[0]}: {error.strerror}")
                return 127
            while True:
                try:
                    status = exit_status(parent.wait())
                    break
                except KeyboardInterrupt:
                    # Ctrl-C reached the command too; wait for it to end.
                    continue
            note(f"{command[0]} exited with status {status}")
            return status
        finally:
            presser.stop()


def main():
    names = server_names()
    parser = argparse.ArgumentParser(
        prog="scripts/demo", description=__doc__.split("\n")[0],
        usage="%(prog)s [--virtual] [--server NAME] [--docs-image]\n"
              "       %(prog)s [--virtual] [--server NAME] -- COMMAND [ARGS...]\n"
              "       %(prog)s --packages [--server NAME] [--docs-image]")
    parser.add_argument("--virtual", action="store_true",
                        help="use a notification server of the demo's own even where the session has one")
    parser.add_argument("--server", default=DEFAULT_SERVER, metavar="NAME", type=lambda name: names.get(name, name),
                        choices=sorted(set(names.values())),
                        help=f"the server to run on the virtual desktop (default {DEFAULT_SERVER}): "
                             + ", ".join(sorted(server_modules().values()))
                             + ", or the short names "
                             + ", ".join(short for short, name in sorted(server_modules().items()) if short != name))
    parser.add_argument("--docs-image", action="store_true",
                        help=f"also write {DOCS_IMAGE.relative_to(REPO_ROOT)}, cropped to the notification")
    parser.add_argument("command", nargs="*", metavar="COMMAND",
                        help="after --: a parent of your own to run on the virtual desktop instead of the demo's "
                             "request (implies --virtual)")
    parser.add_argument("--packages", action="store_true",
                        help="print the Debian packages that the virtual desktop with this server needs, and exit")
    args = parser.parse_args()
    if args.packages:
        print("\n".join(virtual_desktop_packages(args.server, args.docs_image)))
        return 0
    if args.command:
        if args.docs_image:
            parser.error("--docs-image shows the demo's own request, not a command's")
        return run_parent(args.server, args.command)
    if not args.virtual:
        return 0 if on_callers_desktop() else SESSION_CANNOT_SHOW
    return on_virtual_desktop(args.server, args.docs_image)


if __name__ == "__main__":
    sys.exit(main())
