"""Runs the bridge for real: on the desktop when it can, else on a private bus."""
import os
import subprocess
import sys

import dbus

from private_desktop import private_notification_server

REQUEST = b'{"title":"Build finished","body":"All 12 targets are up to date.","actions":["Open log","Dismiss"]}\n'


def show(bridge, env, press=None):
    """Starts the bridge, prints each event line; press(id) acts as the user."""
    proc = subprocess.Popen([bridge], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    proc.stdin.write(REQUEST)
    proc.stdin.flush()
    first = proc.stdout.readline().decode().strip()
    print("bridge:", first)
    if '"shown"' in first and press:
        press(int(first.split(":")[-1].rstrip("}")))
    for line in proc.stdout:
        print("bridge:", line.decode().strip())
    proc.stdin.close()
    return proc.wait(), first


def on_desktop(bridge):
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS") and not os.path.exists(f"/run/user/{os.geteuid()}/bus"):
        return False
    print("Showing a notification on your desktop: press a button or close it.")
    status, first = show(bridge, dict(os.environ))
    print("bridge exit status:", status)
    return '"unavailable"' not in first


def on_private_bus(bridge):
    print("No desktop notification server with actions here; starting one on a private bus.")
    with private_notification_server() as (address, bus):
        server = bus.get_object("org.freedesktop.Notifications", "/org/freedesktop/Notifications")

        def press_second_button(notification_id):
            print(f"user: presses \"Dismiss\" on notification {notification_id}")
            server.EmitSignal("org.freedesktop.Notifications", "ActionInvoked", "us",
                              [dbus.UInt32(notification_id), "action-1"],
                              dbus_interface="org.freedesktop.DBus.Mock")

        status, _ = show(bridge, dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address), press_second_button)
        print("bridge exit status:", status)
        return status == 0


def main():
    bridge = os.path.abspath(sys.argv[1])
    if on_desktop(bridge):
        return 0
    return 0 if on_private_bus(bridge) else 1


if __name__ == "__main__":
    sys.exit(main())
