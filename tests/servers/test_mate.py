from mate import Mate
from suite import *  # noqa: F401,F403

DRIVER = Mate
