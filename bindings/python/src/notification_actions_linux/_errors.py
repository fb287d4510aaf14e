"""BridgeError: a run of the program that failed, raised by both APIs."""

from __future__ import annotations

import signal
from typing import Optional


class BridgeError(Exception):
    """The program failed, or could not be started.

    `message` is the program's one-line error (for example
    "notification title must contain between 1 and 1024 bytes"), or this
    package's own line when the program could not be started or said
    nothing; `status` is its exit status, negative for a signal that ended
    it (as subprocess reports it), None when it never ran.
    """

    def __init__(self, message: str, status: Optional[int]) -> None:
        super().__init__(message)
        self.message = message
        self.status = status

    def __repr__(self) -> str:
        return f"BridgeError({self.message!r}, status={self.status!r})"


def failure(program: str, status: int, error_line: str) -> BridgeError:
    """The error of a run that ended with `status` and wrote `error_line`
    (empty when it wrote nothing) on its standard error."""
    if error_line:
        return BridgeError(error_line, status)
    if status < 0:
        try:
            name = signal.Signals(-status).name
        except ValueError:
            name = str(-status)
        return BridgeError(f"{program} was ended by signal {name}", status)
    return BridgeError(f"{program} exited with status {status} without a word", status)
