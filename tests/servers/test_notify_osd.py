from notify_osd import NotifyOsd
from suite import test_actions_unsupported  # noqa: F401

DRIVER = NotifyOsd
