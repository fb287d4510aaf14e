"""A private session bus with a mock notification server that supports actions.

Used by the benchmark, where no desktop may be running.
"""
import contextlib
import os
import shutil
import subprocess
import sys
import tempfile
import time

import dbus


@contextlib.contextmanager
def private_bus():
    """Yields the address of a session bus daemon of our own, in a temporary directory."""
    rundir = tempfile.mkdtemp(prefix="bridge-bus-")
    daemon = subprocess.Popen(
        ["dbus-daemon", "--session", "--nofork", "--print-address=1", f"--address=unix:dir={rundir}"],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        yield daemon.stdout.readline().strip()
    finally:
        daemon.terminate()
        daemon.wait()
        shutil.rmtree(rundir, ignore_errors=True)


@contextlib.contextmanager
def private_notification_server():
    """Yields (bus address, connection) once the server owns its name."""
    with private_bus() as address, _mock_server(address):
        bus = dbus.bus.BusConnection(address)
        for _ in range(200):
            if bus.name_has_owner("org.freedesktop.Notifications"):
                break
            time.sleep(0.05)
        else:
            raise RuntimeError("the mock notification server did not start")
        yield address, bus


@contextlib.contextmanager
def _mock_server(address):
    server = subprocess.Popen(
        [sys.executable, "-m", "dbusmock", "--template", "notification_daemon", "-p",
         '{"capabilities": "body actions"}'],
        env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address), stdout=subprocess.DEVNULL)
    try:
        yield server
    finally:
        server.terminate()
        server.wait()
