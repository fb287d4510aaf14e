"""CPU time that a long GetCapabilities reply costs the bridge before `shown`.

The first GetCapabilities goes out before the bridge knows who owns the
notification service's name, so whoever answers first is read, however
long the answer. A server written by hand (tests/integration/raw_peer.py)
owns the name on a private bus that runs the stock session configuration
(its message limits are those of a real session bus) and answers
GetCapabilities with `count` entries of seven letters ("actions" last),
Notify with id 41. For each size the bridge runs to `shown`; its user and
system CPU time then (from /proc) and the wall time from its start are
printed. The wall time includes the daemon's routing of the reply and this
script's writing of it.

An array of D-Bus is at most 64 MiB (D-Bus Specification, "Valid
Signatures"), so the largest reply of type `as` is 64 MiB: 5,592,404
entries of 12 bytes each.

    /usr/bin/python3 bench/capabilities.py [BRIDGE] [COUNT ...]
    (default: build/notification-actions-linux, 200000 and 5592404)
"""
import os
import select
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "integration"))

from forging_proxy import header_fields, message_size  # noqa: E402
from raw_peer import METHOD_CALL, METHOD_RETURN, NO_REPLY_EXPECTED, RawPeer, marshal  # noqa: E402

NOTIFICATIONS = "org.freedesktop.Notifications"
REQUEST = b'{"title":"T","body":"B","actions":["A"]}\n'
SHOWN = b'{"event":"shown","notification_id":41}\n'
MEMBER, DESTINATION, SENDER = 3, 6, 7
ENTRY = struct.pack("<I", 7) + b"capable\0"    # 12 bytes, already 4-aligned
ACTIONS = struct.pack("<I", 7) + b"actions\0"
LARGEST = ((1 << 26) - len(ACTIONS)) // len(ENTRY) + 1  # entries in a 64 MiB array
WAIT = 600


def capabilities_body(count):
    entries = ENTRY * (count - 1) + ACTIONS
    return struct.pack("<I", len(entries)) + entries


class Server:
    """Owns the notification service's name and answers the bridge."""

    def __init__(self, address, count):
        self.peer = RawPeer(address)
        self._capabilities = capabilities_body(count)
        self._buffer = bytearray()
        self._serial = 100
        self.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName", "su",
                  [NOTIFICATIONS, 0])
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def call(self, destination, path, interface, member, signature, args):
        self._serial += 1
        self.peer.send(marshal(METHOD_CALL, self._serial, signature, args, path=path, interface=interface,
                               member=member, destination=destination))
        while True:
            message = self._next()
            if message[1] == METHOD_RETURN:
                return message

    def _next(self):
        while not (size := message_size(self._buffer)):
            data = self.peer.sock.recv(1 << 16)
            if not data:
                raise EOFError
            self._buffer += data
        message = bytes(self._buffer[:size])
        del self._buffer[:size]
        return message

    def _serve(self):
        try:
            while True:
                message = self._next()
                if message[1] != METHOD_CALL or message[2] & NO_REPLY_EXPECTED:
                    continue
                fields = header_fields(message)
                serial = struct.unpack_from("<I", message, 8)[0]
                reply = {"GetCapabilities": ("as", self._capabilities), "Notify": ("u", struct.pack("<I", 41)),
                         "CloseNotification": ("", b"")}.get(fields.get(MEMBER))
                if reply:
                    self._serial += 1
                    self.peer.send(marshal(METHOD_RETURN, self._serial, reply[0], body=reply[1],
                                           destination=fields[SENDER], reply_serial=serial))
        except (EOFError, OSError):
            return

    def close(self):
        self.peer.close()


def cpu_seconds(pid):
    """User and system CPU time of a running process."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return int(fields[11]) / os.sysconf("SC_CLK_TCK"), int(fields[12]) / os.sysconf("SC_CLK_TCK")


def run(bridge, count):
    with tempfile.TemporaryDirectory(prefix="nal-bench-") as directory:
        socket_path = Path(directory) / "bus"
        daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                                   f"--address=unix:path={socket_path}"],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            address = daemon.stdout.readline().decode().strip()
            server = Server(address, count)
            env = {"DBUS_SESSION_BUS_ADDRESS": address}
            started = time.monotonic()
            proc = subprocess.Popen([bridge], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
            proc.stdin.write(REQUEST)
            proc.stdin.flush()
            out = b""
            while not out.endswith(b"\n"):
                ready, _, _ = select.select([proc.stdout], [], [], WAIT)
                chunk = os.read(proc.stdout.fileno(), 4096) if ready else b""
                if not chunk:
                    break
                out += chunk
            wall, cpu = time.monotonic() - started, cpu_seconds(proc.pid)
            proc.stdin.close()
            proc.wait(WAIT)
            server.close()
            return out, cpu, wall
        finally:
            daemon.terminate()
            daemon.wait()


def main():
    bridge = str(Path(sys.argv[1]).resolve()) if len(sys.argv) > 1 else str(ROOT / "build" /
                                                                           "notification-actions-linux")
    counts = [int(c) for c in sys.argv[2:]] or [200_000, LARGEST]
    for count in counts:
        size = len(capabilities_body(count))
        out, (user, system), wall = run(bridge, count)
        outcome = "shown" if out == SHOWN else f"NOT SHOWN: {out!r}"
        print(f"{count:>10,} entries ({size / 1e6:6.1f} MB)  {outcome}  CPU {user + system:6.2f} s "
              f"(user {user:.2f}, system {system:.2f})  wall {wall:6.2f} s", flush=True)


if __name__ == "__main__":
    main()
