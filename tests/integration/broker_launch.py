"""Starts dbus-broker as a session bus without systemd.

Run by private_bus.py inside a mount namespace of its own:
    unshare --mount python3 broker_launch.py SOCKET CONFIG ADDRESS
dbus-broker is Debian's package unpacked into the cache by
scripts/unpack-dbus-broker ($DBUS_BROKER_ROOT), never installed: installed,
it would become the machine's bus at the next boot. Its launcher starts the
broker as /usr/bin/dbus-broker, so this script lays the unpacked programs
over /usr/bin first, in this namespace only (an installed dbus-broker, as in
the Debian 13 root, serves where nothing is unpacked).
dbus-broker-launch wants its listening socket by socket activation and
the journal's socket to exist. This script binds a datagram socket at
/run/systemd/journal/socket on a tmpfs that only this namespace sees, drains
it from a child (whose output goes to our standard error), listens on SOCKET
and execs dbus-broker-launch (told ADDRESS as the session bus) with the listener as descriptor 3, keeping its
own pid, so that the pid its parent holds is the launcher's.
"""

import os
import shutil
import socket
import subprocess
import sys
from pathlib import Path

JOURNAL = Path("/run/systemd/journal/socket")
UNPACKED = Path(os.environ.get("DBUS_BROKER_ROOT") or "/var/cache/notification-actions-linux/dbus-broker")


def unpacked_broker():
    """The unpacked programs over /usr/bin of this namespace (an overlay)."""
    programs = UNPACKED / "usr" / "bin"
    if not (programs / "dbus-broker-launch").is_file():
        if shutil.which("dbus-broker-launch"):
            return
        sys.exit(f"no dbus-broker in {UNPACKED}: run scripts/unpack-dbus-broker")
    subprocess.run(["mount", "-t", "overlay", "nal-dbus-broker", "-o", f"lowerdir={programs}:/usr/bin", "/usr/bin"],
                   check=True)


def private_journal():
    """A datagram socket at JOURNAL on a tmpfs of this namespace, mounted on
    the deepest of its directories that exists, so the host's are hidden."""
    mount_point = next(p for p in (JOURNAL.parent, JOURNAL.parent.parent, Path("/run")) if p.is_dir())
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=755", "nal-journal", str(mount_point)], check=True)
    JOURNAL.parent.mkdir(parents=True, exist_ok=True)
    journal = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    journal.bind(str(JOURNAL))
    return journal


def drain(journal, parent):
    """Reads the journal socket, so that the broker's logging never fills
    it, until the launcher (our parent) is gone."""
    journal.settimeout(0.5)
    while os.getppid() == parent:
        try:
            entry = journal.recv(65536)
        except TimeoutError:
            continue
        sys.stderr.buffer.write(entry.replace(b"\n", b" ") + b"\n")
        sys.stderr.flush()
    os._exit(0)


def main():
    socket_path, config, address = sys.argv[1:4]
    unpacked_broker()
    journal = private_journal()
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(socket_path)
    os.chmod(socket_path, 0o777)  # as dbus-daemon's: the policy decides who may connect
    listener.listen(128)

    me = os.getpid()
    if os.fork() == 0:
        listener.close()
        drain(journal, me)
    journal.close()

    os.dup2(listener.fileno(), 3)  # dup2 makes it inheritable
    env = {**os.environ, "LISTEN_FDS": "1", "LISTEN_PID": str(me),
           "DBUS_SESSION_BUS_ADDRESS": address}
    env.pop("LISTEN_FDNAMES", None)
    os.execvpe("dbus-broker-launch", ["dbus-broker-launch", "--scope", "user", "--config-file", config], env)


if __name__ == "__main__":
    main()
