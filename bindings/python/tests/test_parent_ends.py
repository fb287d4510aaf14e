"""The notification is withdrawn however the Python parent lets go of it:
killed with SIGKILL, interrupted by Ctrl-C in its terminal, ending without
a word, or cancelling the asyncio task that waits for the outcome. The mock
server must see CloseNotification from the program each time."""

import os
import signal
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from conftest import WAIT, close_calls, wait_until

SOURCE = Path(__file__).resolve().parents[1] / "src"

SHOW = {
    "blocking": """
        import notification_actions_linux as nal
        n = nal.show("T", "B", ["A"])
        print("shown", n.notification_id, flush=True)
    """,
    "asyncio": """
        import asyncio
        import notification_actions_linux as nal
        async def main():
            n = await nal.show_async("T", "B", ["A"])
            print("shown", n.notification_id, flush=True)
            {then}
        asyncio.run(main())
    """,
}

# What the parent does once the notification is shown.
THEN = {
    "sleeps": "import time; time.sleep(60)",
    "returns": "pass",
}


def parent_script(api, then):
    if api == "blocking":
        return textwrap.dedent(SHOW[api]) + THEN[then] + "\n"
    return textwrap.dedent(SHOW[api]).replace("{then}", THEN[then].replace("time.sleep(60)",
                                                                           "await asyncio.sleep(60)"))


def start_parent(script):
    """The parent in a session of its own, as if started from its terminal."""
    env = {**os.environ, "PYTHONPATH": str(SOURCE)}
    proc = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, env=env,
                            start_new_session=True)
    assert proc.stdout.readline().split()[0] == b"shown"
    return proc


@pytest.mark.parametrize("api", ["blocking", "asyncio"])
@pytest.mark.parametrize("end", [
    lambda proc: os.kill(proc.pid, signal.SIGKILL),
    lambda proc: os.killpg(proc.pid, signal.SIGINT),
    None,
], ids=["sigkill", "ctrl-c", "returns"])
def test_a_parent_that_ends_withdraws_its_notification(on_bus, server, api, end):
    proc = start_parent(parent_script(api, "sleeps" if end else "returns"))
    try:
        if end is not None:
            end(proc)
        proc.wait(WAIT)
        wait_until(lambda: close_calls(on_bus), "CloseNotification from the orphaned program", timeout=30)
        on_bus.wait_gone(on_bus.bridge_name())
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def test_cancelling_the_task_that_waits_withdraws_the_notification(on_bus, server):
    script = textwrap.dedent("""
        import asyncio
        import notification_actions_linux as nal
        async def main():
            n = await nal.show_async("T", "B", ["A"])
            task = asyncio.ensure_future(n.outcome())
            await asyncio.sleep(0.2)
            task.cancel()
            await asyncio.sleep(60)
        asyncio.run(main())
    """)
    env = {**os.environ, "PYTHONPATH": str(SOURCE)}
    proc = subprocess.Popen([sys.executable, "-c", script], env=env)
    try:
        wait_until(lambda: close_calls(on_bus), "CloseNotification after the cancel", timeout=30)
        assert proc.poll() is None, "the parent itself goes on"
    finally:
        proc.kill()
        proc.wait()
