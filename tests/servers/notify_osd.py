"""notify-osd: bubbles without buttons. It does not offer the "actions"
capability, so the bridge must say so and never show a notification; only
that is tested, and there is nothing to press."""

from harness import installed_program
from x11 import PACKAGES, XServerDriver


class NotifyOsd(XServerDriver):
    name = "notify-osd"
    package = "notify-osd"
    packages = ("notify-osd", *PACKAGES)
    offers_actions = False
    notes = ("no actions: the bridge answers unavailable",)

    def server_argv(self):
        return [installed_program("*/notify-osd")]

    def no_actions(self, *_):
        raise NotImplementedError("notify-osd offers no actions, so the bridge shows nothing on it")

    wait_shown = press_default = press_button = close_by_server = is_shown = buttons_shown = no_actions
