"""A private dbus-daemon with no activatable services, watched by a monitor.

Shared by the tests against the mock server (tests/integration) and against
real notification servers (tests/servers).
"""

import contextlib
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

import dbus
import dbus.bus

from bridge_process import HELPER_WAIT, WAIT, bridge_environment, stop_process, wait_until

PYTHON = sys.executable
MONITOR_SCRIPT = Path(__file__).resolve().with_name("bus_monitor.py")
BROKER_LAUNCH = Path(__file__).resolve().with_name("broker_launch.py")

# The session bus daemon of every private bus: "dbus-daemon" or "dbus-broker".
BUS_DAEMON = os.environ.get("BRIDGE_TEST_BUS") or "dbus-daemon"
assert BUS_DAEMON in ("dbus-daemon", "dbus-broker"), f"BRIDGE_TEST_BUS={BUS_DAEMON!r} is neither daemon"

NOTIFICATIONS = "org.freedesktop.Notifications"
NOTIFICATIONS_PATH = "/org/freedesktop/Notifications"
DBUS = "org.freedesktop.DBus"
DBUS_PATH = "/org/freedesktop/DBus"


def stop_group(proc, timeout=WAIT, first=signal.SIGTERM):
    """Stops a process that was started in a session of its own, and what it
    started in that session: `first`, then SIGKILL if it is not gone after
    `timeout`. The group is signalled only while its leader is not yet
    reaped, so its id cannot have been reused."""
    if proc.returncode is not None:
        return
    for signum, wait in ((first, timeout), (signal.SIGKILL, WAIT)):
        try:
            os.killpg(proc.pid, signum)
        except ProcessLookupError:
            pass
        try:
            proc.wait(wait)
            return
        except subprocess.TimeoutExpired:
            continue


def address_escape(value):
    """Escapes a value for a D-Bus address (D-Bus Specification, "Server
    Addresses"): bytes outside the optionally-escaped set become %XX."""
    safe = set(b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_/.\\*")
    return "".join(chr(b) if b in safe else "%%%02x" % b for b in value.encode())


class Monitor:
    """A monitor connection (BecomeMonitor) run as a helper process; records
    every message that the daemon routes, in routing order."""

    def __init__(self, address):
        self.messages = []
        self._lock = threading.Lock()
        self.proc = subprocess.Popen([PYTHON, str(MONITOR_SCRIPT), address],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        ready = threading.Event()
        self._thread = threading.Thread(target=self._read, args=(ready,), daemon=True)
        self._thread.start()
        if not ready.wait(HELPER_WAIT):
            self.proc.kill()
            raise AssertionError("bus monitor did not start")

    def _read(self, ready):
        for line in self.proc.stdout:
            if line == b"ready\n":
                ready.set()
                continue
            message = json.loads(line)
            with self._lock:
                self.messages.append(message)

    def snapshot(self):
        with self._lock:
            return list(self.messages)

    def wait_for(self, predicate, what, timeout=WAIT):
        return wait_until(lambda: next((m for m in self.snapshot() if predicate(m)), None), what, timeout)

    def stop(self):
        stop_process(self.proc)
        self._thread.join(WAIT)


class PrivateBus:
    """A dbus-daemon of our own with no activatable services, the test's
    client connection to it, and a monitor. Its socket is "bus" in
    `directory`. `max_match_rules` limits the match rules of each
    connection; `max_message_size` raises dbus-daemon's limit on one
    message (32 MiB unless set; Debian's session bus allows 128 MiB, the
    most the protocol does); `any_user` lets processes of other users connect (servers
    that refuse to run as root); `monitor=False` leaves the monitor out, for
    floods that it could not keep up with. `also_listen` adds addresses for
    dbus-daemon to listen on (where TCP clients authenticate with a cookie);
    `addresses` then holds every address that it
    reports, `address` stays the socket's. `service_dirs` makes the
    services whose files they hold activatable (a desktop portal that the
    bus starts on demand); none by default."""

    def __init__(self, directory, max_match_rules=None, any_user=False, monitor=True, also_listen=(),
                 max_message_size=None, service_dirs=()):
        self.directory = Path(directory)
        self.socket_path = self.directory / "bus"
        config = self.directory / "bus.conf"
        limit = ("" if max_match_rules is None else
                 f'<limit name="max_match_rules_per_connection">{max_match_rules}</limit>')
        if max_message_size is not None:
            limit += f'<limit name="max_message_size">{max_message_size}</limit>'

        # dbus-broker allows a user 64 connections; the tests run hundreds
        # of bridges at once, as dbus-daemon allows.
        broker_limits = ('\n  <limit name="max_connections_per_user">256</limit>'
                         if BUS_DAEMON == "dbus-broker" else "")
        config.write_text(f"""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>{broker_limits}
  <listen>unix:path={address_escape(str(self.socket_path))}</listen>
  {"".join(f"<listen>{extra}</listen>" for extra in also_listen)}
  <auth>EXTERNAL</auth>
  {"<auth>DBUS_COOKIE_SHA1</auth>" if also_listen else ""}
  {limit}
  {"".join(f"<servicedir>{d}</servicedir>" for d in service_dirs)}
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
    {'<allow user="*"/>' if any_user else ""}
  </policy>
</busconfig>
""")
        self.monitor = None
        self._marks = 0
        self.servers = []
        self.daemon = None
        try:
            if BUS_DAEMON == "dbus-broker":
                self._start_broker(config, also_listen)
            else:
                self._start_dbus_daemon(config)
            if monitor:
                self.monitor = Monitor(self.address)
            self.client = self.connect()
            self.helper_names = {self.client.get_unique_name()}
        except BaseException:
            self.close()
            raise

    def _start_dbus_daemon(self, config):
        self.daemon = subprocess.Popen(
            ["dbus-daemon", f"--config-file={config}", "--nofork", "--print-address=1"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
        ready, _, _ = select.select([self.daemon.stdout], [], [], HELPER_WAIT)
        assert ready, "dbus-daemon did not start"
        self.addresses = self.daemon.stdout.readline().decode().strip().split(";")
        self.address = next((a for a in self.addresses if a.startswith("unix:path=")), None)
        assert self.address, f"dbus-daemon printed no socket address: {self.addresses}"

    def _start_broker(self, config, also_listen):
        """dbus-broker-launch in a mount namespace of its own (see
        broker_launch.py); ready once the daemon answers on the socket."""
        assert not also_listen, "dbus-broker listens only on the socket it is handed"
        self.address = f"unix:path={address_escape(str(self.socket_path))}"
        self.addresses = [self.address]
        log = open(self.directory / "broker.log", "wb")
        try:
            self.daemon = subprocess.Popen(
                ["unshare", "--mount", PYTHON, str(BROKER_LAUNCH), str(self.socket_path), str(config), self.address],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        finally:
            log.close()

        def answers():
            if self.daemon.poll() is not None:
                raise AssertionError(f"dbus-broker-launch exited with status {self.daemon.returncode}: "
                                     + (self.directory / "broker.log").read_text(errors="replace")[-500:])
            if not self.socket_path.exists():
                return False
            try:
                dbus.bus.BusConnection(self.address).close()
                return True
            except dbus.exceptions.DBusException:
                return False

        wait_until(answers, "dbus-broker to answer", HELPER_WAIT)

    def connect(self):
        """A new client connection to this bus, without a main loop."""
        connection = dbus.bus.BusConnection(self.address)
        connection.set_exit_on_disconnect(False)
        return connection

    def call_daemon(self, member, signature="", args=()):
        return self.client.call_blocking(DBUS, DBUS_PATH, DBUS, member, signature, args, timeout=WAIT)

    def owner_of(self, name):
        try:
            return str(self.call_daemon("GetNameOwner", "s", (name,)))
        except dbus.exceptions.DBusException:
            return None

    def bridge_env(self, **extra):
        return bridge_environment(DBUS_SESSION_BUS_ADDRESS=self.address, **extra)

    def kill_daemon(self):
        """Kills the bus daemon (dbus-broker with its launcher) at once."""
        stop_group(self.daemon, first=signal.SIGKILL)

    def _stop_daemon(self):
        if self.daemon is not None:
            stop_group(self.daemon)
            if self.daemon.stdout is not None:
                self.daemon.stdout.close()

    # What the bridges said on the bus.
    def monitor_caught_up(self):
        """Waits until the monitor has recorded every message that the daemon
        routed before this call. The monitor is a process of its own and may
        lag behind: a snapshot taken right after a bridge ended can lack what
        the bridge said. A call of the harness's own, routed after all of
        that, is recorded after it too (routing order), so once the call is
        there, so is the rest. A flood (a sprayer's) leaves the monitor
        seconds behind: the bound is a helper's."""
        self._marks += 1
        mark = f"org.nal.MonitorMark{self._marks}"
        self.call_daemon("NameHasOwner", "s", (mark,))
        self.monitor.wait_for(lambda m: m["type"] == "method_call" and m["member"] == "NameHasOwner"
                              and m["args"] == [mark], "the monitor to catch up", HELPER_WAIT)

    def hello_senders(self):
        """Unique names of every connection, in the order they said Hello
        (as far as the monitor has recorded: see monitor_caught_up)."""
        return [m["sender"] for m in self.monitor.snapshot()
                if m["type"] == "method_call" and m["member"] == "Hello"]

    def _bridge_names_recorded(self):
        return [name for name in self.hello_senders() if name not in self.helper_names]

    def bridge_names(self):
        """Unique names of the connections that are not the harness's own
        (the bridges), in the order they said Hello: every one that had said
        it when this was called."""
        self.monitor_caught_up()
        return self._bridge_names_recorded()

    def bridge_name(self):
        """The first bridge's name. What the monitor has recorded is always
        the start of what the daemon routed, so the first name recorded is
        the first bridge's, however far behind the monitor is."""
        return wait_until(lambda: (self._bridge_names_recorded() or [None])[0], "the bridge's Hello")

    def wait_gone(self, name):
        """Waits until the daemon has dropped the connection `name`: every
        message that it sent has been routed by then."""
        self.monitor.wait_for(
            lambda m: m["type"] == "signal" and m["member"] == "NameOwnerChanged"
            and m["sender"] == DBUS and m["args"] == [name, name, ""],
            f"{name} to leave the bus")

    def notify_calls(self):
        """The Notify calls of the first bridge, once it has left the bus."""
        return [call for call in self.calls_from(self.bridge_name()) if call["member"] == "Notify"]

    def calls_from(self, name, settle=True):
        """The method calls that `name` sent, in order; waits first until it
        has left the bus, so that none is still on its way."""
        if settle:
            self.wait_gone(name)
        return [m for m in self.monitor.snapshot() if m["type"] == "method_call" and m["sender"] == name]

    def close(self):
        for server in self.servers:
            server.stop()
        self._stop_daemon()
        if self.monitor is not None:
            self.monitor.stop()


@contextlib.contextmanager
def private_bus(prefix="nal-bus-", **options):
    directory = tempfile.mkdtemp(prefix=prefix)
    try:
        started = PrivateBus(directory, **options)
        try:
            yield started
        finally:
            started.close()
    finally:
        shutil.rmtree(directory, ignore_errors=True)
