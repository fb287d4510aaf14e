"""What one run of the program has said so far, and what follows from it:
the events, the first answer, the outcome, the answers to updates and the
failure. Pure bookkeeping, fed line by line by the blocking and the
asyncio notification alike."""

from __future__ import annotations

from collections import deque
from typing import Deque, List, Optional, Sequence, Union

from ._errors import BridgeError, failure
from ._events import (OUTCOMES, Closed, Event, Outcome, ProtocolError, Refused, Shown,
                      Unavailable, Updated, parse_event)

Answer = Union[Updated, Refused]


class Conversation:
    def __init__(self, program: str, actions: Sequence[str]) -> None:
        self.program = program
        self.labels: List[str] = list(actions)
        self.events: List[Event] = []
        self.first: Optional[Union[Shown, Unavailable]] = None
        self.notification_id: Optional[int] = None
        self.outcome: Optional[Outcome] = None
        self.failure: Optional[BridgeError] = None
        self.ended = False
        # Why this package has written "close" or ended the input, if it has.
        self.withdrawing: Optional[str] = None
        self.input_ended = False
        # The new action list of each update that has no answer yet, in
        # the order the updates were written (None: the list stays).
        self._pending_updates: Deque[Optional[List[str]]] = deque()
        self.answers: List[Answer] = []
        self.updates_sent = 0

    def receive(self, line: str) -> Event:
        """Takes one line of the program's output (without its line feed)."""
        try:
            # A closed line after the outcome ends the program's own
            # closing sequence: withdrawn only when it is the outcome.
            event = parse_event(line, self.labels, self.withdrawing if self.outcome is None else None)
        except ProtocolError as error:
            raise BridgeError(f"{self.program} is not the notification bridge: {error}", None) from error
        self.events.append(event)
        if isinstance(event, (Shown, Unavailable)) and self.first is None:
            self.first = event
            if isinstance(event, Shown):
                self.notification_id = event.notification_id
        elif isinstance(event, (Updated, Refused)) and self._pending_updates:
            labels = self._pending_updates.popleft()
            if isinstance(event, Updated):
                self.notification_id = event.notification_id
                if labels is not None:
                    self.labels = labels
            self.answers.append(event)
        elif isinstance(event, OUTCOMES) and self.outcome is None:
            self.outcome = event
        return event

    def update_sent(self, actions: Optional[Sequence[str]]) -> int:
        """Notes an update written to the program; returns its place among
        the answers."""
        self._pending_updates.append(None if actions is None else list(actions))
        self.updates_sent += 1
        return self.updates_sent - 1

    def end(self, status: int, error_line: str) -> None:
        """The program has ended with `status` after writing `error_line`
        (empty if nothing) on its standard error."""
        self.ended = True
        if status != 0:
            self.failure = failure(self.program, status, error_line)
        elif self.first is None:
            self.failure = BridgeError(f"{self.program} ended without showing the notification", status)
        elif self.outcome is None and isinstance(self.first, Shown):
            if self.input_ended:
                self.outcome = Closed(withdrawn=self.withdrawing or "dispose")
            else:
                self.failure = BridgeError(f"{self.program} ended without an outcome", status)

    def unanswered_update(self) -> Refused:
        """The answer to an update that the program will never answer."""
        return Refused("notification is closed")

