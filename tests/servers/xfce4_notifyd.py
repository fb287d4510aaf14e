"""xfce4-notifyd: the default action is a button labelled with its label
("View") before the others; a click on the body only dismisses."""

from harness import installed_program
from x11 import PACKAGES, PopupDriver


class Xfce4Notifyd(PopupDriver):
    name = "xfce4-notifyd"
    package = "xfce4-notifyd"
    # The server asks xfconfd for its settings (usually D-Bus-activated;
    # the private bus activates nothing, so it is started here).
    packages = ("xfce4-notifyd", "xfconf", *PACKAGES)
    notes = ("default action shown as a View button", "a click on the body only dismisses")
    popup_name = "xfce4-notifyd"
    view_button = True
    progress_as_gauge = True

    def start_server(self):
        settings = self.spawn([installed_program("*/xfce4/xfconf/xfconfd")])
        self.desktop.wait_for_owner("org.xfce.Xfconf", process=settings)
        super().start_server()

    def server_argv(self):
        return [installed_program("*/xfce4/notifyd/xfce4-notifyd")]

    def press_default(self, notification_id):
        self.display.click(*self.popup(notification_id).buttons()[0])

    def close_by_server(self, notification_id):
        self.display.click(*self.popup(notification_id).body())
