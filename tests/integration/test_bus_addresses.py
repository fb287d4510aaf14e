"""The kinds of session bus address that the bridge connects to, and those
that it refuses with `session-bus-unavailable` (libdbus-1 reads them)."""

import os
import shutil
from pathlib import Path

import pytest

from conftest import (
    BUS_DAEMON, REQUEST, NotificationServer, address_escape, bridge_environment, private_bus, shown,
    unavailable)

ID = 41
STDIO_BRIDGE = shutil.which("systemd-stdio-bridge") or "/usr/bin/systemd-stdio-bridge"

@pytest.fixture
def listening_bus():
    """A bus that also listens on TCP and nonce-TCP at 127.0.0.1 and on an
    abstract socket (dbus-broker on its socket alone), with a notification
    server."""
    abstract = f"nal-bus-{os.urandom(8).hex()}"
    also_listen = () if BUS_DAEMON == "dbus-broker" else (
        "tcp:host=127.0.0.1,bind=127.0.0.1,port=0", "nonce-tcp:host=127.0.0.1,bind=127.0.0.1,port=0",
        f"unix:abstract={abstract}")
    with private_bus(also_listen=also_listen) as bus:
        NotificationServer(bus)
        yield bus


def listened(bus, prefix):
    """The daemon's address that starts with `prefix`, without its guid."""
    address = next((a for a in bus.addresses if a.startswith(prefix)), None)
    if address is None:
        pytest.skip(f"the {BUS_DAEMON} of the tests does not listen on {prefix}")
    return ",".join(part for part in address.split(",") if not part.startswith("guid="))


def through_stdio_bridge(bus):
    if not Path(STDIO_BRIDGE).is_file():
        pytest.skip("systemd-stdio-bridge is not installed")
    return f"unixexec:path={STDIO_BRIDGE},argv1={address_escape('--bus-path=' + listened(bus, 'unix:path='))}"


HOME = {"HOME": os.environ.get("HOME") or str(Path.home())}

# Each gives the address for the bus and what else the bridge's environment holds.
REACHED = {
    "tcp": lambda bus: (listened(bus, "tcp:"), HOME),
    "nonce-tcp": lambda bus: (listened(bus, "nonce-tcp:"), HOME),
    "abstract-socket": lambda bus: (listened(bus, "unix:abstract="), {}),
    "unixexec": lambda bus: (through_stdio_bridge(bus), {}),
    "dead-address-first": lambda bus: ("unix:path=/nonexistent/bus;" + listened(bus, "unix:path="), {}),
}


@pytest.mark.parametrize("kind", REACHED)
def test_the_bus_is_reached_at_any_address_it_listens_on(listening_bus, start_bridge, kind):
    address, extra = REACHED[kind](listening_bus)
    bridge = start_bridge(bridge_environment(DBUS_SESSION_BUS_ADDRESS=address, **extra))
    bridge.write(REQUEST)
    bridge.wait_for_stdout(shown(ID))
    bridge.write("close\n")
    assert bridge.finish() == 0


REFUSED = {
    # TCP authenticates with the keyring in $HOME/.dbus-keyrings.
    "tcp-without-the-keyring": lambda bus: (listened(bus, "tcp:"), {"HOME": "/nonexistent"}),
    "autolaunch-without-a-display": lambda bus: ("autolaunch:", HOME),
    "runtime-directory": lambda bus: ("unix:runtime=yes", {"XDG_RUNTIME_DIR": str(bus.directory)}),
    "listening-only": lambda bus: (f"unix:tmpdir={bus.directory}", {}),
    "unknown-kind": lambda bus: ("systemd:", {}),
    "wrong-guid": lambda bus: (listened(bus, "unix:path=") + ",guid=" + "0" * 32, {}),
}


@pytest.mark.parametrize("kind", REFUSED)
def test_an_address_it_cannot_use_makes_the_bus_unavailable(listening_bus, start_bridge, kind):
    address, extra = REFUSED[kind](listening_bus)
    bridge = start_bridge(bridge_environment(DBUS_SESSION_BUS_ADDRESS=address, **extra))
    bridge.write(REQUEST)
    assert bridge.finish() == 0
    assert (bridge.stdout, bridge.stderr) == (unavailable("session-bus-unavailable"), "")
