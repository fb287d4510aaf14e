"""Both chat examples (bindings/python/examples/chat.py and
bindings/node/examples/chat.mjs) run under scripts/demo on xfce4-notifyd, as
an author tries a parent: started from another directory, the message
answered with the plain reply button (no reply field there), and the
finished download opened. xfce4-notifyd's popups carry no id, so the demo
acts on the oldest alone and says that the download waits."""

import pytest

from demo_run import CHATS, check_chat


@pytest.mark.parametrize("language", sorted(CHATS))
def test_a_chat_parent_under_the_demo_on_xfce4_notifyd(language):
    check_chat(language, ["--virtual", "--server", "xfce4-notifyd"])
