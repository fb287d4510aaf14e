"""The packaged programs and packages on Debian 11 (glibc 2.31, libdbus
1.12, GCC 10's libgcc_s), inside its root: both programs (the arm64 one
under qemu) for every outcome against the mock server and for a press on
xfce4-notifyd, a probe linked as they are running its constructors, the
four ten-line parents through the npm package and the wheel installed
there, and the machine's own build, which needs a newer glibc, refused by
the loader (so the root is the old system it claims to be)."""

import json
import os
import signal
import subprocess
import sys

import pytest

from conftest import (ARM64_SYSROOT, HERE, PROGRAMS, REPO_ROOT, X64_SYSROOT, WORK_IN_ROOT, NotificationServer, bridge_env, in_root,
                      run_in_root)
from bridge_process import CLICK, CLOSED, WAIT, action, request_line, shown, wait_until

sys.path.insert(0, str(REPO_ROOT / "tests" / "examples"))
from test_examples import real_server  # noqa: E402
from xfce4_notifyd import Xfce4Notifyd  # noqa: E402

ID = 41  # the mock server's first id
TWO_ACTIONS = request_line(actions=["A", "B"])
REPLY_REQUEST = json.dumps({"title": "T", "body": "B", "actions": ["A"], "reply": {"label": "Reply"}}) + "\n"


def line(**members):
    return json.dumps(members, ensure_ascii=False, separators=(",", ":")) + "\n"


def keep_the_id(server):
    """A replacing Notify answers with the id it replaces, as most servers do."""
    server.set_method("Notify", NotificationServer.NOTIFY_SIGNATURE, "u", f"ret = args[1] if args[1] else {ID}")


UPDATED = line(event="updated", notification_id=ID)


def update_then_close(bridge, server, bus):
    bridge.write(line(update={"title": "T2", "body": "B2"}))
    bridge.wait_for_stdout(shown(ID) + UPDATED)
    bridge.write("close\n")


# What the test does once the program reported `shown`, and the lines that
# follow: every way a run ends, and the conversation in between.
OUTCOMES = {
    "click": (lambda bridge, server, bus: server.emit("ActionInvoked", "us", [ID, "default"]), CLICK + CLOSED),
    "action": (lambda bridge, server, bus: server.emit("ActionInvoked", "us", [ID, "action-1"]), action(1) + CLOSED),
    "closed": (lambda bridge, server, bus: server.emit("NotificationClosed", "uu", [ID, 2]), CLOSED),
    "close": (lambda bridge, server, bus: bridge.write("close\n"), CLOSED),
    "end-of-input": (lambda bridge, server, bus: bridge.close_stdin(), ""),
    "update": (update_then_close, UPDATED + CLOSED),
    "reply": (lambda bridge, server, bus: server.emit("NotificationReplied", "us", [ID, "On my way"],
                                                      destination=bus.bridge_name()),
              line(event="reply", text="On my way") + CLOSED),
}


@pytest.mark.parametrize("outcome", sorted(OUTCOMES))
def test_every_outcome_on_the_mock_server(program_in_root, bus, server, start_bridge, outcome):
    act, expected = OUTCOMES[outcome]
    if outcome == "update":
        keep_the_id(server)
    if outcome == "reply":
        server.set_capabilities(["body", "actions", "inline-reply"])
    bridge = start_bridge(bridge_env(bus.address))
    bridge.write(REPLY_REQUEST if outcome == "reply" else TWO_ACTIONS)
    bridge.wait_for_stdout(shown(ID))
    act(bridge, server, bus)
    assert bridge.finish() == 0, bridge.stderr
    assert (bridge.stdout, bridge.stderr) == (shown(ID) + expected, "")


@pytest.fixture(scope="module")
def xfce4_notifyd():
    yield from real_server(Xfce4Notifyd)


def test_a_press_on_xfce4_notifyd(program_in_root, xfce4_notifyd, start_bridge):
    bridge = start_bridge(bridge_env(xfce4_notifyd.desktop.bus_address))
    bridge.write(TWO_ACTIONS)
    notification_id = json.loads(bridge.wait_for_lines(1)[0])["notification_id"]
    xfce4_notifyd.wait_shown(notification_id)
    xfce4_notifyd.press_button(notification_id, 1)
    assert bridge.finish() == 0, bridge.stderr
    assert (bridge.stdout, bridge.stderr) == (shown(notification_id) + action(1) + CLOSED, "")


@pytest.mark.parametrize("arch", sorted(PROGRAMS))
def test_the_start_up_code_runs_the_constructors(arch):
    # The probe is linked as the packaged program of its architecture.
    probe = f"/src/build/prebuilt/cmake-floor-{arch}/constructors-probe"
    if arch == "arm64" and not ARM64_SYSROOT:
        pytest.skip("ARM64_SYSROOT is not set (scripts/test-debian11 sets it)")
    result = run_in_root([*PROGRAMS[arch][:-1], probe], bound=[ARM64_SYSROOT] if arch == "arm64" else [],
                         timeout=120)
    assert (result.returncode, result.stdout, result.stderr) == (0, "constructors ran\n", "")


def test_the_machines_start_up_files_would_skip_the_constructors(tmp_path):
    # What cmake/glibc-floor.cmake guards against with -B: with --sysroot
    # and -L into the sysroot, but no -B, GCC links Debian 12's start-up
    # files, and the program starts on glibc 2.31 without its constructors.
    # check-glibc sees it; no symbol version does.
    if not X64_SYSROOT:
        pytest.skip("X64_SYSROOT is not set (scripts/test-debian11 sets it)")
    probe = tmp_path / "constructors-probe"
    libraries = [f"-L{X64_SYSROOT}/{folder}/x86_64-linux-gnu" for folder in ("usr/lib", "lib")]
    subprocess.run(["g++", "-std=c++23", "-O2", f"--sysroot={X64_SYSROOT}", *libraries, "-static-libstdc++",
                    str(HERE / "constructors_probe.cpp"), "-o", str(probe)], check=True)
    result = run_in_root([str(probe)], bound=[str(tmp_path)], timeout=120)
    assert (result.returncode, result.stdout) == (1, "constructors did not run\n"), result.stderr
    check = subprocess.run([str(REPO_ROOT / "scripts" / "check-glibc"), str(probe)], capture_output=True, text=True)
    assert check.returncode == 1 and "its start-up code passes no constructor function" in check.stderr, check.stderr


def test_the_machines_own_build_needs_a_newer_glibc():
    # The machine's build links GCC 12's libgcc and glibc 2.36's start-up
    # files: Debian 11's loader refuses it, as any system before glibc 2.35.
    program = REPO_ROOT / "build" / "notification-actions-linux"
    assert program.is_file(), f"{program} is not built (scripts/build)"
    result = run_in_root(["/src/build/notification-actions-linux", "--version"], timeout=60)
    assert result.returncode != 0
    assert "version `GLIBC_2.35' not found" in result.stderr, result.stderr


# The ten-line parents, each run inside the root with the package installed
# there: the printed lines after the second button is pressed.
NODE_LINES = ['event {"event":"action","index":1,"label":"Dismiss"}', 'event {"event":"closed"}',
              'outcome {"event":"action","index":1,"label":"Dismiss"}']
PARENTS = {
    "node-notify.cjs": (f"{WORK_IN_ROOT}/node-project", ["node", "notify.cjs"], NODE_LINES),
    "node-notify.mjs": (f"{WORK_IN_ROOT}/node-project", ["node", "notify.mjs"], NODE_LINES),
    "python-notify_blocking.py": ("/src/bindings/python/examples",
                                  [f"{WORK_IN_ROOT}/venv/bin/python", "notify_blocking.py"],
                                  ["Action(index=1, label='Dismiss', activation_token=None)"]),
    "python-notify_asyncio.py": ("/src/bindings/python/examples",
                                 [f"{WORK_IN_ROOT}/venv/bin/python", "notify_asyncio.py"],
                                 ["Action(index=1, label='Dismiss', activation_token=None)"]),
}


@pytest.mark.parametrize("parent", sorted(PARENTS))
def test_the_ten_line_parents_through_the_installed_packages(bus, server, parent):
    directory, command, expected = PARENTS[parent]
    # No NOTIFICATION_BRIDGE: the program is the one the package carries.
    command_line, env = in_root(["/bin/sh", "-c", f'cd "{directory}" && exec "$@"', "sh", *command], bus.address)
    example = subprocess.Popen(command_line, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        wait_until(lambda: "Notify" in server.calls() or example.poll() is not None, "Notify", timeout=6 * WAIT)
        server.emit("ActionInvoked", "us", [ID, "action-1"])
        stdout, stderr = example.communicate(timeout=6 * WAIT)
    finally:
        if example.poll() is None:
            os.killpg(example.pid, signal.SIGKILL)
            example.wait()
    lines = stdout.splitlines()
    if parent.startswith("node"):
        # The outcome is printed once known: before or after `closed`, which follows it at once.
        assert lines[:1] == [f"shown {ID}"], stdout + stderr
        lines = sorted(lines[1:])
    assert (example.returncode, lines, stderr) == (0, sorted(expected), "")
