"""Fixtures of the Python package's tests: the package from the source tree,
the built program as $NOTIFICATION_BRIDGE, and the integration suite's
private bus and mock notification server; no test reaches the user's own
session bus."""

import asyncio
import importlib.util
import os
import platform
import re
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
REPO_ROOT = HERE.parents[2]
INTEGRATION = REPO_ROOT / "tests" / "integration"
sys.path.insert(0, str(INTEGRATION))
sys.path.insert(0, str(HERE.parent / "src"))

from bridge_process import BRIDGE_BINARY, WAIT, wait_until  # noqa: E402,F401

# The integration suite's conftest, under a name of its own, for its
# fixtures: the private bus, the mock server and the deadline of each test.
_spec = importlib.util.spec_from_file_location("integration_conftest", INTEGRATION / "conftest.py")
integration = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(integration)
bus = integration.bus
server = integration.server
test_deadline = integration.test_deadline
UNREACHABLE_BUS = integration.UNREACHABLE_BUS
NOTIFICATIONS = integration.NOTIFICATIONS

import notification_actions_linux as nal  # noqa: E402

FAKE_BRIDGE = HERE / "fake_bridge.py"


@pytest.fixture(autouse=True)
def environment(monkeypatch):
    """The built program, and no way to the user's session bus."""
    monkeypatch.setenv("NOTIFICATION_BRIDGE", str(BRIDGE_BINARY))
    monkeypatch.setenv("DBUS_SESSION_BUS_ADDRESS", UNREACHABLE_BUS)
    monkeypatch.delenv("XDG_RUNTIME_DIR", raising=False)


@pytest.fixture
def on_bus(bus, monkeypatch):
    monkeypatch.setenv("DBUS_SESSION_BUS_ADDRESS", bus.address)
    return bus


class BlockingApi:
    """The blocking API, called as the tests call both."""

    name = "blocking"

    def show(self, *args, **options):
        return nal.show(*args, **options)

    def wait(self, notification, timeout=None):
        return notification.wait(timeout)

    def close(self, notification):
        return notification.close()

    def update(self, notification, **changes):
        return notification.update(**changes)

    def withdraw(self, notification):
        with notification:
            pass

    def events(self, notification):
        return list(notification)


class AsyncioApi:
    """The asyncio API, each call run to its end on the test's own loop."""

    name = "asyncio"

    def __init__(self):
        self.loop = asyncio.new_event_loop()

    def run(self, coroutine):
        return self.loop.run_until_complete(coroutine)

    def show(self, *args, **options):
        return self.run(nal.show_async(*args, **options))

    def wait(self, notification, timeout=None):
        return self.run(notification.outcome(timeout))

    def close(self, notification):
        return self.run(notification.close())

    def update(self, notification, **changes):
        return self.run(notification.update(**changes))

    def withdraw(self, notification):
        async def leave():
            async with notification:
                pass
        self.run(leave())

    def events(self, notification):
        async def collect():
            return [event async for event in notification]
        return self.run(collect())


@pytest.fixture(params=[BlockingApi, AsyncioApi], ids=["blocking", "asyncio"])
def api(request):
    made = request.param()
    yield made
    if isinstance(made, AsyncioApi):
        made.loop.close()


def notify_calls(bus):
    return [m for m in bus.monitor.snapshot() if m["type"] == "method_call" and m["member"] == "Notify"]


def close_calls(bus):
    return [m for m in bus.monitor.snapshot()
            if m["type"] == "method_call" and m["member"] == "CloseNotification"]


WHEEL_DIR = Path(os.environ.get("WHEEL_DIR") or REPO_ROOT / "build" / "wheels")
EXAMPLES = HERE.parent / "examples"
MACHINE = {"x86_64": "x86_64", "aarch64": "aarch64"}[platform.machine()]
# The wheels' platform tag promises the oldest glibc the programs need, which
# scripts/check-glibc keeps (and scripts/wheels reads): "manylinux_2_28".
OLDEST_GLIBC = re.search(r"^oldest=(\d+)\.(\d+)$", (REPO_ROOT / "scripts" / "check-glibc").read_text(), re.M)
MANYLINUX = f"manylinux_{OLDEST_GLIBC[1]}_{OLDEST_GLIBC[2]}"


def wheel(machine):
    found = sorted(WHEEL_DIR.glob(f"notification_actions_linux-*-py3-none-manylinux_2_*_{machine}.whl"))
    assert len(found) == 1, f"one {machine} wheel in {WHEEL_DIR} (scripts/wheels makes it): {found}"
    return found[0]


@pytest.fixture(scope="session")
def venv(tmp_path_factory):
    """A fresh environment with the wheel installed from the file alone."""
    home = tmp_path_factory.mktemp("venv")
    subprocess.run([sys.executable, "-m", "venv", str(home)], check=True)
    subprocess.run([str(home / "bin" / "python"), "-m", "pip", "install", "--no-index", "--quiet",
                    "--disable-pip-version-check", str(wheel(MACHINE))], check=True)
    return home / "bin" / "python"


def user_environment(address):
    """What a user's session gives: a bus, a PATH without the program, and
    no NOTIFICATION_BRIDGE, so that the wheel's own copy runs."""
    return {"DBUS_SESSION_BUS_ADDRESS": address, "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}
