from suite import test_twenty_updates_in_place  # noqa: F401
from suite import *  # noqa: F401,F403
from xfce4_notifyd import Xfce4Notifyd

DRIVER = Xfce4Notifyd
