"""The events that the program reports on its standard output, as values;
read by the conversation (_conversation.py) from each line."""

from __future__ import annotations

import json
from dataclasses import dataclass, field
from typing import Any, Dict, Optional, Sequence, Union


@dataclass(frozen=True)
class Shown:
    """The server shows the notification under this id. `buttons` is False
    for a notification shown without its buttons (`without_actions="show"`
    on a server that cannot draw any). `via` is "portal" when it went
    through the desktop portal, which gives no id (`notification_id` is 0)."""

    notification_id: int
    buttons: bool = True
    via: Optional[str] = None


@dataclass(frozen=True)
class Click:
    """The user clicked the notification itself. `activation_token` is the
    server's token for raising a window, when one was asked for and sent."""

    activation_token: Optional[str] = None


@dataclass(frozen=True)
class Action:
    """The user pressed the button at `index` of the actions in force;
    `label` is that button's label."""

    index: int
    label: str
    activation_token: Optional[str] = None


@dataclass(frozen=True)
class Reply:
    """The user replied: `text` is what was typed in the server's reply
    box, or None when the server has none and the reply button was pressed
    (open a reply window of your own then)."""

    text: Optional[str] = None
    activation_token: Optional[str] = None


@dataclass(frozen=True)
class Closed:
    """The notification is gone. `withdrawn` says why this package withdrew
    it: "close" (close()), "timeout" (a wait's timeout), "dispose" (the end
    of the program's input: leaving the `with` block, withdraw(), dropping
    it) or "cancel" (a cancelled asyncio task); None when the user or the
    server closed it."""

    withdrawn: Optional[str] = None


@dataclass(frozen=True)
class Updated:
    """An update was shown; the server may have given it a new id."""

    notification_id: int


@dataclass(frozen=True)
class Refused:
    """An update was not made; the notification stays as it was."""

    message: str


@dataclass(frozen=True)
class Unavailable:
    """Actionable notifications cannot be shown on this desktop: a normal
    fallback path, with the program's reason code (for example
    "notification-actions-unsupported")."""

    reason: str


@dataclass(frozen=True)
class OtherEvent:
    """An event this package does not know, passed on as the program wrote
    it: `event` is its name, `data` the whole JSON object."""

    event: str
    data: Dict[str, Any] = field(compare=False)


Outcome = Union[Click, Action, Reply, Closed]
"""What became of a shown notification."""

Event = Union[Shown, Click, Action, Reply, Closed, Updated, Refused, Unavailable, OtherEvent]


class ProtocolError(ValueError):
    """A line from the program that is not an event line."""


def _token(data: Dict[str, Any]) -> Optional[str]:
    token = data.get("activation_token")
    return token if isinstance(token, str) else None


def _integer(data: Dict[str, Any], key: str) -> int:
    value = data.get(key)
    if not isinstance(value, int) or isinstance(value, bool) or value < 0:
        raise ProtocolError(f"event {data.get('event')!r} without a valid {key!r}")
    return value


def _text(data: Dict[str, Any], key: str) -> str:
    value = data.get(key)
    if not isinstance(value, str):
        raise ProtocolError(f"event {data.get('event')!r} without a valid {key!r}")
    return value


def parse_event(line: str, labels: Sequence[str], withdrawing: Optional[str] = None) -> Event:
    """The event of one output line. `labels` are the actions in force, for
    an action's label; `withdrawing` says why this package has asked for the
    notification to close, if it has, for a closed event."""
    try:
        data = json.loads(line)
    except ValueError as error:
        raise ProtocolError(f"not a JSON line: {line!r}") from error
    if not isinstance(data, dict) or not isinstance(data.get("event"), str):
        raise ProtocolError(f"not an event line: {line!r}")
    name = data["event"]
    if name == "shown":
        via = data.get("via")
        return Shown(_integer(data, "notification_id"), data.get("buttons") is not False,
                     via if isinstance(via, str) else None)
    if name == "click":
        return Click(_token(data))
    if name == "action":
        index = _integer(data, "index")
        return Action(index, labels[index] if index < len(labels) else "", _token(data))
    if name == "reply":
        text = data.get("text")
        return Reply(text if isinstance(text, str) else None, _token(data))
    if name == "closed":
        return Closed(withdrawing)
    if name == "updated":
        return Updated(_integer(data, "notification_id"))
    if name == "refused":
        return Refused(_text(data, "message"))
    if name == "unavailable":
        return Unavailable(_text(data, "reason"))
    return OtherEvent(name, data)


OUTCOMES = (Click, Action, Reply, Closed)
