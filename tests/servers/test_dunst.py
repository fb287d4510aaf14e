"""dunst: what it does with a notification like one on screen, then the
shared suite (whose last test stops the server, so this test comes first)."""

from dunst import Dunst  # first: through harness it makes bridge_process importable
from bridge_process import CLOSED  # noqa: E402
from suite import outcome, show  # noqa: E402

DRIVER = Dunst


def closed_reasons(server, notification_id):
    """The reasons of the NotificationClosed signals for this id so far."""
    server.desktop.bus.monitor_caught_up()
    return [m["args"][1] for m in server.desktop.bus.monitor.snapshot()
            if m["type"] == "signal" and m["member"] == "NotificationClosed" and m["args"][0] == notification_id]


def test_same_notification_twice(server):
    """A second notification with the title and body of one on screen: dunst
    (stack_duplicates, on by default) closes the first and shows the second,
    so the first bridge reports `closed` though nobody touched it. Either way
    the first bridge must say what the server did with its notification, and
    only that."""
    first, first_id = show(server)
    first_name = server.desktop.connection_of(first.proc)
    second, second_id = show(server)
    assert second_id != first_id
    if first.stays_quiet(1.0):
        assert closed_reasons(server, first_id) == [], "dunst closed the first, yet its bridge said nothing"
        server.results.note("shows a notification like one on screen beside it")
        first.write("close\n")
        assert outcome(first) == ([CLOSED], 0)
    else:
        assert outcome(first) == ([CLOSED], 0)
        reasons = closed_reasons(server, first_id)
        assert len(reasons) == 1, f"NotificationClosed for {first_id}: reasons {reasons}"
        assert [c for c in server.desktop.bus.calls_from(first_name) if c["member"] == "CloseNotification"] == []
        server.results.note(f"closes a notification when one with the same title and body comes "
                            f"(reason {reasons[0]}): its bridge reports closed")
    assert server.driver.is_shown(second_id)
    second.write("close\n")
    assert outcome(second) == ([CLOSED], 0)


from suite import test_recorded_image_urgency_category, test_twenty_updates_in_place  # noqa: E402,F401
from suite import *  # noqa: E402,F401,F403
