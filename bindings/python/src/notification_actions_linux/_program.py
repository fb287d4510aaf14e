"""Finds the program to run: $NOTIFICATION_BRIDGE, then the copy bundled in
the wheel, then PATH; used by show() and show_async() at each call."""

from __future__ import annotations

import os
import shutil
import sys
from pathlib import Path
from typing import Optional

from ._errors import BridgeError

PROGRAM_NAME = "notification-actions-linux"
ENVIRONMENT_VARIABLE = "NOTIFICATION_BRIDGE"
# The reason of the Unavailable that show() returns elsewhere than on Linux,
# where there is no program to run.
UNSUPPORTED_PLATFORM = "unsupported-platform"
# Where a platform wheel puts its copy of the program.
BUNDLED = Path(__file__).resolve().parent / "_bin" / PROGRAM_NAME


def platform_supported() -> bool:
    return sys.platform.startswith("linux")


def find_program(explicit: Optional[str] = None) -> str:
    """The path of the program; `explicit` (the `bridge` argument) wins
    over everything."""
    if explicit:
        return explicit
    from_environment = os.environ.get(ENVIRONMENT_VARIABLE)
    if from_environment:
        return from_environment
    if BUNDLED.is_file():
        return str(BUNDLED)
    on_path = shutil.which(PROGRAM_NAME)
    if on_path:
        return on_path
    raise BridgeError(
        f"{PROGRAM_NAME} was not found: this installation carries no copy of its own; "
        f"install it on PATH or name it in ${ENVIRONMENT_VARIABLE}", None)
