"""Peak memory of the bridge under the full floods of docs/reliability.md.

Each case is one run against a mock server on a private bus (no monitor):
the flood is sent while the bridge waits at a stage, then the bridge must
still show id 41 and report the button pressed. Prints the outcome, the
peak resident set (VmHWM) and the wall time of each case. Takes minutes;
not part of scripts/test (tests/integration/test_floods.py runs the same
cases at sizes that take seconds).

    /usr/bin/python3 bench/floods.py [build/notification-actions-linux [WORDS]]

WORDS, when given, keeps only the cases whose title holds them.
"""
import os
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
if len(sys.argv) > 1:
    os.environ["BRIDGE_BINARY"] = str(Path(sys.argv[1]).resolve())
sys.path.insert(0, str(ROOT / "tests" / "integration"))

from conftest import Bridge, private_bus  # noqa: E402
from test_floods import (  # noqa: E402
    MIB, REQUEST, REQUEST_WITH_REPLY_AND_TOKEN, run_flooded, server_broadcast_code, unicast)

CASES = [
    ("1,000 x 1 MiB unicast while Notify waits", "notify", unicast(1000, MIB), ""),
    ("400,000 small unicast while Notify waits", "notify", unicast(400_000, 7), ""),
    ("1,000 x 1 MiB unicast while GetCapabilities waits", "capabilities", unicast(1000, MIB), ""),
    # The bridge is stopped while this flood is queued for it: more than the
    # daemon queues for one connection (127 MiB) and the daemon drops what it
    # cannot queue, replies included, which a call then waits for in vain.
    ("100 x 1 MiB unicast while the first AddMatch waits", "subscriptions", unicast(100, MIB), ""),
    ("1,000 x 1 MiB unicast while CloseNotification waits", "close", unicast(1000, MIB), ""),
    ("1,000 x 1 MiB unicast while the outcome is awaited", "waiting", unicast(1000, MIB), ""),
    ("400,000 small unicast while the outcome is awaited", "waiting", unicast(400_000, 7), ""),
    ("server: 200 x 1 MiB broadcast while Notify waits", "notify", unicast(0, 0), server_broadcast_code(200, MIB)),
    ("server: 200 x 1 MiB replies for others while Notify waits", "notify", unicast(0, 0),
     server_broadcast_code(200, MIB, "NotificationReplied"), REQUEST_WITH_REPLY_AND_TOKEN),
    ("server: 200 x 1 MiB tokens for others while Notify waits", "notify", unicast(0, 0),
     server_broadcast_code(200, MIB, "ActivationToken"), REQUEST_WITH_REPLY_AND_TOKEN),
    ("server: 200 x 1 MiB broadcast while the outcome is awaited", "waiting", unicast(0, 0),
     server_broadcast_code(200, MIB)),
    # Kept until the Notify reply names the id: the newest 4096 at most.
    ("server: 400,000 small broadcast while Notify waits", "notify", unicast(0, 0),
     server_broadcast_code(400_000, 7)),
    # One message as long as the bus allows a string to be (the private
    # bus takes messages of up to 128 MiB).
    ("1 x 64 MiB unicast while Notify waits", "notify", unicast(1, 64 * MIB), ""),
    ("1 x 64 MiB unicast while the outcome is awaited", "waiting", unicast(1, 64 * MIB), ""),
]


def main():
    bridges = []

    def start_bridge(env):
        bridge = Bridge(env)
        bridges.append(bridge)
        return bridge

    only = sys.argv[2] if len(sys.argv) > 2 else ""
    for title, stage, flood, broadcast, *request in CASES:
        if only not in title:
            continue
        started = time.monotonic()
        with private_bus(monitor=False, max_message_size=128 * MIB) as bus:
            samplers = []
            try:
                run_flooded(bus, start_bridge, stage, flood, broadcast, samplers, (request or [REQUEST])[0])
                outcome = "true outcome reported"
            except AssertionError as error:
                outcome = f"FAILED: {str(error).splitlines()[0][:160]}"
            finally:
                for bridge in bridges:
                    bridge.kill()
                bridges.clear()
            peak = samplers[0].result() if samplers else 0
        print(f"{title:<60} peak {peak / 1024:7.1f} MiB  {time.monotonic() - started:6.1f} s  {outcome}",
              flush=True)


if __name__ == "__main__":
    main()
