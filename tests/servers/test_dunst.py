from dunst import Dunst
from suite import *  # noqa: F401,F403

DRIVER = Dunst
