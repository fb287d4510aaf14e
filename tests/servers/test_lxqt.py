from lxqt import Lxqt
from suite import *  # noqa: F401,F403

DRIVER = Lxqt
