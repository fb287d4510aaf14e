"""A chat application's notification: a reply box where the server has one,
the activation token for raising the window, and an update in place as more
messages arrive; usage: chat.py."""
import asyncio

import notification_actions_linux as nal


async def main() -> None:
    n = await nal.show_async("Ana", "Are you coming?", ["Mark as read"], reply=nal.ReplyBox("Reply", placeholder="Write a reply…"),
                             activation_token=True, desktop_entry="org.example.Chat", category="im.received")
    if isinstance(n, nal.Unavailable):
        print("unavailable:", n.reason)
        return
    async with n:
        await asyncio.sleep(2)
        print(await n.update(title="Ana (2 messages)", body="Are you coming?\nWe start at eight."))
        outcome = await n.outcome(timeout=120)
    if isinstance(outcome, nal.Reply):
        # No text: the server has no reply box, so open a reply window of your own.
        print("reply:", outcome.text if outcome.text is not None else "(open the reply window)")
    elif isinstance(outcome, (nal.Click, nal.Action)) and outcome.activation_token:
        print("raise the window with the token", outcome.activation_token)
    else:
        print(outcome)


asyncio.run(main())
