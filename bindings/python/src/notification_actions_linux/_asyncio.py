"""The asyncio API: show_async() and the AsyncNotification it returns, of
the same shape as the blocking one. The program's output is watched with
the event loop's add_reader, so nothing here ever kills the program: an
asyncio subprocess transport kills its child when it is closed, which
would leave the notification on screen."""

from __future__ import annotations

import asyncio
import sys
from types import TracebackType
from typing import TYPE_CHECKING, Any, AsyncIterator, Callable, Mapping, Optional, Sequence, Type, Union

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


class _Watch:
    """Feeds the program's output to the conversation from the event loop
    and wakes whoever waits for a change."""

    def __init__(self, process: BridgeProcess, conversation: Conversation) -> None:
        self.process = process
        self.conversation = conversation
        self.loop = asyncio.get_running_loop()
        self._change: asyncio.Future[None] = self.loop.create_future()
        self.loop.add_reader(process.fileno(), self._readable)

    def _readable(self) -> None:
        try:
            for line in self.process.read_lines():
                self.conversation.receive(line)
        except BridgeError as error:  # not the bridge: stop it
            self.conversation.failure = error
            self.process.end_input()
            self.process.kill()
        if self.process.output_ended:
            self.loop.remove_reader(self.process.fileno())
            self._reaper = self.loop.create_task(self._reap())
        self._wake()

    async def _reap(self) -> None:
        # Its output has ended: the program is exiting.
        while not self.process.ended():
            await asyncio.sleep(0.002)
        failure = self.conversation.failure
        self.conversation.end(*self.process.finish())
        self.conversation.failure = failure or self.conversation.failure
        self._wake()

    def _wake(self) -> None:
        change, self._change = self._change, self.loop.create_future()
        change.set_result(None)

    async def until(self, ready: Callable[[], bool], timeout: Optional[float] = None) -> bool:
        """Waits until ready() is true, checked at every change; False when
        `timeout` seconds pass first."""
        deadline = None if timeout is None else self.loop.time() + timeout
        while not ready():
            remaining = None if deadline is None else deadline - self.loop.time()
            if remaining is not None and remaining <= 0:
                return False
            await asyncio.wait([self._change], timeout=remaining)
        return True


class AsyncNotification(NotificationBase):
    """A shown notification; its program runs until the outcome is known.

    Cancelling a task that awaits outcome() or close(), leaving its
    `async with` block, or ending the Python process ends the program's
    input, which withdraws the notification.
    """

    def __init__(self, watch: _Watch) -> None:
        super().__init__(watch.process, watch.conversation)
        self._watch = watch

    async def outcome(self, timeout: Optional[float] = None) -> Outcome:
        """The outcome. After `timeout` seconds the notification is withdrawn
        (the program is sent "close") and the outcome is what the program
        then answers: Closed(withdrawn="timeout"), or the user's press if it came
        first."""
        try:
            if not await self._watch.until(self._settled, timeout):
                self._send_close("timeout")
                await self._watch.until(self._settled)
        except asyncio.CancelledError:
            self._end_input("cancel")
            raise
        outcome = self._result()
        assert outcome is not None
        return outcome

    async def close(self) -> Outcome:
        """Withdraws the notification with "close"; returns the outcome."""
        self._send_close("close")
        return await self.outcome()

    async def update(self, *, extra: Optional[Mapping[str, Any]] = None,
                     **changes: Unpack[UpdateChanges]) -> Answer:
        """As Notification.update."""
        checked_keywords("AsyncNotification.update", changes, UpdateChanges)
        place = self._send_update(changes, extra)
        await self._watch.until(lambda: self._answer(place) is not None)
        answer = self._answer(place)
        assert answer is not None
        return answer

    async def __aiter__(self) -> AsyncIterator[Event]:
        """Every event of the run in order, those still to come included,
        until the program ends."""
        seen = 0
        while True:
            events, over = self._events_since(seen)
            seen += len(events)
            for event in events:
                yield event
            if over:
                return
            count = seen
            await self._watch.until(lambda: len(self._conversation.events) > count or self._conversation.ended)

    async def __aenter__(self) -> AsyncNotification:
        return self

    async def __aexit__(self, kind: Optional[Type[BaseException]], error: Optional[BaseException],
                        traceback: Optional[TracebackType]) -> None:
        await self.withdraw()

    async def withdraw(self) -> None:
        """Ends the program's input, which withdraws the notification if it
        is still shown, and waits a little for the program to exit."""
        self._end_input()
        await self._watch.until(lambda: self._conversation.ended, EXIT_WAIT)


async def show_async(title: str, body: str, actions: Sequence[str] = (), *,
                     extra: Optional[Mapping[str, Any]] = None, shown_within: Optional[float] = None,
                     bridge: Optional[str] = None,
                     **options: Unpack[RequestOptions]) -> Union[AsyncNotification, Unavailable]:
    """As show(), for asyncio. Cancelling it ends the program's input, so a
    notification that the server shows after all is withdrawn at once."""
    checked_keywords("show_async", options, RequestOptions)
    if not platform_supported():
        return Unavailable(UNSUPPORTED_PLATFORM)
    process, conversation = start(bridge, title, body, actions, options, extra)
    watch = _Watch(process, conversation)
    try:
        answered = await watch.until(
            lambda: conversation.first is not None or conversation.failure is not None, shown_within)
    except asyncio.CancelledError:
        process.end_input()
        raise
    if not answered:
        assert shown_within is not None
        # Never shown, and nobody to withdraw it later: stopped.
        process.end_input()
        process.kill()
        raise no_answer(shown_within)
    first = conversation.first
    if isinstance(first, Shown):
        return AsyncNotification(watch)
    if isinstance(first, Unavailable):
        await watch.until(lambda: conversation.ended, EXIT_WAIT)
        return first
    await watch.until(lambda: conversation.ended)
    assert conversation.failure is not None
    raise conversation.failure
