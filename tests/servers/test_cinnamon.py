from cinnamon import Cinnamon
from suite import *  # noqa: F401,F403

DRIVER = Cinnamon
