"""A headless sway compositor for the servers that draw on Wayland.

sway refuses to run as root, so the compositor and the server run as an
unprivileged user with a runtime directory of their own; the desktop's bus
lets any user connect. A virtual pointer moves and clicks as a user's mouse
does, and grim takes the screen's pixels.
"""

import os
import pwd
import shutil
import socket
import struct
import time

from driver import ServerUnavailable
from harness import START_WAIT, wait_until
from x11 import Image

# The user that the compositor and the server run as.
USER = "nobody"
WIDTH, HEIGHT = 1280, 800
BACKGROUND = (0x3F, 0x3F, 0x3F)
# Where the pointer rests between clicks: the bare screen.
REST = (WIDTH // 2, HEIGHT - 100)

CONFIG = f"""\
output HEADLESS-1 resolution {WIDTH}x{HEIGHT} background #3f3f3f solid_color
xwayland disable
"""

PACKAGES = ("sway", "grim")


# Linux's code of the left mouse button.
BUTTON_LEFT = 0x110


class VirtualPointer:
    """A pointer device made through sway's virtual pointer protocol
    (zwlr_virtual_pointer_v1), spoken on sway's Wayland socket. A headless
    sway has no input device; this one gives its seat a pointer, which
    moves and clicks as a mouse does."""

    MANAGER = "zwlr_virtual_pointer_manager_v1"

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(str(path))
        self.buffer = b""
        self.next_id = 2
        self.globals = {}
        self.registry = self.request(1, 1, "n")
        self.roundtrip()
        if self.MANAGER not in self.globals:
            raise ServerUnavailable(f"sway offers no {self.MANAGER}")
        name, _version = self.globals[self.MANAGER]
        manager = self.request(self.registry, 0, "usun", name, self.MANAGER, 1)
        # No seat given: the compositor's default one.
        self.pointer = self.request(manager, 0, "on", 0)
        self.roundtrip()

    def request(self, target, opcode, signature, *args):
        """Sends a request; a new object's id ("n") is allocated here and
        returned."""
        body, created, values = b"", None, iter(args)
        for kind in signature:
            if kind == "n":
                created = self.next_id
                self.next_id += 1
                body += struct.pack("=I", created)
            elif kind == "s":
                text = next(values).encode() + b"\0"
                body += struct.pack("=I", len(text)) + text + b"\0" * (-len(text) % 4)
            else:
                body += struct.pack("=I", next(values))
        self.sock.sendall(struct.pack("=II", target, (8 + len(body)) << 16 | opcode) + body)
        return created

    def roundtrip(self):
        """Waits until sway has handled every request sent so far; reads
        the registry's globals and fails on a protocol error."""
        callback = self.request(1, 0, "n")
        while True:
            while len(self.buffer) < 8 or len(self.buffer) < struct.unpack_from("=II", self.buffer)[1] >> 16:
                chunk = self.sock.recv(65536)
                if not chunk:
                    raise AssertionError("sway closed the virtual pointer's connection")
                self.buffer += chunk
            sender, word = struct.unpack_from("=II", self.buffer)
            size, opcode = word >> 16, word & 0xFFFF
            body, self.buffer = self.buffer[8:size], self.buffer[size:]
            if sender == 1 and opcode == 0:
                raise AssertionError(f"Wayland protocol error: {body[12:].rstrip(bytes(1)).decode(errors='replace')}")
            if sender == self.registry and opcode == 0:
                # wl_registry.global: name, interface, version.
                name, length = struct.unpack_from("=II", body)
                interface = body[8:8 + length - 1].decode()
                self.globals[interface] = (name, struct.unpack_from("=I", body, 8 + length + (-length % 4))[0])
            if sender == callback and opcode == 0:
                return

    def move(self, x, y):
        stamp = int(time.monotonic() * 1000) & 0xFFFFFFFF
        self.request(self.pointer, 1, "uuuuu", stamp, x, y, WIDTH, HEIGHT)
        self.request(self.pointer, 4, "")
        self.roundtrip()

    def press(self, state):
        stamp = int(time.monotonic() * 1000) & 0xFFFFFFFF
        self.request(self.pointer, 2, "uuu", stamp, BUTTON_LEFT, state)
        self.request(self.pointer, 4, "")
        self.roundtrip()

    def close(self):
        self.sock.close()


class Sway:
    """sway on the desktop; `env` reaches it (WAYLAND_DISPLAY)."""

    def __init__(self, desktop, programs=()):
        for program in ("sway", "grim", *programs):
            if shutil.which(program) is None:
                raise ServerUnavailable(f"{program} is not installed")
        try:
            entry = pwd.getpwnam(USER)
        except KeyError:
            raise ServerUnavailable(f"no user {USER!r} to run sway as") from None
        self.desktop = desktop
        runtime = desktop.directory / f"runtime-{USER}"
        runtime.mkdir(mode=0o700)
        os.chown(runtime, entry.pw_uid, entry.pw_gid)
        config = desktop.directory / "sway.conf"
        config.write_text(CONFIG)
        self.pointer = None
        self.env = dict(desktop.env, XDG_RUNTIME_DIR=str(runtime), WLR_BACKENDS="headless",
                        WLR_RENDERER="pixman", WLR_LIBINPUT_NO_DEVICES="1")
        self.proc = desktop.spawn(["sway", "--config", config], env=self.env, user=USER)

        def wayland_socket():
            if self.proc.poll() is not None:
                raise ServerUnavailable(f"sway exited with status {self.proc.returncode}: {desktop.log_tail()}")
            return next((p.name for p in runtime.glob("wayland-*") if not p.name.endswith(".lock")), None)

        self.socket_path = None
        try:
            self.env["WAYLAND_DISPLAY"] = wait_until(wayland_socket, "sway's Wayland socket", START_WAIT)
        except AssertionError as timeout:
            raise ServerUnavailable(f"{timeout}: {desktop.log_tail()}") from None
        self.socket_path = runtime / self.env["WAYLAND_DISPLAY"]

    def spawn(self, argv):
        return self.desktop.spawn(argv, env=self.env, user=USER)

    def click(self, x, y):
        """A left click at (x, y); the pointer then rests on the bare
        screen, so that no hover state is left."""
        if self.pointer is None:
            self.pointer = VirtualPointer(self.socket_path)
        self.pointer.move(x, y)
        # Toolkits take a press only after the pointer has entered.
        time.sleep(0.05)
        self.pointer.press(1)
        self.pointer.press(0)
        self.pointer.move(*REST)

    def close(self):
        if self.pointer is not None:
            self.pointer.close()
            self.pointer = None

    def capture(self):
        """The whole screen's pixels."""
        ppm = self.desktop.run(["grim", "-t", "ppm", "-"], env=self.env, binary=True)
        magic, size, _depth, pixels = ppm.split(b"\n", 3)
        width, height = (int(n) for n in size.split())
        return Image(width, height, pixels)

    def screenshot(self, path):
        path = path.resolve()
        path.parent.mkdir(parents=True, exist_ok=True)
        # Root may use the compositor's socket; grim writes the PNG itself.
        self.desktop.run(["grim", path], env=self.env)
