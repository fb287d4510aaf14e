"""The installed wheel's two ten-line examples on a real notification
server, xfce4-notifyd on a private display and bus of its own (the driver of
tests/servers), with its buttons pressed as a user presses them. Skipped,
with the reason, where the server is not installed (scripts/test installs
it in its real-server phase, before this one)."""

import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "tests" / "examples"))

# The examples' tests start a real server for a module, and make the
# real-server harness importable.
from test_examples import real_server  # noqa: E402
from xfce4_notifyd import Xfce4Notifyd  # noqa: E402

from conftest import EXAMPLES, user_environment, wait_until  # noqa: E402


@pytest.fixture(scope="module")
def xfce4_notifyd():
    yield from real_server(Xfce4Notifyd)


def answered_notify(bus, calls_before):
    """The id of the first Notify call after `calls_before` of them, once answered."""
    messages = bus.monitor.snapshot()
    calls = [m for m in messages if m["type"] == "method_call" and m["member"] == "Notify"]
    if len(calls) <= calls_before:
        return None
    call = calls[calls_before]
    return next((m["args"][0] for m in messages if m["type"] == "method_return"
                 and m["destination"] == call["sender"] and m["reply_serial"] == call["serial"]), None)


@pytest.mark.parametrize("example", ["notify_blocking.py", "notify_asyncio.py"])
@pytest.mark.parametrize("press, printed", [
    (lambda driver, n: driver.press_default(n), "Click(activation_token=None)"),
    (lambda driver, n: driver.press_button(n, 1), "Action(index=1, label='Dismiss', activation_token=None)"),
], ids=["click", "second-button"])
def test_a_press_on_a_real_server_reaches_the_script(xfce4_notifyd, venv, example, press, printed):
    bus = xfce4_notifyd.desktop.bus
    before = len([m for m in bus.monitor.snapshot() if m["type"] == "method_call" and m["member"] == "Notify"])
    script = subprocess.Popen([str(venv), str(EXAMPLES / example)],
                              env=user_environment(xfce4_notifyd.desktop.bus_address),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        notification_id = wait_until(lambda: answered_notify(bus, before), "the example's notification", timeout=30)
        xfce4_notifyd.wait_shown(notification_id)
        press(xfce4_notifyd, notification_id)
        out, err = script.communicate(timeout=30)
    finally:
        script.kill()
    assert (script.returncode, out, err) == (0, printed + "\n", "")
    wait_until(lambda: not xfce4_notifyd.is_shown(notification_id), "the notification to be gone")
