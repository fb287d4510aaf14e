"""The demo with a server that lives in a release root: Plasma in the
Debian root of DEMO_RELEASE_ROOT (13: Plasma 6), each chat example run on
this machine against the root's bus and display. The message is answered
by typing into Plasma's reply field, non-ASCII included, and the machine's
enabled units and bus unit (scripts/host-services) are the same after the
demo as before it: the server's packages live in the root alone.

Run by the demo-debian13 phase of scripts/test once the root is made;
elsewhere skipped, as making a root takes long."""

import os
import subprocess

import pytest

from demo_run import CHATS, REPO_ROOT, check_chat

RELEASE = os.environ.get("DEMO_RELEASE_ROOT")

pytestmark = pytest.mark.skipif(
    not RELEASE or os.geteuid() != 0,
    reason="needs root and a release root: the demo-debian13 phase of scripts/test sets DEMO_RELEASE_ROOT")

REPLY_TEXT = "Bis gleich – on my way ✉ à tout à l'heure"


def host_services():
    return subprocess.run([str(REPO_ROOT / "scripts" / "host-services")], capture_output=True, text=True,
                          check=True).stdout


@pytest.mark.parametrize("language", sorted(CHATS))
def test_a_chat_parent_under_the_demo_on_plasma_in_its_root(language):
    before = host_services()
    check_chat(language, ["--virtual", "--server", "plasmashell", "--release", RELEASE], REPLY_TEXT, must_run=True)
    assert host_services() == before
