"""The commands that the demo's user writes to its control pipe: a reply's
text is kept exactly, spaces and non-ASCII included, and a line that is no
command is told apart from one."""

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))

from demo_follower import Command, parse_command  # noqa: E402


@pytest.mark.parametrize("line, words", [
    ("button 3 1", ["button", "3", "1"]),
    ("click 3", ["click", "3"]),
    ("dismiss 12", ["dismiss", "12"]),
    ("reply 3 Bis gleich – on my way ✉", ["reply", "3", "Bis gleich – on my way ✉"]),
    ("reply 3  two  spaces ", ["reply", "3", " two  spaces "]),
    ("button 3", None),
    ("button x 1", None),
    ("click", None),
    ("reply 3", None),
    ("reply x hi", None),
    ("press 3 1", None),
])
def test_a_line_is_a_command_or_said_not_understood(line, words):
    command = parse_command(line)
    if words is None:
        assert command == f"not understood: {line!r} (button ID INDEX, reply ID TEXT, click ID or dismiss ID)"
    else:
        assert isinstance(command, Command) and (command.words, command.notification_id) == (words, int(words[1]))
