from mako import Mako
from suite import test_recorded_image_urgency_category, test_twenty_updates_in_place  # noqa: F401
from suite import *  # noqa: F401,F403

DRIVER = Mako
