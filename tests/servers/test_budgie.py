from budgie import Budgie
from suite import *  # noqa: F401,F403

DRIVER = Budgie
