"""Actionable desktop notifications on Linux, from Python: shows a
notification with buttons through the notification-actions-linux program
and tells what the user did with it.

    import notification_actions_linux as nal

    n = nal.show("Build finished", "All targets are up to date.", ["Open log", "Dismiss"])
    if isinstance(n, nal.Unavailable):
        print("no buttons here:", n.reason)    # fall back to your own window
    else:
        with n:
            outcome = n.wait(timeout=60)       # Click, Action, Reply or Closed

show_async() and AsyncNotification are the same for asyncio. The program is
$NOTIFICATION_BRIDGE, else the copy in this package's wheel, else
notification-actions-linux on PATH.
"""

from ._asyncio import AsyncNotification, show_async
from ._blocking import Notification, show
from ._conversation import Answer
from ._errors import BridgeError
from ._events import (Action, Click, Closed, Event, OtherEvent, Outcome, Refused, Reply, Shown, Unavailable,
                      Updated)
from ._program import ENVIRONMENT_VARIABLE, PROGRAM_NAME, find_program
from ._request import UNSET, ReplyBox, RequestOptions, UpdateChanges, Urgency, WithoutActions

__version__ = "0.1.0"

__all__ = [
    "Action", "Answer", "AsyncNotification", "BridgeError", "Click", "Closed", "ENVIRONMENT_VARIABLE",
    "Event", "Notification", "OtherEvent", "Outcome", "PROGRAM_NAME", "Refused", "Reply", "ReplyBox",
    "RequestOptions", "Shown", "UNSET", "Unavailable", "UpdateChanges", "Updated", "Urgency", "WithoutActions",
    "find_program", "show", "show_async",
]

# Tracebacks and reprs name the public module, where these live for users.
for _public in (Action, AsyncNotification, BridgeError, Click, Closed, Notification, OtherEvent, Refused, Reply,
                ReplyBox, Shown, Unavailable, Updated):
    _public.__module__ = __name__
del _public
