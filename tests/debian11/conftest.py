"""Fixtures of the Debian 11 suite: the packaged programs and packages run
inside the Debian 11 root (scripts/debian-root 11, glibc 2.31), against
buses and servers that run on the machine, whose socket directories the root
sees at the same place. scripts/test-debian11 prepares the root and names
what it made: ARM64_SYSROOT and X64_SYSROOT (the sysroots of
scripts/bullseye-sysroot; the arm64 one is the arm64 program's library root
under qemu) and DEBIAN11_WORK (the clone's folder where the root's installs
go)."""

import importlib.util
import os
import subprocess
import sys
from pathlib import Path
from urllib.parse import unquote

import pytest

HERE = Path(__file__).resolve().parent
REPO_ROOT = HERE.parents[1]
INTEGRATION = REPO_ROOT / "tests" / "integration"
sys.path.insert(0, str(INTEGRATION))

import bridge_process  # noqa: E402

# The integration suite's conftest, under a name of its own, for its
# fixtures: the private bus, the mock server and the deadline of each test
# (and for tests/examples, which the xfce4-notifyd test imports).
_spec = importlib.util.spec_from_file_location("integration_conftest", INTEGRATION / "conftest.py")
integration = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(integration)
bus = integration.bus
server = integration.server
start_bridge = integration.start_bridge
test_deadline = integration.test_deadline
NotificationServer = integration.NotificationServer
UNREACHABLE_BUS = integration.UNREACHABLE_BUS

DEBIAN_ROOT = REPO_ROOT / "scripts" / "debian-root"
ARM64_SYSROOT = os.environ.get("ARM64_SYSROOT", "")
X64_SYSROOT = os.environ.get("X64_SYSROOT", "")
# The clone is /src inside the root.
WORK = Path(os.environ.get("DEBIAN11_WORK") or REPO_ROOT / "build" / "debian11")
WORK_IN_ROOT = "/src/" + str(WORK.relative_to(REPO_ROOT))
PROGRAMS = {
    "x64": ["/src/build/prebuilt/linux-x64/notification-actions-linux"],
    "arm64": ["qemu-aarch64", "-L", ARM64_SYSROOT, "/src/build/prebuilt/linux-arm64/notification-actions-linux"],
}


def socket_directory(address):
    """The directory of a bus's socket, from its unix:path= address."""
    path = next(part[len("path="):] for part in address.split(":", 1)[1].split(",") if part.startswith("path="))
    return str(Path(unquote(path)).parent)


def in_root(command, address, *bound):
    """The command line that runs `command` inside the root with the session
    bus `address`, which it reaches through the socket's directory bound in,
    and the machine's directories `bound` at the same place; and the
    environment for it."""
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin",
           "DEBIAN_ROOT_BIND": ":".join([socket_directory(address) if address else "", *bound])}
    return [str(DEBIAN_ROOT), "11", "run", "/usr/bin/env", f"DBUS_SESSION_BUS_ADDRESS={address or UNREACHABLE_BUS}",
            *command], env


@pytest.fixture(params=sorted(PROGRAMS), ids=lambda arch: f"linux-{arch}")
def program_in_root(request, tmp_path, monkeypatch):
    """The harness's bridge is the packaged program of this architecture,
    run inside the root: a wrapper enters it with the bus that the test's
    environment names (bridge_env)."""
    if request.param == "arm64" and not ARM64_SYSROOT:
        pytest.skip("ARM64_SYSROOT is not set (scripts/test-debian11 sets it)")
    wrapper = tmp_path / f"in-debian11-{request.param}"
    bound = f":{ARM64_SYSROOT}" if request.param == "arm64" else ""
    wrapper.write_text(
        "#!/bin/sh\n"
        f'export PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_ROOT_BIND="$DEBIAN_ROOT_BIND{bound}"\n'
        f'exec "{DEBIAN_ROOT}" 11 run /usr/bin/env DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS" '
        + " ".join(f'"{part}"' for part in PROGRAMS[request.param]) + ' "$@"\n')
    wrapper.chmod(0o755)
    monkeypatch.setattr(bridge_process, "BRIDGE_BINARY", wrapper)
    return request.param


def bridge_env(address):
    """The environment of a wrapped program: the bus, and its socket's
    directory bound into the root."""
    return bridge_process.bridge_environment(DBUS_SESSION_BUS_ADDRESS=address,
                                             DEBIAN_ROOT_BIND=socket_directory(address))


def run_in_root(command, address=None, bound=(), **options):
    """Runs `command` inside the root (without a bus unless given, with the
    machine's directories `bound`) and returns the completed process."""
    line, env = in_root(command, address, *bound)
    return subprocess.run(line, env=env, capture_output=True, text=True, **options)
