"""KDE Plasma: Plasma's own limit on similar notifications, then the shared
suite (whose last test stops the server, so the limit's test comes first)."""

import json

from bridge_process import CLOSED, WAIT, request_line
from kde import Plasma
from suite import BODY, LABELS, TITLE

DRIVER = Plasma

REFUSAL = "org.freedesktop.Notifications.Error.ExcessNotificationGeneration"
ATTEMPTS = 3


def request(server, body):
    bridge = server.desktop.run_bridge()
    bridge.write(request_line(title=TITLE, body=body, actions=LABELS[:2]))
    return bridge


def outcome(bridge):
    """The bridge's first line, or its status and standard error once it has
    ended without a line."""
    lines = bridge.wait_for_lines(1)
    if lines:
        return json.loads(lines[0])["event"]
    return bridge.finish(WAIT), bridge.stderr


def close(bridges):
    for bridge in bridges:
        bridge.write("close\n")
        assert (bridge.finish(WAIT), bridge.stdout.splitlines(keepends=True)[1:]) == (0, [CLOSED])


def test_similar_notification_in_quick_succession_is_refused(server):
    """Plasma refuses a notification with the application name, title and
    body of the one it accepted last less than a second before: the bridge
    fails with one line that names Plasma's error. Another body is taken at
    once.

    Plasma times a notification when it gets to it, which on a busy machine
    can be more than a second after the request came, so similar requests
    go in pairs, sent together, until one is refused."""
    server.driver.pace()
    shown, refused = [], []
    try:
        for _ in range(ATTEMPTS):
            for bridge in [request(server, BODY), request(server, BODY)]:
                seen = outcome(bridge)
                if seen == "shown":
                    shown.append(bridge)
                else:
                    refused.append(seen)
            if refused:
                break
        assert refused, f"{len(shown)} similar notifications in quick succession were all shown"
        status, stderr = refused[0]
        assert (status, stderr.count("\n")) == (1, 1)
        assert REFUSAL in stderr
        varied = request(server, BODY + " Again.")
        assert outcome(varied) == "shown"
        shown.append(varied)
    finally:
        close(shown)
        # The suite's next request must not be refused for these.
        server.driver.pace()


from suite import test_twenty_updates_in_place  # noqa: E402,F401
from suite import *  # noqa: E402,F401,F403
