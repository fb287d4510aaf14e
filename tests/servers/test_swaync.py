from suite import *  # noqa: F401,F403
from swaync import SwayNotificationCenter

DRIVER = SwayNotificationCenter
