"""Runs a bridge binary once against a mock notification server on a private
bus: shows a notification, closes it with the "close" command, and fails
unless the bridge reports exactly that.

usage: run_once.py BINARY
"""
import os
import re
import subprocess
import sys

from private_desktop import private_notification_server

REQUEST = b'{"title":"Installed","body":"The package works.","actions":["OK"]}\n'
EXPECTED = r'\{"event":"shown","notification_id":\d+\}\n\{"event":"closed"\}\n'


def main():
    with private_notification_server() as (address, _):
        bridge = subprocess.Popen([sys.argv[1]], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address))
        bridge.stdin.write(REQUEST)
        bridge.stdin.flush()
        shown = bridge.stdout.readline()
        bridge.stdin.write(b"close\n")
        out, err = bridge.communicate(timeout=10)
    lines = (shown + out).decode()
    if bridge.returncode != 0 or err or not re.fullmatch(EXPECTED, lines):
        print(f"unexpected run: status {bridge.returncode}, stdout {lines!r}, stderr {err.decode()!r}", file=sys.stderr)
        return 1
    print(lines, end="")
    return 0


if __name__ == "__main__":
    sys.exit(main())
