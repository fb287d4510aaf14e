"""Many bridges at once against one notification server.

Every bridge hears every broadcast of the server, so each must pick out its
own id and its own outcome among all the others'."""

from conftest import CLICK, CLOSED, NotificationServer, action, request_line, shown

COUNT = 200
FIRST_ID = 1000


def outcome(index):
    """The server's signal for bridge `index`, and what that bridge reports."""
    notification_id = FIRST_ID + index
    return [
        (("ActionInvoked", "us", [notification_id, f"action-{index % 2}"]), action(index % 2) + CLOSED),
        (("ActionInvoked", "us", [notification_id, "default"]), CLICK + CLOSED),
        (("NotificationClosed", "uu", [notification_id, 2]), CLOSED),
    ][index % 3]


def test_each_of_many_bridges_gets_its_own_id_and_outcome(bus, server, start_bridge):
    # The id is derived from the title, so each bridge's id is known.
    server.set_method("Notify", NotificationServer.NOTIFY_SIGNATURE, "u", f"ret = {FIRST_ID} + int(args[3][1:])")
    bridges = [start_bridge(bus.bridge_env()) for _ in range(COUNT)]
    for index, bridge in enumerate(bridges):
        bridge.write(request_line(title=f"T{index}", actions=["A", "B"]))
    for index, bridge in enumerate(bridges):
        bridge.wait_for_stdout(shown(FIRST_ID + index), timeout=60)

    for index in range(COUNT):
        server.emit(*outcome(index)[0])
    for index, bridge in enumerate(bridges):
        assert bridge.finish(timeout=60) == 0
        assert (bridge.stdout, bridge.stderr) == (shown(FIRST_ID + index) + outcome(index)[1], "")
