"""xdg-dbus-proxy between a private bus and the bridge, filtering as a
sandbox's filtered session bus access does: by default the bridge may talk
to org.freedesktop.Notifications and the bus daemon, nothing else; other
rules (the portal's, say) can be given.

The program is BRIDGE_TEST_DBUS_PROXY, else xdg-dbus-proxy on PATH.
"""

import os
import select
import shutil
import subprocess

from bridge_process import WAIT
from private_bus import address_escape, stop_group

PROXY_PROGRAM = os.environ.get("BRIDGE_TEST_DBUS_PROXY") or shutil.which("xdg-dbus-proxy")


def proxy_version():
    """"0.1.4" of "xdg-dbus-proxy 0.1.4", for messages."""
    result = subprocess.run([PROXY_PROGRAM, "--version"], capture_output=True, text=True, timeout=WAIT)
    return result.stdout.split()[-1] if result.returncode == 0 and result.stdout.split() else "?"


class SandboxProxy:
    """One proxy process listening on `socket_path`, forwarding to
    `bus_address`; `address` is what the sandboxed bridge is given. The
    proxy writes a byte on its --fd pipe once it listens, and ends when
    the pipe closes; `stop` ends it by pid as well."""

    def __init__(self, bus_address, socket_path, talk=("org.freedesktop.Notifications",), rules=()):
        self.socket_path = socket_path
        self.address = f"unix:path={address_escape(str(socket_path))}"
        ready_read, ready_write = os.pipe()
        try:
            self.proc = subprocess.Popen(
                [PROXY_PROGRAM, f"--fd={ready_write}", bus_address, str(socket_path), "--filter",
                 *(f"--talk={name}" for name in talk), *rules],
                pass_fds=(ready_write,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=subprocess.PIPE, start_new_session=True)
        finally:
            os.close(ready_write)
        self._pipe = ready_read
        readable, _, _ = select.select([ready_read], [], [], WAIT)
        if not readable or os.read(ready_read, 1) != b"x":
            self.stop()
            raise AssertionError(f"{PROXY_PROGRAM} did not become ready: {self.proc.stderr.read().decode()!r}")

    def log(self):
        """What the proxy wrote to standard error (once it has stopped)."""
        return self.proc.stderr.read().decode(errors="replace")

    def stop(self):
        if self._pipe is not None:
            os.close(self._pipe)
            self._pipe = None
        stop_group(self.proc)
