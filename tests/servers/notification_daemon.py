"""notification-daemon: a popup per notification; a click on the body is the
default action, each action has a button, and "x" at the top right closes."""

from x11 import PACKAGES, PopupDriver


class NotificationDaemon(PopupDriver):
    name = "notification-daemon"
    package = "notification-daemon"
    packages = ("notification-daemon", *PACKAGES)
    popup_name = "Notification"
    # Found here: it answers CloseNotification with NotificationClosed
    # (reason 3), yet the popup stays, and no later notification appears
    # until a user closes it.
    withdraws_on_close = False
    notes = ("CloseNotification leaves the popup on screen",)

    def server_argv(self):
        return ["/usr/lib/notification-daemon/notification-daemon"]
