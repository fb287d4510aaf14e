"""Shows a notification with two buttons and prints what became of it
(asyncio API); usage: notify_asyncio.py [SECONDS before withdrawing]."""
import asyncio
import sys

import notification_actions_linux as nal


async def main(timeout: float) -> None:
    n = await nal.show_async("Build finished", "All 12 targets are up to date.", ["Open log", "Dismiss"])
    if isinstance(n, nal.Unavailable):
        print("unavailable:", n.reason)  # tell the user some other way
        return
    async with n:  # leaving the block withdraws the notification
        print(await n.outcome(timeout))


asyncio.run(main(float(sys.argv[1]) if sys.argv[1:] else 60))
