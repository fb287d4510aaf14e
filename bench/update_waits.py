"""How long the bridge keeps its parent and the server waiting around an
update: the delay of a press while the parent floods standard input with
blank lines, and the time to exit after the end of input while an update's
Notify is never answered. Each case runs against a mock server on a private
bus, a few times; prints each delay and the largest. A run that does not
end is cut off after CUTOFF seconds and printed as such.

    /usr/bin/python3 bench/update_waits.py [build/notification-actions-linux]
"""
import os
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
if len(sys.argv) > 1:
    os.environ["BRIDGE_BINARY"] = str(Path(sys.argv[1]).resolve())
sys.path.insert(0, str(ROOT / "tests" / "integration"))

from conftest import REQUEST, Bridge, NotificationServer, private_bus, shown  # noqa: E402
from test_floods import BlankLineFlood  # noqa: E402
from test_update import hold_the_update, update_line  # noqa: E402

ID = 41
RUNS = 5
FLOOD_SECONDS = 8
CUTOFF = 10.0


def shown_bridge(bus):
    bridge = Bridge(bus.bridge_env())
    bridge.write(REQUEST)
    bridge.wait_for_stdout(shown(ID))
    return bridge


def press_delay_under_blank_lines(bus, server):
    """From the press's routing to its line, while blank lines flood in."""
    bridge = shown_bridge(bus)
    flood = BlankLineFlood(bridge, FLOOD_SECONDS)
    try:
        pressed = time.monotonic()
        server.emit("ActionInvoked", "us", [ID, "action-0"])
        lines = bridge.wait_for_lines(2, timeout=CUTOFF + FLOOD_SECONDS)
        reported = time.monotonic()
        return reported - pressed if len(lines) == 2 else None
    finally:
        flood.stop()
        bridge.kill()


def exit_after_end_of_input_with_update_pending(bus, server):
    """From the end of input to the exit, with the update's answer held."""
    bridge = shown_bridge(bus)
    held = hold_the_update(server)
    try:
        bridge.write(update_line(progress=50))
        held.wait_arrived()
        ended = time.monotonic()
        bridge.close_stdin()
        try:
            bridge.finish(timeout=CUTOFF)
            return time.monotonic() - ended
        except AssertionError:
            return None
    finally:
        bridge.kill()
        held.release()


def main():
    for title, case in [("press delay under a blank-line flood", press_delay_under_blank_lines),
                        ("exit after end of input, update pending", exit_after_end_of_input_with_update_pending)]:
        delays = []
        for _ in range(RUNS):
            with private_bus(monitor=False) as bus:
                delays.append(case(bus, NotificationServer(bus)))
        shown_delays = ["> %.0f s (cut off)" % CUTOFF if d is None else "%.4f s" % d for d in delays]
        worst = "cut off" if None in delays else "%.4f s" % max(delays)
        print(f"{title:<42} largest {worst:<10} runs: {', '.join(shown_delays)}", flush=True)


if __name__ == "__main__":
    main()
