from notification_daemon import NotificationDaemon
from suite import *  # noqa: F401,F403

DRIVER = NotificationDaemon
