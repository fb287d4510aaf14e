"""dunst: actions are chosen from its context menu, the default with
`dunstctl action`.

`dunstctl context` hands the menu to the program set as `dmenu` in the
dunstrc, one line per action such as `#Open log (Build finished) [2,action-0]`,
and invokes the line that program prints. Here that program is a script
that keeps the menu it was shown and prints the line holding the text in
the file "choice": the menu works as it does for a user, only the choosing
is scripted.
"""

import json

from harness import poll, wait_until
from x11 import PACKAGES, XServerDriver

CHOOSER = """#!/bin/sh
tee "{directory}/menu.new" | grep -F -m1 -e "$(cat "{directory}/choice")" || echo "$(cat "{directory}/choice")"
mv "{directory}/menu.new" "{directory}/menu"
"""

DUNSTRC = """[global]
    dmenu = {directory}/choose
    history_length = 1000
"""


class Dunst(XServerDriver):
    name = "dunst"
    package = "dunst"
    # dunstctl runs dbus-send, and busctl (systemd) for its history.
    packages = ("dunst", "dbus-bin", "systemd", *PACKAGES)
    notes = ("actions only in a menu",)

    def start_server(self):
        self.home = self.desktop.directory / "dunst"
        self.home.mkdir()
        chooser = self.home / "choose"
        chooser.write_text(CHOOSER.format(directory=self.home))
        chooser.chmod(0o755)
        config = self.home / "dunstrc"
        config.write_text(DUNSTRC.format(directory=self.home))
        super().start_server()

    def server_argv(self):
        return ["dunst", "-config", self.home / "dunstrc"]

    def control(self, *argv):
        return self.desktop.run(["dunstctl", *argv], env=self.display.env)

    def displayed(self):
        return int(self.control("count", "displayed"))

    def history_entries(self):
        """dunst's history, newest first: the notifications it no longer
        shows, each a dict of D-Bus-typed values ({"type": "s", "data": ...})."""
        return json.loads(self.control("history"))["data"][0]

    def history(self):
        return {entry["id"]["data"] for entry in self.history_entries()}

    def choose(self, notification_id, key):
        """Opens the context menu and picks the line of `key` ("default",
        "action-1") of this notification; returns the menu's lines."""
        menu = self.home / "menu"
        menu.unlink(missing_ok=True)
        (self.home / "choice").write_text(f"[{notification_id},{key}]" if key else "[no such entry]")

        def opened():
            # dunst refuses a menu while the previous one is still being
            # wound down, with nothing but a warning: ask again.
            self.control("context")
            return poll(menu.exists, 0.5)

        wait_until(opened, "dunst's context menu")
        return menu.read_text().splitlines()

    def wait_shown(self, notification_id):
        wait_until(lambda: self.is_shown(notification_id), f"dunst to show notification {notification_id}")

    def press_default(self, notification_id):
        assert self.displayed() == 1, "one notification at a time, so that position 0 is ours"
        self.control("action", "0")

    def press_button(self, notification_id, index):
        self.choose(notification_id, f"action-{index}")

    def press_reply(self, notification_id, labels):
        self.choose(notification_id, "inline-reply")

    def close_by_server(self, notification_id):
        assert self.displayed() == 1, "one notification at a time, so that the last one is ours"
        self.control("close")

    def is_shown(self, notification_id):
        return self.displayed() > 0 and notification_id not in self.history()

    def buttons_shown(self, notification_id):
        # A choice that matches no line: the menu closes without an action.
        menu = self.choose(notification_id, None)
        return sum(f"[{notification_id},action-" in line for line in menu)

    def recorded_notification(self, notification_id):
        # dunstctl lists only the history, so the notification is dismissed
        # first (as a user does) and read from there.
        if notification_id not in self.history():
            self.close_by_server(notification_id)
        wait_until(lambda: notification_id in self.history(), f"notification {notification_id} in dunst's history")
        entry = next(e for e in self.history_entries() if e["id"]["data"] == notification_id)
        # Its history has no urgency (1.9.0); its picture is kept as a path.
        recorded = {member: entry[key]["data"] for member, key in (
            ("urgency", "urgency"), ("category", "category"), ("image", "icon_path")) if key in entry}
        if isinstance(recorded.get("urgency"), str):
            recorded["urgency"] = recorded["urgency"].lower()
        return recorded
