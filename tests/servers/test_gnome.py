"""The shared real-server tests against GNOME Shell."""

from gnome import GnomeShell
from suite import *  # noqa: F401,F403

DRIVER = GnomeShell
