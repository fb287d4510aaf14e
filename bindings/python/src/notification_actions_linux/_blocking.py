"""The blocking API: show() and the Notification it returns, which wait on
the program's output with poll(2) in the calling thread."""

from __future__ import annotations

import math
import select
import sys
import time
from types import TracebackType
from typing import TYPE_CHECKING, Any, Iterator, Mapping, Optional, Sequence, Type, Union

from ._conversation import Answer, Conversation
from ._errors import BridgeError
from ._events import Event, Outcome, Shown, Unavailable
from ._notification import EXIT_WAIT, NotificationBase
from ._process import BridgeProcess, no_answer, start
from ._program import UNSUPPORTED_PLATFORM, platform_supported
from ._request import RequestOptions, UpdateChanges, checked_keywords

if sys.version_info >= (3, 11):
    from typing import Unpack
elif TYPE_CHECKING:
    from typing_extensions import Unpack


class Notification(NotificationBase):
    """A shown notification; its program runs until the outcome is known.

    Leaving its `with` block, dropping the last reference to it or ending
    the Python process ends the program's input, which withdraws the
    notification: keep a reference for as long as it should stay.
    """

    def __init__(self, process: BridgeProcess, conversation: Conversation) -> None:
        super().__init__(process, conversation)
        self._poller = select.poll()
        self._poller.register(process.fileno(), select.POLLIN)

    def poll(self) -> Optional[Outcome]:
        """Reads what has arrived without blocking: the outcome, or None
        while there is none yet. For a main loop (GLib, Qt, selectors) that
        watches fileno()."""
        self._pump(time.monotonic())
        return self._result()

    def wait(self, timeout: Optional[float] = None) -> Outcome:
        """Waits for the outcome. After `timeout` seconds the notification
        is withdrawn (the program is sent "close") and the outcome is what
        the program then answers: Closed(withdrawn="timeout"), or the user's
        press if it came first."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while not self._settled():
            if not self._pump(deadline):
                self._send_close("timeout")
                deadline = None
        outcome = self._result()
        assert outcome is not None
        return outcome

    def close(self) -> Outcome:
        """Withdraws the notification with "close"; returns the outcome."""
        self._send_close("close")
        return self.wait()

    def update(self, *, extra: Optional[Mapping[str, Any]] = None, **changes: Unpack[UpdateChanges]) -> Answer:
        """Changes the notification in place: the members not given stay as
        they are, None removes one. Returns Updated with the (perhaps new)
        id, or Refused with the program's message; Refused("notification is
        closed") once the outcome is known."""
        checked_keywords("Notification.update", changes, UpdateChanges)
        place = self._send_update(changes, extra)
        while True:
            answer = self._answer(place)
            if answer is not None:
                return answer
            self._pump(None)

    def __iter__(self) -> Iterator[Event]:
        """Every event of the run in order, those still to come included,
        until the program ends."""
        seen = 0
        while True:
            events, over = self._events_since(seen)
            seen += len(events)
            yield from events
            if over:
                return
            self._pump(None)

    def __enter__(self) -> Notification:
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], error: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        self.withdraw()

    def withdraw(self) -> None:
        """Ends the program's input, which withdraws the notification if it
        is still shown, and waits a little for the program to exit."""
        self._end_input()
        deadline = time.monotonic() + EXIT_WAIT
        while not self._conversation.ended and self._pump(deadline):
            pass

    def __del__(self) -> None:
        # subprocess keeps a running child's Popen alive, pipes and all, so
        # the input is ended here rather than left to the pipe's collection.
        self._end_input()

    def _pump(self, deadline: Optional[float]) -> bool:
        return pump(self._process, self._conversation, self._poller, deadline)


def pump(process: BridgeProcess, conversation: Conversation, poller: "select.poll",
         deadline: Optional[float]) -> bool:
    """Takes in what the program writes until at least one line or the end
    of its output has come; False when `deadline` passed first."""
    while True:
        lines = process.read_lines()
        for line in lines:
            conversation.receive(line)
        if process.output_ended:
            if not conversation.ended:
                conversation.end(*process.finish())
            return True
        if lines:
            return True
        if deadline is None:
            poller.poll()
            continue
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            return False
        poller.poll(math.ceil(remaining * 1000))


def show(title: str, body: str, actions: Sequence[str] = (), *, extra: Optional[Mapping[str, Any]] = None,
         shown_within: Optional[float] = None, bridge: Optional[str] = None,
         **options: Unpack[RequestOptions]) -> Union[Notification, Unavailable]:
    """Shows a notification with up to four buttons and returns it once the
    server shows it, or Unavailable with the reason when this desktop cannot
    show actionable notifications (fall back to your own window then);
    elsewhere than on Linux, Unavailable("unsupported-platform") at once.
    The keyword options are the request's members (RequestOptions).

    Raises BridgeError when the program fails (a bad request: its one-line
    message and exit status) or cannot be started, and TimeoutError when
    `shown_within` seconds pass without an answer from the server (the
    program is then stopped).
    """
    checked_keywords("show", options, RequestOptions)
    if not platform_supported():
        return Unavailable(UNSUPPORTED_PLATFORM)
    process, conversation = start(bridge, title, body, actions, options, extra)
    poller = select.poll()
    poller.register(process.fileno(), select.POLLIN)
    deadline = None if shown_within is None else time.monotonic() + shown_within
    try:
        while conversation.first is None and not conversation.ended:
            if not pump(process, conversation, poller, deadline):
                assert shown_within is not None
                raise no_answer(shown_within)
    except (TimeoutError, BridgeError):
        # Never shown, and nobody to withdraw it later: a program still
        # waiting for the server, or one that is not the bridge, is stopped.
        process.end_input()
        process.kill()
        process.finish()
        raise
    except BaseException:
        # Interrupted (Ctrl-C): the end of its input makes the program
        # withdraw the notification as soon as it is shown.
        process.end_input()
        raise
    first = conversation.first
    if isinstance(first, Shown):
        return Notification(process, conversation)
    if isinstance(first, Unavailable):
        if not conversation.ended:
            conversation.end(*process.finish())
        return first
    assert conversation.failure is not None
    raise conversation.failure
