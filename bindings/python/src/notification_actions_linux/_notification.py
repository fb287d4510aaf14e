"""What the blocking and the asyncio notification share: the view of the
run (id, labels, events, outcome) and the steps that write to the program.
Each subclass waits for the program's output in its own way."""

from __future__ import annotations

from typing import Any, List, Mapping, Optional, Tuple

from ._conversation import Answer, Conversation
from ._events import Event, Outcome, Shown
from ._process import BridgeProcess
from ._request import UpdateChanges, _Unset, encode_line, update

# How long leaving a `with` block waits for the program to withdraw the
# notification and exit; a server that does not answer CloseNotification
# must not hold the caller for ever.
EXIT_WAIT = 5.0


class NotificationBase:
    def __init__(self, process: BridgeProcess, conversation: Conversation) -> None:
        self._process = process
        self._conversation = conversation

    @property
    def notification_id(self) -> int:
        """The server's id, which an update may change."""
        assert self._conversation.notification_id is not None
        return self._conversation.notification_id

    @property
    def buttons(self) -> bool:
        """False when shown without buttons (`without_actions="show"`)."""
        first = self._conversation.first
        return isinstance(first, Shown) and first.buttons

    @property
    def via(self) -> Optional[str]:
        """"portal" when shown through the desktop portal, else None."""
        first = self._conversation.first
        return first.via if isinstance(first, Shown) else None

    @property
    def labels(self) -> Tuple[str, ...]:
        """The labels of the actions in force."""
        return tuple(self._conversation.labels)

    @property
    def events(self) -> Tuple[Event, ...]:
        """Every event the program has reported so far, in order."""
        return tuple(self._conversation.events)

    @property
    def outcome_so_far(self) -> Optional[Outcome]:
        """The outcome if it has been read already, else None."""
        return self._conversation.outcome

    def fileno(self) -> int:
        """The program's output: readable when it has said something."""
        return self._process.fileno()

    def __repr__(self) -> str:
        return (f"<{type(self).__name__} {self._conversation.notification_id} "
                f"outcome={self._conversation.outcome!r}>")

    def _settled(self) -> bool:
        return self._conversation.outcome is not None or self._conversation.ended

    def _send_close(self, why: str) -> None:
        conversation = self._conversation
        if not self._settled() and conversation.withdrawing is None:
            conversation.withdrawing = why
            self._process.write(b"close\n")

    def _end_input(self, why: str = "dispose") -> None:
        conversation = self._conversation
        if not conversation.ended and not conversation.input_ended:
            conversation.withdrawing = conversation.withdrawing or why
            conversation.input_ended = True
            self._process.end_input()

    def _result(self) -> Optional[Outcome]:
        """The outcome; raises the failure of a run that ended without one."""
        conversation = self._conversation
        if conversation.outcome is None and conversation.failure is not None:
            raise conversation.failure
        return conversation.outcome

    def _events_since(self, seen: int) -> Tuple[List[Event], bool]:
        """The events after the first `seen`, and whether the run is over;
        raises the failure of a run that ended without an outcome."""
        over = self._conversation.ended
        if over:
            self._result()
        return self._conversation.events[seen:], over

    def _send_update(self, changes: UpdateChanges, extra: Optional[Mapping[str, Any]]) -> Optional[int]:
        """Writes an update; its place among the answers, or None when the
        program will not answer it."""
        line = encode_line(update(changes, extra))
        if self._settled() or not self._process.write(line):
            return None
        actions = changes.get("actions")
        return self._conversation.update_sent(None if isinstance(actions, _Unset) else actions)

    def _answer(self, place: Optional[int]) -> Optional[Answer]:
        """The answer to the update at `place`; None while it may still come."""
        conversation = self._conversation
        if place is not None and len(conversation.answers) > place:
            return conversation.answers[place]
        if place is not None and not self._settled():
            return None
        if conversation.failure is not None and conversation.outcome is None:
            raise conversation.failure
        return conversation.unanswered_update()

