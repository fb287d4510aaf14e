"""The x86_64 wheel as a user gets it: installed offline into a fresh
virtual environment, where the two ten-line examples run the program that
the wheel carries against a mock notification server, for every outcome.
The wheels are made by scripts/wheels (in $WHEEL_DIR, else build/wheels)."""

import os
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

from conftest import EXAMPLES, MANYLINUX, REPO_ROOT, UNREACHABLE_BUS, user_environment, wait_until, wheel


FIND = "import notification_actions_linux as n; print(n.find_program())"


@pytest.mark.parametrize("variable", [None, "/opt/bridge"], ids=["the-wheels-copy", "NOTIFICATION_BRIDGE-first"])
def test_the_program_is_the_variables_then_the_wheels(venv, variable):
    env = user_environment(UNREACHABLE_BUS)
    if variable:
        env["NOTIFICATION_BRIDGE"] = variable
    result = subprocess.run([str(venv), "-c", FIND], env=env, capture_output=True, text=True, check=True)
    program = Path(result.stdout.strip())
    if variable:
        assert program == Path(variable)
    else:
        assert program.is_relative_to(venv.parents[1]) and os.access(program, os.X_OK), program


def test_without_a_copy_of_its_own_the_program_is_found_on_path(tmp_path):
    # The package from the source tree carries no program.
    (tmp_path / "notification-actions-linux").write_text("#!/bin/sh\n")
    (tmp_path / "notification-actions-linux").chmod(0o755)
    env = {"PATH": f"{tmp_path}:/usr/bin:/bin", "PYTHONPATH": str(EXAMPLES.parent / "src")}
    result = subprocess.run([sys.executable, "-c", FIND], env=env, capture_output=True, text=True, check=True)
    assert result.stdout == f"{tmp_path}/notification-actions-linux\n"


@pytest.mark.parametrize("machine, elf_machine", [("x86_64", 62), ("aarch64", 183)])
def test_each_wheel_carries_the_program_of_its_machine(machine, elf_machine):
    with zipfile.ZipFile(wheel(machine)) as archive:
        info = archive.getinfo("notification_actions_linux/_bin/notification-actions-linux")
        header = archive.read(info)[:20]
        tag = archive.read(next(n for n in archive.namelist() if n.endswith(".dist-info/WHEEL"))).decode()
    assert header[:4] == b"\x7fELF" and int.from_bytes(header[18:20], "little") == elf_machine
    assert info.external_attr >> 16 & 0o777 == 0o755
    assert f"Tag: py3-none-{MANYLINUX}_{machine}\n" in tag


@pytest.mark.parametrize("machine", ["x86_64", "aarch64"])
def test_each_wheel_carries_the_schema_of_the_line_protocol(machine):
    with zipfile.ZipFile(wheel(machine)) as archive:
        carried = archive.read("notification_actions_linux/schema.json")
    assert carried == (REPO_ROOT / "schema" / "notification-actions-linux.schema.json").read_bytes()


def run_example(venv, example, address, *args):
    return subprocess.Popen([str(venv), str(EXAMPLES / example), *args], env=user_environment(address),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


EXAMPLE_NAMES = ["notify_blocking.py", "notify_asyncio.py"]


@pytest.mark.parametrize("example", EXAMPLE_NAMES)
@pytest.mark.parametrize("signal, args, printed", [
    ("ActionInvoked", [41, "default"], "Click(activation_token=None)"),
    ("ActionInvoked", [41, "action-0"], "Action(index=0, label='Open log', activation_token=None)"),
    ("ActionInvoked", [41, "action-1"], "Action(index=1, label='Dismiss', activation_token=None)"),
    ("NotificationClosed", [41, 2], "Closed(withdrawn=None)"),
    (None, None, "Closed(withdrawn='timeout')"),
], ids=["click", "first-button", "second-button", "dismissed", "timeout"])
def test_every_outcome_through_the_installed_wheel(venv, on_bus, server, example, signal, args, printed):
    script = run_example(venv, example, on_bus.address, "0.5" if signal is None else "60")
    try:
        wait_until(lambda: on_bus.bridge_names(), "the program's connection", timeout=30)
        if signal is not None:
            wait_until(lambda: "Notify" in server.calls(), "Notify", timeout=30)
            server.emit(signal, "us" if signal == "ActionInvoked" else "uu", args)
        out, err = script.communicate(timeout=30)
    finally:
        script.kill()
    assert (script.returncode, out, err) == (0, printed + "\n", "")
    if signal != "NotificationClosed":
        assert "CloseNotification" in server.calls()


@pytest.mark.parametrize("example", EXAMPLE_NAMES)
def test_unavailable_through_the_installed_wheel(venv, bus, example):
    script = run_example(venv, example, bus.address)
    out, err = script.communicate(timeout=30)
    assert (script.returncode, out, err) == (0, "unavailable: notification-capabilities-unavailable\n", "")


@pytest.mark.parametrize("example", EXAMPLE_NAMES)
def test_a_failure_through_the_installed_wheel(venv, tmp_path, example):
    # The title is too long for the program, which says so.
    script = tmp_path / example
    script.write_text((EXAMPLES / example).read_text().replace('"Build finished"', '"T" * 1025'))
    result = subprocess.run([str(venv), str(script)], env=user_environment(UNREACHABLE_BUS),
                            capture_output=True, text=True, timeout=30)
    assert result.returncode == 1
    assert result.stderr.rstrip().endswith(
        "BridgeError: notification title must contain between 1 and 1024 bytes"), result.stderr


def test_the_aarch64_wheel_installs_for_its_machine_and_its_program_serves(tmp_path, on_bus, server):
    # pip takes the wheel for an aarch64 machine; its program runs under
    # qemu-aarch64 with the arm64 libraries of scripts/arm64-root.
    root = os.environ.get("ARM64_ROOT")
    if not root:
        pytest.skip("ARM64_ROOT is not set (scripts/test sets it where scripts/arm64-root made the root)")
    target = tmp_path / "site"
    subprocess.run([sys.executable, "-m", "pip", "install", "--no-index", "--quiet", "--disable-pip-version-check",
                    "--platform", f"{MANYLINUX}_aarch64", "--only-binary=:all:", "--target", str(target),
                    str(wheel("aarch64"))], check=True)
    program = target / "notification_actions_linux" / "_bin" / "notification-actions-linux"
    emulated = tmp_path / "bridge"
    emulated.write_text(f'#!/bin/sh\nexec qemu-aarch64 -L "{root}" "{program}"\n')
    emulated.chmod(0o755)
    import notification_actions_linux as nal
    with nal.show("T", "B", ["A"], bridge=str(emulated), shown_within=30) as notification:
        server.emit("ActionInvoked", "us", [notification.notification_id, "action-0"])
        assert notification.wait() == nal.Action(0, "A")
