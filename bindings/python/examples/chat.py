"""A chat application's notifications: a message with a reply box (where
the server has one) and the activation token for raising the window,
updated when a second message arrives; and beside it a download whose
progress changes in place until it offers "Open". Prints each outcome as
the program reports it; usage: chat.py."""
import asyncio
import dataclasses
import json
from typing import Any, Dict

import notification_actions_linux as nal


def as_event(outcome: nal.Outcome) -> str:
    """The outcome as the program's event line, without the members it lacks."""
    members: Dict[str, Any] = {"event": type(outcome).__name__.lower()}
    members.update((name, value) for name, value in dataclasses.asdict(outcome).items() if value is not None)
    return json.dumps(members, ensure_ascii=False, separators=(",", ":"))


async def follow_message(message: nal.AsyncNotification) -> None:
    await asyncio.sleep(1)
    # Refused("notification is closed") when the user was quicker.
    await message.update(title="Ana (2 messages)", body="Are you coming?\nWe start at eight.")
    outcome = await message.outcome()
    print("message", as_event(outcome), flush=True)
    if isinstance(outcome, nal.Reply) and outcome.text is None:
        print("message: this desktop has no reply box: open the reply window", flush=True)
    elif isinstance(outcome, (nal.Click, nal.Action, nal.Reply)) and outcome.activation_token:
        print("message: raise the window with the token", outcome.activation_token, flush=True)


async def follow_download(download: nal.AsyncNotification) -> None:
    shown = True
    for step in range(1, 5):
        await asyncio.sleep(1)
        shown = isinstance(await download.update(progress=25 * step, body=f"{5 * step} of 20 MB"), nal.Updated)
        if not shown:
            break
    if shown:
        # Done: the bar goes, and the buttons change.
        await download.update(progress=None, title="photos.zip downloaded", body="20 MB", actions=["Open", "Show in folder"])
    print("download", as_event(await download.outcome()), flush=True)


async def main() -> None:
    message = await nal.show_async("Ana", "Are you coming?", ["Mark as read"],
                                   reply=nal.ReplyBox("Reply", placeholder="Write a reply…"),
                                   activation_token=True, desktop_entry="org.example.Chat", category="im.received")
    if isinstance(message, nal.Unavailable):
        print("unavailable", message.reason)  # show the message in the window instead
        return
    print("message shown", message.notification_id, flush=True)
    download = await nal.show_async("Downloading photos.zip", "0 of 20 MB", ["Cancel"], progress=0)
    if isinstance(download, nal.Unavailable):
        return
    print("download shown", download.notification_id, flush=True)
    async with message, download:
        await asyncio.gather(follow_message(message), follow_download(download))


asyncio.run(main())
