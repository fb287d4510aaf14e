from kde import Plasma
from suite import *  # noqa: F401,F403

DRIVER = Plasma
