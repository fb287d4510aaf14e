"""The bridge in a sandbox: its session bus is xdg-dbus-proxy with
`--filter --talk=org.freedesktop.Notifications` in front of the private bus,
as filtered session bus access runs it. Every outcome must come through
the proxy as it does on the bus itself."""

import pytest

from conftest import (
    CLICK, CLOSED, NOTIFICATIONS, REQUEST, NotificationServer, action, bridge_environment, request_line,
    shown, unavailable)
from sandbox_proxy import PROXY_PROGRAM, SandboxProxy, proxy_version

ID = 41  # the mock's first id
FOUR_ACTIONS = request_line(actions=["A", "B", "C", "D"])


@pytest.fixture
def start_proxy(bus):
    """Starts proxies in front of the bus and stops them after the test."""
    if PROXY_PROGRAM is None:
        pytest.skip("xdg-dbus-proxy is not installed (or name one in BRIDGE_TEST_DBUS_PROXY)")
    started = []

    def start(talk=(NOTIFICATIONS,)):
        started.append(SandboxProxy(bus.address, bus.directory / f"sandbox-{len(started)}", talk))
        return started[-1]

    yield start
    for proxy in started:
        proxy.stop()


@pytest.fixture
def proxy(start_proxy):
    return start_proxy()


def run_in_sandbox(bus, proxy, start_bridge, request):
    bridge = start_bridge(bridge_environment(DBUS_SESSION_BUS_ADDRESS=proxy.address))
    bridge.write(request)
    return bridge


def close_requests_to(bus, server):
    """The CloseNotification calls that the bridge's connection sent, each
    to the server that showed the notification, by its unique name: their
    arguments, and whether that server answered them."""
    name = bus.bridge_name()
    bus.wait_gone(name)
    messages = bus.monitor.snapshot()
    answered = {m["reply_serial"] for m in messages
                if m["type"] == "method_return" and m["sender"] == server.unique_name and m["destination"] == name}
    calls = [m for m in messages if m["type"] == "method_call" and m["sender"] == name
             and m["member"] == "CloseNotification"]
    for call in calls:
        assert call["destination"] == server.unique_name, call
    return [(call["args"], call["serial"] in answered) for call in calls]


def server_action(member, signature, args):
    return lambda bridge, server: server.emit(member, signature, args)


def taken_over(bridge, server):
    NotificationServer(server.bus, first_id=ID).emit("NotificationClosed", "uu", [ID, 2])


def released(bridge, server):
    server.set_method("Release", "", "", f"self.connection.release_name({NOTIFICATIONS!r})")
    server.bus.client.call_blocking(server.unique_name, "/org/freedesktop/Notifications", NOTIFICATIONS,
                                    "Release", "", (), timeout=60)


# The outcome, the lines after `shown`, and the CloseNotification calls
# (arguments, answered by the server): a server that has left the bus is
# called too, and the call is answered by no server.
OUTCOMES = {
    "click": (server_action("ActionInvoked", "us", [ID, "default"]), CLICK + CLOSED, [([ID], True)]),
    **{f"button-{index}": (server_action("ActionInvoked", "us", [ID, f"action-{index}"]), action(index) + CLOSED,
                           [([ID], True)]) for index in range(4)},
    "closed-by-the-server": (server_action("NotificationClosed", "uu", [ID, 2]), CLOSED, []),
    "close-command": (lambda bridge, server: bridge.write("close\n"), CLOSED, [([ID], True)]),
    "end-of-input": (lambda bridge, server: bridge.close_stdin(), "", [([ID], True)]),
    "server-gone": (lambda bridge, server: server.stop(), CLOSED, [([ID], False)]),
    "taken-over": (taken_over, CLOSED, [([ID], True)]),
    "released": (released, CLOSED, [([ID], True)]),
}


@pytest.mark.parametrize("name", OUTCOMES)
def test_every_outcome_comes_through_the_proxy(bus, server, proxy, start_bridge, name):
    act, events, close_requests = OUTCOMES[name]
    bridge = run_in_sandbox(bus, proxy, start_bridge, FOUR_ACTIONS)
    bridge.wait_for_stdout(shown(ID))
    act(bridge, server)
    assert bridge.finish() == 0
    assert (bridge.stdout, bridge.stderr) == (shown(ID) + events, "")
    assert close_requests_to(bus, server) == close_requests


@pytest.mark.parametrize("capabilities, reason", [
    (["body"], "notification-actions-unsupported"),
    (None, "notification-capabilities-unavailable"),
], ids=["server-without-actions", "no-server"])
def test_what_cannot_be_shown_is_told_through_the_proxy(bus, proxy, start_bridge, capabilities, reason):
    if capabilities is not None:
        NotificationServer(bus, capabilities=capabilities)
    bridge = run_in_sandbox(bus, proxy, start_bridge, REQUEST)
    assert bridge.finish() == 0
    assert (bridge.stdout, bridge.stderr) == (unavailable(reason), "")


def test_a_proxy_that_hides_the_service_leaves_it_unreachable(bus, server, start_proxy, start_bridge):
    # The filter is in place (so the runs above went through it): where the
    # sandbox may not talk to the service, the proxy answers for it. The
    # server's own record is asked, not the monitor: xdg-dbus-proxy sends a
    # Ping to the daemon in place of a refused call, which the monitor's
    # libdbus answers, and dbus-broker then drops the monitor.
    bridge = run_in_sandbox(bus, start_proxy(talk=("org.example.Elsewhere",)), start_bridge, REQUEST)
    assert bridge.finish() == 0
    assert (bridge.stdout, bridge.stderr) == (unavailable("notification-capabilities-unavailable"), ""), (
        f"xdg-dbus-proxy {proxy_version()}")
    assert server.calls() == []


# --- Serials -------------------------------------------------------------------

@pytest.mark.parametrize("request_text, act", [
    (REQUEST, server_action("ActionInvoked", "us", [ID, "default"])),
    (REQUEST + "close\n", lambda bridge, server: None),
], ids=["click", "close-command"])
def test_every_message_the_bridge_sends_has_a_higher_serial(bus, server, start_bridge, request_text, act):
    # Proxies before xdg-dbus-proxy 0.1.6 drop a client as soon as one
    # serial is not above the one before. Watched on the bus itself,
    # where the serials are the bridge's own.
    bridge = start_bridge(bus.bridge_env())
    bridge.write(request_text)
    bridge.wait_for_stdout(shown(ID))
    act(bridge, server)
    assert bridge.finish() == 0
    name = bus.bridge_name()
    bus.wait_gone(name)
    sent = [m for m in bus.monitor.snapshot() if m["sender"] == name]
    assert {"Hello", "AddMatch", "GetNameOwner", "GetCapabilities", "Notify", "CloseNotification"} <= {
        m["member"] for m in sent}
    serials = [(m["serial"], m["member"]) for m in sent]
    for before, after in zip(serials, serials[1:]):
        assert after[0] > before[0], f"serial {after} follows {before}: {serials}"
