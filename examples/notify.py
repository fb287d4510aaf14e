#!/usr/bin/env python3
"""Shows one actionable notification through notification-actions-linux and
prints what became of it: a parent written with asyncio, to copy from.

usage: notify.py [--close-after S | --end-after S] [--shown-within S] TITLE BODY LABEL...

--close-after S   withdraw the notification with the "close" command after S seconds
--end-after S     withdraw it by closing the bridge's standard input after S seconds
--shown-within S  give up when the server has not answered within S seconds (10)

The bridge is $NOTIFICATION_BRIDGE, else notification-actions-linux on PATH.
Runs on Python 3.9 and later.
"""
import argparse
import asyncio
import json
import os
import sys
from asyncio.subprocess import PIPE
from pathlib import Path

BRIDGE = os.environ.get("NOTIFICATION_BRIDGE", "notification-actions-linux")
# Who sends the notification: servers show the name and the icon (a file
# beside this one; an installed application names its theme icon instead).
APP_NAME = "Python example"
APP_ICON = str(Path(__file__).resolve().with_name("notify-example.png"))


def plain_text(text):
    # Servers with the "body-markup" capability read the body as markup.
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def fallback(why, title, body):
    # Actionable notifications cannot be shown: tell the user some other way.
    print(f"{why}: {title}: {body}", flush=True)


async def notify(title, body, labels, close_after=None, end_after=None, shown_within=10.0):
    """Returns 0 once the outcome is known, 1 when the bridge failed or
    could not be started."""
    # A session, and so a process group, of its own: a Ctrl-C in our terminal
    # must not kill the bridge, which would leave its notification on screen
    # for good.
    try:
        bridge = await asyncio.create_subprocess_exec(
            BRIDGE, stdin=PIPE, stdout=PIPE, stderr=PIPE, start_new_session=True)
    except OSError as error:  # missing, not executable
        print(f"cannot start the bridge {BRIDGE}: {error.strerror}", file=sys.stderr)
        fallback("failed", title, body)
        return 1
    request = {"title": title, "body": plain_text(body), "actions": labels,
               "app_name": APP_NAME, "app_icon": APP_ICON}
    bridge.stdin.write(json.dumps(request).encode() + b"\n")
    await bridge.stdin.drain()

    # The bridge waits for the server without a time limit; this is ours.
    wait = shown_within
    shown = False
    try:
        while True:
            try:
                line = await asyncio.wait_for(bridge.stdout.readline(), wait)
            except asyncio.TimeoutError:
                if not shown:
                    bridge.kill()
                    await bridge.wait()
                    fallback(f"no answer within {shown_within:g} s", title, body)
                    return 0
                if close_after is not None:
                    print("withdrawing with close", flush=True)
                    try:
                        bridge.stdin.write(b"close\n")
                        await bridge.stdin.drain()
                    except ConnectionError:
                        pass  # the outcome came at the same moment: the bridge has exited, its lines tell
                else:
                    print("withdrawing by ending input", flush=True)
                    bridge.stdin.close()
                wait = None
                continue
            if not line:
                break
            event = json.loads(line)
            kind = event["event"]
            if kind == "shown":
                print(f"shown {event['notification_id']}", flush=True)
                shown = True
                wait = close_after if close_after is not None else end_after
            elif kind == "click":
                print("clicked", flush=True)
            elif kind == "action":
                print(f"chose {event['index']} {labels[event['index']]}", flush=True)
            elif kind == "closed":
                print("closed", flush=True)
            elif kind == "unavailable":
                fallback(f"unavailable {event['reason']}", title, body)
        status = await bridge.wait()
    finally:
        # Cancelled (Ctrl-C) or failed while the notification is up: ending
        # the bridge's input withdraws it.
        if bridge.returncode is None:
            bridge.stdin.close()
            await bridge.wait()
    if status != 0:
        message = (await bridge.stderr.read()).decode().strip()
        print(f"bridge failed with status {status}: {message}", file=sys.stderr)
        if not shown:
            fallback("failed", title, body)
        return 1
    return 0


def main():
    parser = argparse.ArgumentParser(description="Shows one actionable notification.")
    withdraw = parser.add_mutually_exclusive_group()
    withdraw.add_argument("--close-after", type=float, metavar="S")
    withdraw.add_argument("--end-after", type=float, metavar="S")
    parser.add_argument("--shown-within", type=float, default=10.0, metavar="S")
    parser.add_argument("title")
    parser.add_argument("body")
    parser.add_argument("labels", nargs="+", metavar="label")
    args = parser.parse_args()
    try:
        return asyncio.run(notify(args.title, args.body, args.labels,
                                  args.close_after, args.end_after, args.shown_within))
    except KeyboardInterrupt:
        return 130


if __name__ == "__main__":
    sys.exit(main())
