"""Shows a notification with two buttons and prints what became of it
(blocking API); usage: notify_blocking.py [SECONDS before withdrawing]."""
import sys

import notification_actions_linux as nal

n = nal.show("Build finished", "All 12 targets are up to date.", ["Open log", "Dismiss"])
if isinstance(n, nal.Unavailable):
    print("unavailable:", n.reason)  # tell the user some other way
else:
    with n:  # leaving the block withdraws the notification
        print(n.wait(timeout=float(sys.argv[1]) if sys.argv[1:] else 60))
