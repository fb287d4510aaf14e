"""The clients the benchmark compares, and one run of a client.

A run is spawned with posix_spawn (the same cost from this harness for
every client), is handed the bridge's request line on a standard input that
stays open until it exits, and is reaped with wait4 for its CPU times and
peak resident set. A run counts as correct only with the exact output a
click on the notification must give, and exit status 0.
"""
import dataclasses
import json
import os
import re
import select
import signal
import time

REQUEST = b'{"title":"T","body":"B","actions":["A"]}\n'
_SHOWN = re.compile(r'\{"event":"shown","notification_id":[1-9][0-9]*\}')


def _clicked_bridge_output(text):
    lines = text.splitlines()
    return (len(lines) == 3 and _SHOWN.fullmatch(lines[0]) is not None
            and lines[1:] == ['{"event":"click"}', '{"event":"closed"}'])


@dataclasses.dataclass(frozen=True)
class Client:
    name: str
    argv: tuple
    clicked: object  # output -> whether it is the exact output of a click
    prints_shown: bool  # writes a line once the notification is shown

    @property
    def binary(self):
        return self.argv[0]


def clients(build_dir):
    """The bridge, its floors (the least client of the same conversation on
    libdbus-1, the bridge's bus library, and on sd-bus), and notify-send."""
    return [
        Client("bridge", (os.path.join(build_dir, "notification-actions-linux"),), _clicked_bridge_output, True),
        Client("floor", (os.path.join(build_dir, "bench", "bench-floor-client-libdbus"),), _clicked_bridge_output,
               True),
        Client("sd-bus floor", (os.path.join(build_dir, "bench", "bench-floor-client"),), _clicked_bridge_output,
               True),
        Client("notify-send", ("/usr/bin/notify-send", "--action=default=View", "--action=action-0=A", "--wait",
                               "T", "B"), lambda text: text == "default\n", False),
    ]


@dataclasses.dataclass
class Run:
    """A spawned client: its pipes, and once reaped, what it cost."""
    client: Client
    pid: int
    stdin: int
    stdout: int
    started: float
    output: bytes = b""
    ended: float = 0.0
    status: int = -1
    rusage: object = None

    @property
    def elapsed(self):
        return self.ended - self.started

    @property
    def correct(self):
        return self.status == 0 and self.client.clicked(self.output.decode(errors="replace"))

    def read_available(self):
        """Reads what the client has written; False once its output has ended."""
        chunk = os.read(self.stdout, 65536)
        self.output += chunk
        return bool(chunk)

    def reap(self):
        _, wait_status, self.rusage = os.wait4(self.pid, 0)
        self.ended = time.perf_counter()
        self.status = os.waitstatus_to_exitcode(wait_status)
        os.close(self.stdin)
        os.close(self.stdout)

    def kill(self):
        os.kill(self.pid, signal.SIGKILL)


def spawn(client, env, prefix=()):
    stdin_read, stdin_write = os.pipe()
    stdout_read, stdout_write = os.pipe()
    os.write(stdin_write, REQUEST)
    argv = list(prefix) + list(client.argv)
    started = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, env, file_actions=[
        (os.POSIX_SPAWN_DUP2, stdin_read, 0), (os.POSIX_SPAWN_DUP2, stdout_write, 1)])
    os.close(stdin_read)
    os.close(stdout_write)
    return Run(client, pid, stdin_write, stdout_read, started)


def finish(runs, timeout):
    """Reads every run's output to its end and reaps it; a run still going
    at the deadline is killed (and counts as incorrect)."""
    deadline = time.perf_counter() + timeout
    pending = {run.stdout: run for run in runs}
    poller = select.poll()
    for fd in pending:
        poller.register(fd, select.POLLIN)
    while pending:
        left = deadline - time.perf_counter()
        if left <= 0:
            for run in pending.values():
                run.kill()
                run.reap()
            break
        for fd, _ in poller.poll(left * 1000):
            run = pending[fd]
            if not run.read_available():
                poller.unregister(fd)
                del pending[fd]
                run.reap()
    return runs


def round_trip(client, env, timeout=10.0):
    return finish([spawn(client, env)], timeout)[0]


def describe_output(run):
    """The output and status, with the server's notification id as N so that alike failures group."""
    text = re.sub(r'"notification_id":[0-9]+', '"notification_id":N', run.output.decode(errors="replace"))
    return json.dumps(text) + f" status {run.status}"
