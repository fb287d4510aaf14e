"""Shows an actionable notification for real and prints what the bridge says.

On a desktop whose notification server offers actions, the notification
appears there and the person's click is reported. Otherwise (a headless
machine, or --virtual) a real notification server from Debian runs on a
virtual display and a private bus, set up by the driver that the real-server
tests use; the demo saves a screenshot, presses the first button as a user
would, and stops everything it started.

Given a command, the demo runs that instead: an application author's own
parent, in the directory the demo was started from, on the virtual desktop's
bus and display, with the built bridge as NOTIFICATION_BRIDGE (--bridge
names another, or none for a parent whose package brings its own). For
every notification and every update the server is asked to show, the demo
saves a screenshot (build/demo/<n>-<server>.png) and says how to press each
of its buttons, reply included; when the command ends, everything is
stopped and its exit status is the demo's.

xfce4-notifyd, dunst and notify-osd run on this machine; every other server
runs in a Debian release root (scripts/debian-root, --release), with the
command still run here against that root's bus and display.

scripts/demo installs what this needs (--packages prints it) and runs it.

    /usr/bin/python3 scripts/demo.py [--virtual] [--server NAME] [--release 12|13] [--docs-image]
    /usr/bin/python3 scripts/demo.py [--virtual] [--server NAME] [--release 12|13] [--bridge PATH|package]
        -- COMMAND [ARGS...]
    /usr/bin/python3 scripts/demo.py --packages [--server NAME]
"""

import argparse
import ast
import importlib
import json
import os
import shlex
import signal
import subprocess
import sys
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
# The servers that run on this machine: their packages enable no service.
# Every other one runs in a Debian release root (scripts/debian-root), as
# the real-server tests run it, so that its units are enabled only there.
MACHINE_SERVERS = ("xfce4-notifyd", "dunst", "notify-osd")
DEFAULT_RELEASE = 13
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


def lives_in_root(server):
    """Whether the server runs in a release root rather than on the machine."""
    return driver_class(server).name not in MACHINE_SERVERS


def parent_environment(bus_address, display, control, bridge):
    """The caller's environment, pointed at the virtual desktop: its bus, its
    display (for a server on X), the control pipe, and the bridge to run: a
    path, or None, for the parent's package to find its own."""
    env = dict(os.environ)
    env.update({"DBUS_SESSION_BUS_ADDRESS": bus_address, "DEMO_PRESS": str(control)})
    if bridge is None:
        for name in ("NOTIFICATION_BRIDGE", "BRIDGE_BINARY"):
            env.pop(name, None)
    else:
        env.update({"NOTIFICATION_BRIDGE": str(bridge), "BRIDGE_BINARY": str(bridge),
                    "PATH": f"{bridge.parent}{os.pathsep}{os.environ.get('PATH', '/usr/bin:/bin')}"})
    if display is not None:
        env["DISPLAY"] = display
    return env


def exit_status(returncode):
    """A shell's status for the command: 128 + N when signal N ended it."""
    return 128 - returncode if returncode < 0 else returncode


def run_command(command, env):
    """Runs the caller's command where the demo was started; returns its
    exit status."""
    bridge = env.get("NOTIFICATION_BRIDGE")
    note(f"running {shlex.join(command)} in {os.getcwd()} with DBUS_SESSION_BUS_ADDRESS="
         f"{env['DBUS_SESSION_BUS_ADDRESS']} and "
         + (f"NOTIFICATION_BRIDGE={bridge}" if bridge else "no NOTIFICATION_BRIDGE (the package finds its own program)"))
    try:
        parent = subprocess.Popen(command, env=env)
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


def control_pipe(desktop):
    control = desktop.directory / "press"
    os.mkfifo(control)
    return control


def display_name(driver):
    display = getattr(driver, "display", None)
    return display.name if display is not None else None


def run_parent(server, command, bridge):
    """Runs the caller's command on a virtual desktop of the machine's;
    returns its exit status (CANNOT_RUN when the server cannot start here)."""
    from demo_follower import Follower

    with server_on_virtual_desktop(server, note) as started:
        if started is None:
            return CANNOT_RUN
        driver, desktop = started
        control = control_pipe(desktop)
        follower = Follower(driver, desktop, control, OUTPUT, note, relative_to=REPO_ROOT)
        follower.start()
        try:
            return run_command(command, parent_environment(desktop.bus_address, display_name(driver), control, bridge))
        finally:
            follower.stop()


def run_parent_in_root(release, server, command, bridge):
    """Runs the caller's command on the machine, against the desktop of a
    server in a release root; returns its exit status."""
    from demo_root import desktop_in_root
    from private_bus import address_escape

    with desktop_in_root(release, driver_class(server).name, note) as (where, status):
        if where is None:
            return status
        bus = f"unix:path={address_escape(str(where['bus_socket']))}"
        return run_command(command, parent_environment(bus, where["display"], where["control"], bridge))


def serve(server, outside_tmp, owner):
    """The desktop side of run_parent_in_root, inside the root: starts the
    server and follows it until standard input ends."""
    from demo_follower import Follower
    from demo_root import empty_tmp, hand_over, outside, ready_line

    # Ctrl-C in the terminal ends the parent; its end then stops the desktop.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        with server_on_virtual_desktop(server, note) as started:
            if started is None:
                return CANNOT_RUN
            driver, desktop = started
            control = control_pipe(desktop)
            hand_over([control], owner)
            follower = Follower(driver, desktop, control, OUTPUT, note, shown_control=outside(control, outside_tmp),
                                relative_to=REPO_ROOT)
            follower.start()
            try:
                print(ready_line(desktop.bus.socket_path, display_name(driver), control), flush=True)
                sys.stdin.read()
            finally:
                follower.stop()
        return 0
    finally:
        if OUTPUT.exists():
            hand_over([OUTPUT], owner)
        empty_tmp()

def main():
    names = server_names()
    parser = argparse.ArgumentParser(
        prog="scripts/demo", description=__doc__.split("\n")[0],
        usage="%(prog)s [--virtual] [--server NAME] [--release 12|13] [--docs-image]\n"
              "       %(prog)s [--virtual] [--server NAME] [--release 12|13] [--bridge PATH|package] "
              "-- COMMAND [ARGS...]\n"
              "       %(prog)s --packages [--server NAME] [--docs-image]")
    parser.add_argument("--virtual", action="store_true",
                        help="use a notification server of the demo's own even where the session has one")
    parser.add_argument("--server", default=DEFAULT_SERVER, metavar="NAME", type=lambda name: names.get(name, name),
                        choices=sorted(set(names.values())),
                        help=f"the server to run on the virtual desktop (default {DEFAULT_SERVER}): "
                             + ", ".join(sorted(server_modules().values()))
                             + ", or the short names "
                             + ", ".join(short for short, name in sorted(server_modules().items()) if short != name)
                             + f". {', '.join(MACHINE_SERVERS)} run on this machine, every other one in a "
                               "Debian release root (scripts/debian-root), so that nothing is installed or "
                               "enabled here")
    parser.add_argument("--release", type=int, choices=(12, 13),
                        help=f"the Debian release whose root runs the server (default {DEFAULT_RELEASE}: "
                             "GNOME Shell 48, Plasma 6; 12 has GNOME Shell 43, Plasma 5)")
    parser.add_argument("--bridge", metavar="PATH|package",
                        help="the program that COMMAND runs, passed as NOTIFICATION_BRIDGE: the build tree's "
                             "(default), another PATH, or package: none, so that the parent's package "
                             "(npm, wheel) runs its own")
    parser.add_argument("--docs-image", action="store_true",
                        help=f"also write {DOCS_IMAGE.relative_to(REPO_ROOT)}, cropped to the notification")
    parser.add_argument("command", nargs="*", metavar="COMMAND",
                        help="after --: a parent of your own to run, in the current directory, on the virtual "
                             "desktop instead of the demo's request (implies --virtual)")
    parser.add_argument("--packages", action="store_true",
                        help="print the Debian packages that the virtual desktop with this server needs on this "
                             "machine, and exit")
    # The demo's own run inside a release root.
    parser.add_argument("--here", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--outside-tmp", help=argparse.SUPPRESS)
    parser.add_argument("--owner", help=argparse.SUPPRESS)
    args = parser.parse_args()
    in_root = lives_in_root(args.server) and not (args.here or args.serve)
    if args.release is not None and not lives_in_root(args.server):
        parser.error(f"--release chooses the root of a server that runs in one; {args.server} runs on this machine")
    release = args.release or DEFAULT_RELEASE
    if args.packages:
        print("\n".join([] if in_root else virtual_desktop_packages(args.server, args.docs_image)))
        return 0
    if args.serve:
        return serve(args.server, args.outside_tmp, args.owner)
    if args.command:
        if args.docs_image:
            parser.error("--docs-image shows the demo's own request, not a command's")
        bridge = BRIDGE
        if args.bridge == "package":
            bridge = None
        elif args.bridge is not None:
            bridge = Path(args.bridge).absolute()
            if not (bridge.is_file() and os.access(bridge, os.X_OK)):
                parser.error(f"--bridge {args.bridge}: not an executable file")
        if in_root:
            return run_parent_in_root(release, args.server, args.command, bridge)
        return run_parent(args.server, args.command, bridge)
    if args.bridge is not None:
        parser.error("--bridge chooses the program of a COMMAND; the demo's own request runs the build tree's")
    if not args.virtual:
        return 0 if on_callers_desktop() else SESSION_CANNOT_SHOW
    if in_root:
        from demo_root import run_in_root

        return run_in_root(release, ["--virtual", "--here", "--server", args.server]
                           + ["--docs-image"] * args.docs_image)
    return on_virtual_desktop(args.server, args.docs_image)


if __name__ == "__main__":
    sys.exit(main())
