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

    def start_server(self):
        server = self.spawn(["/usr/lib/notification-daemon/notification-daemon"])
        self.desktop.wait_for_owner(process=server)

    def press_default(self, notification_id):
        self.display.click(*self.popup(notification_id).body())

    def close_by_server(self, notification_id):
        self.display.click(*self.popup(notification_id).close_button())
