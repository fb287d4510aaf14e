"""The parents in examples/, run as an application author would run them:
every outcome each one handles, both ways to withdraw, a server that never
answers, and a Ctrl-C in the terminal, so that the examples cannot drift
from the bridge.

The outcomes are made on dunst, a real notification server on its own
display and private bus, pressed as a user presses it; notify-osd, which has
no buttons, gives "unavailable". A private bus with no server, an
unreachable one, a name owner that never answers and a bad request give the
rest.
"""

import ast
import os
import select
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "servers"))

from harness import Desktop  # noqa: E402  (first: it makes the integration tests' modules importable)
from bridge_process import BRIDGE_BINARY, WAIT, bridge_environment, wait_until  # noqa: E402
from conftest import UNREACHABLE_BUS, bus, test_deadline  # noqa: E402,F401
from driver import ServerUnavailable  # noqa: E402
from dunst import Dunst  # noqa: E402
from notify_osd import NotifyOsd  # noqa: E402
from private_bus import NOTIFICATIONS  # noqa: E402

REPO_ROOT = Path(__file__).resolve().parents[2]
EXAMPLES = REPO_ROOT / "examples"
CPP_EXAMPLE = Path(os.environ.get("CPP_EXAMPLE") or REPO_ROOT / "build" / "examples" / "notify_example")

PARENTS = {
    "python": ["/usr/bin/python3", str(EXAMPLES / "notify.py")],
    "node": ["node", str(EXAMPLES / "notify.mjs")],
    "cpp": [str(CPP_EXAMPLE)],
}

# The name and icon each example sends (Notify's app_name and app_icon): an
# icon file that the example ships.
IDENTITY = {
    "python": ("Python example", EXAMPLES / "notify-example.png"),
    "cpp": ("C++ example", CPP_EXAMPLE.parent / "notify-example.png"),
}

BODY = "Saved <notes>.txt & more"
# What the parent sends for BODY: escaped, so that it shows as typed.
BODY_SENT = "Saved &lt;notes&gt;.txt &amp; more"


def real_server(driver_class):
    """A real server on its own display and bus, for all the tests of this
    module; skipped, with the reason, where it cannot start."""
    desktop = Desktop(f"examples-{driver_class.name}")
    driver = driver_class()
    try:
        try:
            driver.start(desktop)
        except ServerUnavailable as reason:
            pytest.skip(f"{driver_class.name} cannot run here: {reason}")
        yield driver
    finally:
        driver.stop()
        desktop.close()


@pytest.fixture(scope="module")
def dunst():
    yield from real_server(Dunst)


@pytest.fixture(scope="module")
def notify_osd():
    yield from real_server(NotifyOsd)


def last_notify_call(bus):
    bus.monitor_caught_up()
    return [m for m in bus.monitor.snapshot() if m["type"] == "method_call" and m["member"] == "Notify"][-1]


class Parent:
    """One run of an example parent, in a session of its own as if started
    from its own terminal."""

    def __init__(self, language, args, address, bridge=BRIDGE_BINARY):
        env = bridge_environment(DBUS_SESSION_BUS_ADDRESS=address, NOTIFICATION_BRIDGE=str(bridge),
                                 PATH=os.environ["PATH"])
        self.proc = subprocess.Popen(PARENTS[language] + list(args), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                                     start_new_session=True)
        self.out, self.err = b"", b""

    def _pump(self, timeout):
        streams = [s for s in (self.proc.stdout, self.proc.stderr) if not s.closed]
        ready, _, _ = select.select(streams, [], [], timeout)
        for stream in ready:
            chunk = os.read(stream.fileno(), 65536)
            if not chunk:
                stream.close()
            elif stream is self.proc.stdout:
                self.out += chunk
            else:
                self.err += chunk

    def line(self, timeout=WAIT):
        """The next line of standard output that has not been taken yet."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self.out and not self.proc.stdout.closed and time.monotonic() < deadline:
            self._pump(deadline - time.monotonic())
        assert b"\n" in self.out, f"no line from the parent: {self.out!r}, stderr {self.err!r}"
        line, self.out = self.out.split(b"\n", 1)
        return line.decode()

    def finish(self, timeout=WAIT):
        """Waits for the parent to end; returns (status, rest of stdout, stderr)."""
        deadline = time.monotonic() + timeout
        while not (self.proc.stdout.closed and self.proc.stderr.closed):
            assert time.monotonic() < deadline, f"parent still running: {self.out!r}, {self.err!r}"
            self._pump(deadline - time.monotonic())
        return self.proc.wait(timeout), self.out.decode(), self.err.decode()

    def kill(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()


@pytest.fixture(params=sorted(PARENTS))
def language(request):
    return request.param


@pytest.fixture
def run_parent(language):
    parents = []

    def run(args, address, **options):
        parents.append(Parent(language, args, address, **options))
        return parents[-1]

    yield run
    for parent in parents:
        parent.kill()


def shown(parent):
    line = parent.line()
    assert line.startswith("shown "), line
    return int(line.split()[1])


@pytest.mark.parametrize("act, lines", [
    (lambda d, n: d.press_default(n), "clicked\nclosed\n"),
    (lambda d, n: d.press_button(n, 0), "chose 0 Open\nclosed\n"),
    (lambda d, n: d.press_button(n, 1), "chose 1 Later\nclosed\n"),
    (lambda d, n: d.close_by_server(n), "closed\n"),
], ids=["click", "first-button", "second-button", "closed-by-server"])
def test_each_outcome_is_reported(dunst, language, run_parent, act, lines):
    parent = run_parent(["Build done", BODY, "Open", "Later"], dunst.desktop.bus_address)
    notification_id = shown(parent)
    dunst.wait_shown(notification_id)
    act(dunst, notification_id)
    assert parent.finish() == (0, lines, "")
    wait_until(lambda: not dunst.is_shown(notification_id), "the notification to be gone")
    notify = last_notify_call(dunst.desktop.bus)
    assert notify["args"][3:6] == ["Build done", BODY_SENT, ["default", "View", "action-0", "Open", "action-1", "Later"]]
    if language in IDENTITY:
        name, icon = IDENTITY[language]
        assert (notify["args"][0], notify["args"][2]) == (name, str(icon))
        assert icon.read_bytes().startswith(b"\x89PNG")


def test_the_python_example_reads_as_python_3_9(tmp_path):
    # The syntax of later releases (match, except*, ...) would stop it there,
    # and mypy knows which calls and arguments came later (process_group, ...).
    ast.parse((EXAMPLES / "notify.py").read_text(), feature_version=(3, 9))
    checked = subprocess.run(
        [sys.executable, "-m", "mypy", "--python-version", "3.9", "--cache-dir", str(tmp_path),
         "--no-error-summary", str(EXAMPLES / "notify.py")], capture_output=True, text=True)
    assert (checked.returncode, checked.stdout, checked.stderr) == (0, "", "")


@pytest.mark.parametrize("option, lines", [
    ("--close-after", "withdrawing with close\nclosed\n"),
    ("--end-after", "withdrawing by ending input\n"),
])
def test_the_parent_withdraws_the_notification(dunst, run_parent, option, lines):
    # Long enough for the check that dunst shows it, a few dunstctl runs, to
    # come before the withdrawal on a loaded machine.
    parent = run_parent([option, "3", "T", "B", "Open"], dunst.desktop.bus_address)
    notification_id = shown(parent)
    dunst.wait_shown(notification_id)
    assert parent.finish() == (0, lines, "")
    wait_until(lambda: not dunst.is_shown(notification_id), "the notification to be withdrawn")


@pytest.mark.parametrize("address, reason", [
    (lambda request: request.getfixturevalue("notify_osd").desktop.bus_address, "notification-actions-unsupported"),
    (lambda request: request.getfixturevalue("bus").address, "notification-capabilities-unavailable"),
    (lambda request: UNREACHABLE_BUS, "session-bus-unavailable"),
], ids=["no-actions", "no-server", "no-bus"])
def test_unavailable_falls_back(request, run_parent, address, reason):
    parent = run_parent(["T", "B", "Open"], address(request))
    assert parent.finish() == (0, f"unavailable {reason}: T: B\n", "")


@pytest.mark.parametrize("args, error", [
    (["", "B", "Open"], "notification title must contain between 1 and 1024 bytes"),
    (["T", "B", "1", "2", "3", "4", "5"], "notification must contain between 1 and 4 actions"),
])
def test_a_failure_reports_the_bridges_status_and_error_line(run_parent, args, error):
    parent = run_parent(args, UNREACHABLE_BUS)
    assert parent.finish() == (1, f"failed: {args[0]}: B\n", f"bridge failed with status 1: {error}\n")


def unexecutable_copy(directory):
    """The bridge itself, without execute permission."""
    copy = directory / "bridge"
    copy.write_bytes(BRIDGE_BINARY.read_bytes())
    copy.chmod(0o644)
    return copy


@pytest.mark.parametrize("make_bridge, cause", [
    (lambda directory: directory / "missing", ("No such file or directory", "ENOENT")),
    (lambda directory: directory, ("Permission denied", "EACCES")),
    (unexecutable_copy, ("Permission denied", "EACCES")),
], ids=["missing", "a-directory", "not-executable"])
def test_a_bridge_that_cannot_start_is_a_failure(run_parent, tmp_path, make_bridge, cause):
    bridge = make_bridge(tmp_path)
    parent = run_parent(["T", "B", "Open"], UNREACHABLE_BUS, bridge=bridge)
    status, stdout, stderr = parent.finish()
    assert (status, stdout) == (1, "failed: T: B\n")
    assert stderr.startswith(f"cannot start the bridge {bridge}: ") and stderr.count("\n") == 1, stderr
    assert any(word in stderr for word in cause), stderr


def test_a_server_that_never_answers_is_given_up_on(bus, run_parent):
    # Owns the name and never reads: GetCapabilities waits for ever.
    silent = bus.connect()
    silent.request_name(NOTIFICATIONS)
    bus.helper_names.add(silent.get_unique_name())
    parent = run_parent(["--shown-within", "1", "T", "B", "Open"], bus.address)
    assert parent.finish() == (0, "no answer within 1 s: T: B\n", "")
    bus.wait_gone(bus.bridge_name())


def test_ctrl_c_in_the_terminal_withdraws_the_notification(dunst, run_parent):
    parent = run_parent(["T", "B", "Open"], dunst.desktop.bus_address)
    notification_id = shown(parent)
    dunst.wait_shown(notification_id)
    # A terminal signals its whole foreground process group; the bridge,
    # in a group of its own, sees its parent go and withdraws the
    # notification, which a killed bridge would have left on screen.
    os.killpg(parent.proc.pid, signal.SIGINT)
    parent.finish()
    wait_until(lambda: not dunst.is_shown(notification_id), "the notification to be withdrawn")
