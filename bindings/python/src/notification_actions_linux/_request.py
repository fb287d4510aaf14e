"""The request line and the update command line that show() and update()
write to the program's standard input, from Python values: the members
they take are defined here once, for the blocking and the asyncio API."""

from __future__ import annotations

import enum
import json
from dataclasses import dataclass
from typing import Any, Dict, Literal, Mapping, Optional, Sequence, Type, TypedDict, Union

Urgency = Literal["low", "normal", "critical"]
WithoutActions = Literal["unavailable", "show"]
"""On a server that cannot draw buttons: report it as Unavailable (the
default), or show the notification without them."""


@dataclass(frozen=True)
class ReplyBox:
    """A reply field: `label` for its button, and optionally the field's
    placeholder text and its submit button's label. On a server without a
    reply field it is an ordinary button, reported as Reply(text=None)."""

    label: str
    placeholder: Optional[str] = None
    submit: Optional[str] = None

    def member(self) -> Dict[str, str]:
        box = {"label": self.label}
        if self.placeholder is not None:
            box["placeholder"] = self.placeholder
        if self.submit is not None:
            box["submit"] = self.submit
        return box


class _Unset(enum.Enum):
    UNSET = "UNSET"


UNSET = _Unset.UNSET
"""An update's member given as UNSET is left as it stands, as one not
given is (None removes an optional member)."""


class RequestOptions(TypedDict, total=False):
    """The request's members after the title, the body and the actions, as
    show() and show_async() take them by keyword; None and False leave a
    member out of the request. Lengths are in bytes of UTF-8."""

    app_name: Optional[str]  # 1 to 256 bytes; the program's own name by default
    app_icon: Optional[str]  # an icon name or path, 1 to 1024 bytes
    desktop_entry: Optional[str]  # 1 to 255 bytes of letters, digits, "-", "_" and "."
    urgency: Optional[Urgency]
    activation_token: bool  # report the server's activation token with the press
    reply: Union[str, ReplyBox, None]  # a reply button: its label, or a ReplyBox
    without_actions: Optional[WithoutActions]
    progress: Optional[int]  # 0 to 100
    image: Optional[str]  # an absolute path or a file:// URI, at most 1024 bytes
    sound: Optional[str]  # a sound theme's sound name, 1 to 1024 bytes
    sound_file: Optional[str]  # an absolute path, at most 1024 bytes
    silent: bool
    category: Optional[str]  # 1 to 64 bytes of letters, digits, "-", "_" and "."
    transient: bool
    resident: bool
    timeout_ms: Optional[int]  # -1 for the server's own, or 1 to 2147483647


class UpdateChanges(TypedDict, total=False):
    """The members an update may change, as update() takes them by keyword:
    a member not given, or given as UNSET, stays as it is; None takes an
    optional one back to its default (absent, or false)."""

    title: Union[str, _Unset]
    body: Union[str, _Unset]
    actions: Union[Sequence[str], _Unset]  # none only where the notification has a reply button
    app_icon: Union[str, None, _Unset]
    urgency: Union[Urgency, None, _Unset]
    progress: Union[int, None, _Unset]
    image: Union[str, None, _Unset]
    sound: Union[str, None, _Unset]
    sound_file: Union[str, None, _Unset]
    silent: Union[bool, None, _Unset]
    category: Union[str, None, _Unset]
    transient: Union[bool, None, _Unset]
    resident: Union[bool, None, _Unset]
    timeout_ms: Union[int, None, _Unset]


def checked_keywords(function: str, given: Mapping[str, object], definition: Type[Any]) -> None:
    """Refuses a keyword that `definition` (RequestOptions or UpdateChanges)
    does not name, as Python refuses one a signature does not name."""
    for name in given:
        if name not in definition.__annotations__:
            raise TypeError(f"{function}() got an unexpected keyword argument {name!r}")


def encode_line(value: Mapping[str, Any]) -> bytes:
    """One compact JSON line. Texts travel as UTF-8, so a text that cannot
    (a lone surrogate) fails here, before anything is sent."""
    return json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode() + b"\n"


def reply_member(reply: Union[str, ReplyBox]) -> Dict[str, str]:
    """The reply box of the request; a plain text is its button's label."""
    return (ReplyBox(reply) if isinstance(reply, str) else reply).member()


def request(title: str, body: str, actions: Sequence[str], options: RequestOptions,
            extra: Optional[Mapping[str, Any]]) -> Dict[str, Any]:
    """The request object: the three required members, then each option
    that is given (None and False mean absent) in the order of
    RequestOptions, then `extra`, members this package does not know yet,
    as they are."""
    if isinstance(actions, str):
        # list("Open") would be four buttons of one letter each.
        raise TypeError("actions is a sequence of labels, not one string")
    members: Dict[str, Any] = {"title": title, "body": body, "actions": list(actions)}
    given: Mapping[str, object] = options
    for name in RequestOptions.__annotations__:
        value = given.get(name)
        if value is None or value is False:
            continue
        if name == "reply" and isinstance(value, (str, ReplyBox)):
            value = reply_member(value)
        members[name] = value
    members.update(extra or {})
    return members


def update(changes: UpdateChanges, extra: Optional[Mapping[str, Any]]) -> Dict[str, Any]:
    """The update command: the members that change, in the order of
    UpdateChanges; None sends null, which removes an optional member."""
    members: Dict[str, Any] = {}
    given: Mapping[str, object] = changes
    for name in UpdateChanges.__annotations__:
        value = given.get(name, UNSET)
        if value is UNSET:
            continue
        members[name] = list(value) if name == "actions" and isinstance(value, Sequence) else value
    members.update(extra or {})
    return {"update": members}
