"""The request line and the update command line that show() and update()
write to the program's standard input, from Python values."""

from __future__ import annotations

import enum
import json
from dataclasses import dataclass
from typing import Any, Dict, Literal, Mapping, Optional, Sequence, Union

Urgency = Literal["low", "normal", "critical"]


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
"""An update's default for each member: leave it as it stands (None
removes an optional member)."""


def encode_line(value: Mapping[str, Any]) -> bytes:
    """One compact JSON line. Texts travel as UTF-8, so a text that cannot
    (a lone surrogate) fails here, before anything is sent."""
    return json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode() + b"\n"


def reply_member(reply: Union[str, ReplyBox]) -> Dict[str, str]:
    """The reply box of the request; a plain text is its button's label."""
    return (ReplyBox(reply) if isinstance(reply, str) else reply).member()


def request(title: str, body: str, actions: Sequence[str], options: Mapping[str, Any],
            extra: Optional[Mapping[str, Any]]) -> Dict[str, Any]:
    """The request object: the three required members, then each option
    that is given (None and False mean absent), then `extra`, members this
    package does not know yet, as they are."""
    if isinstance(actions, str):
        # list("Open") would be four buttons of one letter each.
        raise TypeError("actions is a sequence of labels, not one string")
    members: Dict[str, Any] = {"title": title, "body": body, "actions": list(actions)}
    for name, value in options.items():
        if value is None or value is False:
            continue
        members[name] = reply_member(value) if name == "reply" else value
    members.update(extra or {})
    return members


def update(changes: Mapping[str, Any], extra: Optional[Mapping[str, Any]]) -> Dict[str, Any]:
    """The update command: the members that change; None sends null, which
    removes an optional member."""
    members: Dict[str, Any] = {}
    for name, value in changes.items():
        if value is UNSET:
            continue
        members[name] = list(value) if name == "actions" else value
    members.update(extra or {})
    return {"update": members}
