"""A Flatpak-like sandbox made on the spot: bwrap with a root of its own
(bwrap builds the new root on a tmpfs, so the machine's / is never
written), the system's /usr read-only, a /.flatpak-info naming the app id
and an instance id, and a session bus that is xdg-dbus-proxy with a
sandbox's default rules. The proxy runs in a sandbox of its own with the
same /.flatpak-info, as Flatpak runs it: the portal reads the app id from
the root of the process that is connected to the bus, and that is the
proxy's. bwrap's report of its child goes where Flatpak keeps it
($XDG_RUNTIME_DIR/.flatpak/INSTANCE/bwrapinfo.json).
"""

import os
import secrets
import select
import subprocess
from pathlib import Path

from bridge_process import BRIDGE_BINARY, WAIT, Bridge
from private_bus import address_escape, stop_group


# Flatpak's default filtered session bus: the portal's calls and
# broadcasts, the application's own names, nothing else.
def default_rules(app_id):
    return ["--filter", f"--own={app_id}.*", "--call=org.freedesktop.portal.*=*",
            "--broadcast=org.freedesktop.portal.*=@/org/freedesktop/portal/*"]


BRIDGE_INSIDE = "/app/bin/notification-actions-linux"
BUS_INSIDE = "/run/flatpak/bus"


def flatpak_info(app_id, instance_id):
    return (f"[Application]\nname={app_id}\nruntime=runtime/org.freedesktop.Platform/x86_64/23.08\n\n"
            f"[Instance]\ninstance-id={instance_id}\nsession-bus-proxy=true\n")


def bwrap(info, binds=()):
    """The bwrap command line of one sandbox; `binds` are (host, inside)
    pairs bound read-write."""
    argv = ["bwrap", "--ro-bind", "/usr", "/usr", "--symlink", "usr/lib", "/lib", "--symlink", "usr/lib64", "/lib64",
            "--symlink", "usr/bin", "/bin", "--symlink", "usr/sbin", "/sbin", "--proc", "/proc", "--dev", "/dev",
            "--tmpfs", "/tmp", "--ro-bind", str(info), "/.flatpak-info", "--unshare-pid", "--die-with-parent"]
    for host, inside in binds:
        argv += ["--bind", str(host), str(inside)]
    return argv


class FlatpakSandbox:
    """The proxy, running from construction to `stop`, and bridges run
    inside a sandbox that sees only it."""

    def __init__(self, directory, bus_address, bus_directory, runtime_dir, app_id):
        self.directory = Path(directory)
        self.directory.mkdir(parents=True, exist_ok=True)
        self.app_id = app_id
        instance_id = str(secrets.randbelow(10**10))
        self.info = self.directory / "flatpak-info"
        self.info.write_text(flatpak_info(app_id, instance_id))
        self.proxy_directory = self.directory / "bus"
        self.proxy_directory.mkdir()
        # The portals from 1.18 on find the sandbox's processes through
        # bwrap's report of its child, in the instance's directory of the
        # runtime dir, as Flatpak leaves it there.
        instance = Path(runtime_dir) / ".flatpak" / instance_id
        instance.mkdir(parents=True)
        ready_read, ready_write = os.pipe()
        info = os.open(instance / "bwrapinfo.json", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        try:
            # The bus's socket directory is seen at the same path inside.
            self.proxy = subprocess.Popen(
                [*bwrap(self.info, [(bus_directory, bus_directory), (self.proxy_directory, "/run/proxy")]),
                 "--info-fd", str(info),
                 "--", "xdg-dbus-proxy", f"--fd={ready_write}", bus_address, "/run/proxy/bus",
                 *default_rules(app_id)],
                pass_fds=(ready_write, info), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=subprocess.PIPE, start_new_session=True)
        finally:
            os.close(ready_write)
            os.close(info)
        self._pipe = ready_read
        readable, _, _ = select.select([ready_read], [], [], WAIT * 4)
        if not readable or os.read(ready_read, 1) != b"x":
            self.stop()
            raise AssertionError(f"the sandboxed xdg-dbus-proxy did not become ready: "
                                 f"{self.proxy.stderr.read().decode()!r}")

    def bridge(self, env=None):
        """The bridge inside a sandbox of its own, whose only bus is the proxy."""
        command = [*bwrap(self.info, [(self.proxy_directory, "/run/flatpak")]),
                   "--ro-bind", str(BRIDGE_BINARY), BRIDGE_INSIDE,
                   "--setenv", "DBUS_SESSION_BUS_ADDRESS", f"unix:path={address_escape(BUS_INSIDE)}",
                   "--", BRIDGE_INSIDE]
        return Bridge(env or {"PATH": "/usr/bin:/bin"}, command=command)

    def stop(self):
        if self._pipe is not None:
            os.close(self._pipe)
            self._pipe = None
        stop_group(self.proxy)
