"""The installed package's ten-line examples on a real server: xfce4-notifyd,
on a display and private bus of its own, shows the notification with its
two buttons, the pointer presses the second, and each example reports its
label. scripts/test-node runs it with NOTIFICATION_ACTIONS_PROJECT, the
empty project that the tarball was installed into.
"""

import os
import select
import signal
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "tests" / "examples"))

# First: the examples' tests make the real-server and integration harnesses importable.
from test_examples import real_server  # noqa: E402
from bridge_process import WAIT  # noqa: E402
from xfce4_notifyd import Xfce4Notifyd  # noqa: E402

PROJECT = os.environ.get("NOTIFICATION_ACTIONS_PROJECT")


@pytest.fixture(scope="module")
def xfce4_notifyd():
    yield from real_server(Xfce4Notifyd)


@pytest.mark.skipif(not PROJECT, reason="NOTIFICATION_ACTIONS_PROJECT is not set (scripts/test-node sets it)")
@pytest.mark.parametrize("script", ["notify.cjs", "notify.mjs"])
def test_the_label_of_the_button_a_pointer_pressed_is_reported(xfce4_notifyd, script):
    # No NOTIFICATION_BRIDGE: the program is the one the package carries.
    env = {**os.environ, "DBUS_SESSION_BUS_ADDRESS": xfce4_notifyd.desktop.bus_address, "NOTIFICATION_BRIDGE": ""}
    example = subprocess.Popen(["node", script], cwd=PROJECT, env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        ready, _, _ = select.select([example.stdout], [], [], 4 * WAIT)
        assert ready, "the example reported nothing"
        first = example.stdout.readline()
        assert first.startswith("shown "), first + example.stderr.read()
        notification_id = int(first.split()[1])
        xfce4_notifyd.wait_shown(notification_id)
        xfce4_notifyd.press_button(notification_id, 1)
        stdout, stderr = example.communicate(timeout=4 * WAIT)
    finally:
        if example.poll() is None:
            os.killpg(example.pid, signal.SIGKILL)
            example.wait()
    # The outcome is printed once known: before or after `closed`, which follows it at once.
    assert (example.returncode, sorted(stdout.splitlines()), stderr) == (0, sorted([
        'event {"event":"action","index":1,"label":"Dismiss"}',
        'event {"event":"closed"}',
        'outcome {"event":"action","index":1,"label":"Dismiss"}',
    ]), "")
