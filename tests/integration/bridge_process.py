"""Runs the built bridge as a parent application does, with bounded waits.

Shared by the tests against the mock server (tests/integration) and against
real notification servers (tests/servers).
"""

import json
import os
import resource
import select
import signal
import subprocess
import time
from contextlib import contextmanager
from pathlib import Path

REPO_ROOT = Path(__file__).resolve().parents[2]
BRIDGE_BINARY = Path(os.environ.get("BRIDGE_BINARY") or REPO_ROOT / "build" / "notification-actions-linux")

# Upper bound for any single wait on the bridge, the bus or a helper;
# BRIDGE_TEST_WAIT raises it for a program that runs emulated.
WAIT = float(os.environ.get("BRIDGE_TEST_WAIT") or 5.0)
# Upper bound for a helper of the harness to start or answer: the monitor and
# the mock server are Python processes that load dbus and GLib, which takes
# seconds on a loaded machine. Only a helper that hangs ever waits this long.
HELPER_WAIT = 30.0


def stop_process(proc):
    """Asks a helper process to end, and makes sure that it has."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(WAIT)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(WAIT)


def request_line(title="T", body="B", actions=("A",)):
    return json.dumps({"title": title, "body": body, "actions": list(actions)}, ensure_ascii=False) + "\n"


def shown(notification_id):
    return '{"event":"shown","notification_id":%d}\n' % notification_id


CLICK = '{"event":"click"}\n'
CLOSED = '{"event":"closed"}\n'


def action(index):
    return '{"event":"action","index":%d}\n' % index


def unavailable(reason):
    return '{"event":"unavailable","reason":"%s"}\n' % reason


def bridge_environment(**variables):
    """A minimal environment: only what is given (plus sanitizer settings),
    so nothing can lead the bridge to the user's own bus."""
    env = {k: v for k, v in os.environ.items() if k.split("_")[0] in ("ASAN", "UBSAN", "LSAN")}
    env.update({k: v for k, v in variables.items() if v is not None})
    return env



@contextmanager
def deadline(seconds):
    """Raises TimeoutError in the block once `seconds` have passed: a
    backstop for a test, in case a wait was forgotten somewhere."""
    def expired(_signum, _frame):
        raise TimeoutError(f"test still running after {seconds} s")

    previous = signal.signal(signal.SIGALRM, expired)
    signal.alarm(seconds)
    try:
        yield
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, previous)


def poll(predicate, timeout, step=0.01, check=None):
    """The first true value of predicate(), or None once `timeout` seconds
    have passed. `check`, when given, is called between tries and may raise
    to end the wait early."""
    deadline = time.monotonic() + timeout
    while True:
        result = predicate()
        if result:
            return result
        if check is not None:
            check()
        if time.monotonic() > deadline:
            return None
        time.sleep(step)


def wait_until(predicate, what, timeout=WAIT, step=0.01, check=None):
    """The first true value of predicate(); fails the test when none comes
    within `timeout` seconds."""
    result = poll(predicate, timeout, step, check)
    if not result:
        raise AssertionError(f"timed out after {timeout} s waiting for {what}")
    return result


class Bridge:
    """One run of the bridge with its three standard streams.

    Output is collected without threads (select on the pipes), so the test
    can close its end of standard output and the bridge sees a real broken
    pipe. `close_fds_at_start` names descriptors (0, 1, 2) that the child
    starts with closed; `limits` maps resources of `resource.setrlimit`
    to the (soft, hard) pair the child starts with. `input_ahead` is written
    into standard input before the child starts (so it is there even for a
    child that exits at once without reading it, and no write can meet a
    closed pipe); standard input stays open after it. `command` runs
    another command line in place of the bridge's (the bridge inside a
    sandbox).
    """

    def __init__(self, env, args=(), close_fds_at_start=(), nonblocking_stdin=False, input_ahead=b"",
                 limits=None, command=None):
        assert BRIDGE_BINARY.is_file(), f"bridge binary not built: {BRIDGE_BINARY}"

        def set_up_child():
            for fd in close_fds_at_start:
                os.close(fd)
            for which, pair in (limits or {}).items():
                resource.setrlimit(which, pair)

        stdin = subprocess.PIPE
        if isinstance(input_ahead, str):
            input_ahead = input_ahead.encode()
        own_pipe = nonblocking_stdin or input_ahead
        if own_pipe:
            stdin, stdin_writer = os.pipe()
            # One page at most, which any pipe holds: the write cannot block.
            assert len(input_ahead) <= 4096
            if input_ahead:
                os.write(stdin_writer, input_ahead)
        if nonblocking_stdin:
            # O_NONBLOCK belongs to the open pipe end, so the child gets it.
            os.set_blocking(stdin, False)
        self.proc = subprocess.Popen(
            command or [str(BRIDGE_BINARY), *args],
            stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=env, preexec_fn=set_up_child if close_fds_at_start or limits else None)
        if own_pipe:
            os.close(stdin)
            self._stdin = os.fdopen(stdin_writer, "wb")
        else:
            self._stdin = self.proc.stdin
        self._out = bytearray()
        self._err = bytearray()
        self._open = {self.proc.stdout.fileno(): self._out, self.proc.stderr.fileno(): self._err}

    # Standard input.
    def write(self, data):
        if isinstance(data, str):
            data = data.encode()
        self._stdin.write(data)
        self._stdin.flush()

    def close_stdin(self):
        self._stdin.close()

    # Standard output and error.
    def close_stdout(self):
        fd = self.proc.stdout.fileno()
        self._open.pop(fd, None)
        self.proc.stdout.close()

    def _pump(self, timeout):
        if not self._open:
            time.sleep(timeout)
            return
        ready, _, _ = select.select(list(self._open), [], [], timeout)
        for fd in ready:
            chunk = os.read(fd, 65536)
            if chunk:
                self._open[fd] += chunk
            else:
                del self._open[fd]

    @property
    def stdout(self):
        return self._out.decode("utf-8", "replace")

    @property
    def stderr(self):
        return self._err.decode("utf-8", "replace")

    def wait_for_stdout(self, expected, timeout=WAIT):
        """Waits until standard output holds at least len(expected) bytes (or
        has ended), then checks that it starts with `expected`."""
        expected_bytes = expected.encode()
        deadline = time.monotonic() + timeout
        while len(self._out) < len(expected_bytes) and self.proc.stdout.fileno() in self._open:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                break
            self._pump(min(remaining, 0.1))
        assert self.stdout.startswith(expected), (
            f"stdout {self.stdout!r} does not start with {expected!r}; stderr {self.stderr!r}; "
            f"status {self.proc.poll()}")

    def wait_for_lines(self, count, timeout=WAIT):
        """Waits until standard output holds `count` complete lines (or has
        ended); returns the complete lines so far."""
        deadline = time.monotonic() + timeout
        while self._out.count(b"\n") < count and self.proc.stdout.fileno() in self._open:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                break
            self._pump(min(remaining, 0.1))
        return self.stdout.splitlines(keepends=True)[:self._out.count(b"\n")]

    def finish(self, timeout=WAIT):
        """Waits for the bridge to exit and for both output streams to end;
        returns the exit status."""
        deadline = time.monotonic() + timeout
        while self._open or self.proc.poll() is None:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise AssertionError(
                    f"bridge still running after {timeout} s; stdout {self.stdout!r}, stderr {self.stderr!r}")
            self._pump(min(remaining, 0.1))
        return self.proc.returncode

    def stays_quiet(self, period=0.3):
        """True when, for `period`, the bridge neither wrote nor exited.

        Only ever used after the test has made sure that what it sent has
        reached the bridge's socket; a bridge that wrongly reacts then has
        already done so."""
        before = (bytes(self._out), bytes(self._err))
        deadline = time.monotonic() + period
        while time.monotonic() < deadline:
            self._pump(0.05)
        return self.proc.poll() is None and (bytes(self._out), bytes(self._err)) == before

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(WAIT)
        for stream in (self._stdin, self.proc.stdout, self.proc.stderr):
            try:
                stream.close()
            except (BrokenPipeError, OSError):
                pass
