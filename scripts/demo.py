"""Shows an actionable notification for real and prints what the bridge says.

On a desktop whose notification server offers actions, the notification
appears there and the person's click is reported. Otherwise (a headless
machine, or --virtual) a real notification server from Debian runs on a
virtual display and a private bus, set up by the driver that the real-server
tests use; the demo saves a screenshot, presses the first button as a user
would, and stops everything it started.

    /usr/bin/python3 scripts/demo.py [--virtual] [--server NAME] [--docs-image]
"""

import argparse
import importlib
import json
import os
import subprocess
import sys
from pathlib import Path

REPO_ROOT = Path(__file__).resolve().parents[1]
BRIDGE = Path(os.environ.get("BRIDGE_BINARY") or REPO_ROOT / "build" / "notification-actions-linux")
OUTPUT = REPO_ROOT / "build" / "demo"
SCREENSHOT = OUTPUT / "notification.png"
DOCS_IMAGE = REPO_ROOT / "docs" / "notification.png"

# The exit status when the server cannot run on this machine (CTest's
# SKIP_RETURN_CODE for the demo's test).
CANNOT_RUN = 77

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


def servers():
    """The servers that the real-server tests drive, by name."""
    return sorted(path.stem[len("test_"):].replace("_", "-") for path in SERVERS.glob("test_*.py"))


def driver_class(server):
    """The driver that the server's test module names."""
    import harness  # noqa: F401  first: it makes the integration tests' modules importable

    return importlib.import_module(f"test_{server.replace('-', '_')}").DRIVER


def install(packages):
    subprocess.run([str(REPO_ROOT / "scripts" / "install-packages"), *packages], check=True, stdin=subprocess.DEVNULL)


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


def on_virtual_desktop(server, docs_image):
    """Returns the demo's exit status."""
    driver_type = driver_class(server)
    install(driver_type.packages + (("imagemagick",) if docs_image else ()))
    from harness import Desktop
    from driver import ServerUnavailable

    driver = driver_type()
    desktop = Desktop(f"demo-{driver.name}")
    try:
        say(f"Starting {driver.name} {driver.version()} on a virtual display and a private session bus.")
        try:
            driver.start(desktop)
        except ServerUnavailable as reason:
            say(f"{driver.name} could not start here: {reason}")
            return CANNOT_RUN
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
    finally:
        driver.stop()
        desktop.close()
        say(f"Stopped {driver.name}, its display and its bus.")
    if ok:
        say(f"Done: {driver.name} showed the notification, the first button was pressed, and the bridge "
            f"reported it as action 0, then the notification's end, and exited with status 0.")
    else:
        say(f"Unexpected: the bridge exited with status {status} after reporting {events}.")
    return 0 if ok else 1


def main():
    parser = argparse.ArgumentParser(prog="scripts/demo", description=__doc__.split("\n")[0])
    parser.add_argument("--virtual", action="store_true",
                        help="use a notification server of the demo's own even where the session has one")
    parser.add_argument("--server", default="dunst", choices=servers(),
                        help="the server to run on the virtual desktop (default dunst)")
    parser.add_argument("--docs-image", action="store_true",
                        help=f"also write {DOCS_IMAGE.relative_to(REPO_ROOT)}, cropped to the notification")
    args = parser.parse_args()
    if not args.virtual and on_callers_desktop():
        return 0
    say("Running a real notification server of the demo's own instead.")
    return on_virtual_desktop(args.server, args.docs_image)


if __name__ == "__main__":
    sys.exit(main())
