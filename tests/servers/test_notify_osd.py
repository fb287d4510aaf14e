from notify_osd import NotifyOsd
from suite import test_actions_unsupported, test_plain_notification_without_buttons  # noqa: F401

DRIVER = NotifyOsd
