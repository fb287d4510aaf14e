"""A private session bus with a mocked notification server, for the Node.js
package's tests, driven by JSON lines on standard input.

It reuses the black-box suite's harness (tests/integration): the bus is a
dbus-daemon of its own, the server python-dbusmock. The first line on
standard output is {"address": ...}; then each command line gets one answer
line, {"ok": value} or {"error": text}. End of input stops everything.

Commands ({"do": NAME, ...}):
  capabilities  {"value": [...]}   what GetCapabilities answers
  stop-server                      no server on the bus any more
  start-server                     a new server, as at the start, unless one runs
  emit          {"member", "signature", "args"}   a signal from the server
  wait-call     {"member", "args"} waits for a call of the service's method
                                   with these arguments
  calls         {"member"}         the arguments of each call made so far
  hold-notify                      Notify never answers from now on
"""

import json
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "tests" / "integration"))

from conftest import NotificationServer  # noqa: E402
from private_bus import NOTIFICATIONS, private_bus  # noqa: E402


def service_calls(bus, member):
    return [m["args"] for m in bus.monitor.snapshot()
            if m["type"] == "method_call" and m["interface"] == NOTIFICATIONS and m["member"] == member]


def main():
    with private_bus(prefix="nal-node-") as bus:
        server = NotificationServer(bus)
        print(json.dumps({"address": bus.address}), flush=True)
        for line in sys.stdin:
            command = json.loads(line)
            try:
                what = command["do"]
                if what == "capabilities":
                    answer = server.set_capabilities(command["value"])
                elif what == "stop-server":
                    if server in bus.servers:
                        server.stop()
                        bus.servers.remove(server)
                    answer = None
                elif what == "start-server":
                    if server not in bus.servers:
                        server = NotificationServer(bus)
                    answer = None
                elif what == "emit":
                    answer = server.emit(command["member"], command["signature"], command["args"])
                elif what == "wait-call":
                    bus.monitor.wait_for(lambda m: m["type"] == "method_call" and m["member"] == command["member"]
                                         and m["interface"] == NOTIFICATIONS and m["args"] == command["args"],
                                         f"{command['member']} {command['args']}")
                    answer = command["args"]
                elif what == "calls":
                    answer = service_calls(bus, command["member"])
                elif what == "hold-notify":
                    answer = server.set_method("Notify", NotificationServer.NOTIFY_SIGNATURE, "u",
                                               "import time\ntime.sleep(3600)")
                else:
                    raise ValueError(f"unknown command {what}")
                reply = {"ok": answer}
            except Exception as error:  # noqa: BLE001 (reported to the test, which fails)
                reply = {"error": f"{type(error).__name__}: {error}"}
            print(json.dumps(reply, default=str), flush=True)


if __name__ == "__main__":
    main()
