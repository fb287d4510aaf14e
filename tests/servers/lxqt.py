"""lxqt-notificationd: a click on the body is the default action, which also
has a "View" button before the others; "x" at the top right closes. With
four labels the actions move into a drop-down list ("Actions:", the list,
"OK"), so the driver reads how many labels the request had."""

from harness import wait_until
from x11 import PACKAGES, Popup, PopupDriver


class Lxqt(PopupDriver):
    name = "lxqt-notificationd"
    package = "lxqt-notificationd"
    packages = ("lxqt-notificationd", *PACKAGES)
    notes = ("default action also shown as a View button", "four actions in a drop-down list")
    popup_name = "lxqt-notificationd"
    view_button = True

    def server_argv(self):
        return ["lxqt-notificationd"]

    def complete(self, popup, labels):
        # Or the drop-down form: "Actions:", the list and its arrow, "OK".
        return super().complete(popup, labels) or (labels is not None and labels > 2 and len(popup.bands) >= 2
                                                   and len(popup.buttons()) >= 3)

    def list_window(self):
        return next((w for w in self.display.windows() if w.name == self.popup_name and w.width < 150), None)

    def drop_down(self, popup):
        """Opens the list of actions; returns the screen points of its
        entries, "View" first."""
        self.display.click(*popup.buttons()[1])
        window = self.display.wait_for_window(self.list_window, "the drop-down list of actions")
        return [band[0] for band in Popup.read(self.display, window).bands]

    def press_button(self, notification_id, index):
        popup = self.popup(notification_id)
        if len(popup.buttons()) == self.labels(notification_id) + 1:
            self.display.click(*popup.buttons()[index + 1])
            return
        self.display.click(*self.drop_down(popup)[index + 1])
        # "OK", after "Actions:", the list and its arrow.
        self.display.click(*popup.buttons()[-1])

    def buttons_shown(self, notification_id):
        popup = self.popup(notification_id)
        if len(popup.buttons()) == self.labels(notification_id) + 1:
            return len(popup.buttons()) - 1
        shown = len(self.drop_down(popup)) - 1
        self.display.click_away()
        wait_until(lambda: self.list_window() is None, "the drop-down list to close")
        return shown
