"""One run of the program as a child process: spawned with its three pipes,
the request written, output taken as lines without ever blocking. Driven by
the blocking and the asyncio notification, which wait for its output each
in their own way."""

from __future__ import annotations

import os
import subprocess
from typing import Any, List, Mapping, Optional, Sequence, Tuple

from ._conversation import Conversation
from ._errors import BridgeError
from ._program import find_program
from ._request import RequestOptions, encode_line, request


class BridgeProcess:
    """The child and the bytes of its output that do not yet form a line.

    The child runs in a session of its own, so that a Ctrl-C in the
    parent's terminal does not kill it (a killed program leaves its
    notification on screen): it sees the parent go as the end of its
    input instead, and withdraws the notification. Only this process holds
    the pipe's writing end (the pipes are not inherited by other children),
    so that end closes when this process ends, however it ends.
    """

    def __init__(self, program: str, request_line: bytes) -> None:
        self.program = program
        try:
            self.proc = subprocess.Popen(
                [program], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                start_new_session=True)
        except OSError as error:
            raise BridgeError(f"cannot start {program}: {error.strerror}", None) from error
        assert self.proc.stdin and self.proc.stdout and self.proc.stderr
        self._stdin = self.proc.stdin
        self._stdout = self.proc.stdout.fileno()
        os.set_blocking(self._stdout, False)
        self._partial = bytearray()
        self.output_ended = False
        self.write(request_line)

    def fileno(self) -> int:
        """The descriptor that becomes readable when output arrives."""
        return self._stdout

    def write(self, line: bytes) -> bool:
        """Writes a line; False when the program no longer reads (it has
        ended, or the input was ended)."""
        try:
            self._stdin.write(line)
            self._stdin.flush()
            return True
        except (BrokenPipeError, ValueError):
            return False

    def end_input(self) -> None:
        try:
            self._stdin.close()
        except BrokenPipeError:
            pass  # what was left in the buffer cannot reach it any more

    def read_lines(self) -> List[str]:
        """The complete lines that have arrived, without blocking; at the end
        of output, the bytes after the last line feed count as a line too."""
        while not self.output_ended:
            try:
                chunk = os.read(self._stdout, 65536)
            except BlockingIOError:
                break
            if not chunk:
                self.output_ended = True
                if self._partial and not self._partial.endswith(b"\n"):
                    self._partial += b"\n"
                break
            self._partial += chunk
        *lines, rest = bytes(self._partial).split(b"\n")
        self._partial = bytearray(rest)
        return [line.decode("utf-8", "replace") for line in lines]

    def ended(self) -> bool:
        return self.proc.poll() is not None

    def finish(self) -> Tuple[int, str]:
        """Waits for the program to exit (its output has ended, so it is
        exiting); returns its status and its error line."""
        status = self.proc.wait()
        assert self.proc.stderr is not None
        error = self.proc.stderr.read().decode("utf-8", "replace").strip()
        self.close_pipes()
        return status, error

    def close_pipes(self) -> None:
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            if stream is not None:
                try:
                    stream.close()
                except BrokenPipeError:
                    pass

    def kill(self) -> None:
        """Only for a program that never answered: a program killed after
        showing its notification leaves it on screen."""
        if self.proc.poll() is None:
            self.proc.kill()


def start(bridge: Optional[str], title: str, body: str, actions: Sequence[str],
          options: RequestOptions, extra: Optional[Mapping[str, Any]]) -> Tuple[BridgeProcess, Conversation]:
    """Finds the program, starts it and writes the request; the request is
    encoded first, so that a text that cannot travel starts nothing."""
    line = encode_line(request(title, body, actions, options, extra))
    program = find_program(bridge)
    return BridgeProcess(program, line), Conversation(program, actions)


def no_answer(seconds: float) -> TimeoutError:
    return TimeoutError(f"no answer from the notification server within {seconds:g} s")
