from mako import Mako
from suite import *  # noqa: F401,F403

DRIVER = Mako
