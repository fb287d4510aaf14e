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
def private_notification_server():
    """Yields (bus address, connection) once the server owns its name."""
    rundir = tempfile.mkdtemp(prefix="bridge-bus-")
    daemon = subprocess.Popen(
        ["dbus-daemon", "--session", "--nofork", "--print-address=1", f"--address=unix:dir={rundir}"],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    address = daemon.stdout.readline().strip()
    server = subprocess.Popen(
        [sys.executable, "-m", "dbusmock", "--template", "notification_daemon", "-p",
         '{"capabilities": "body actions"}'],
        env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address), stdout=subprocess.DEVNULL)
    try:
        bus = dbus.bus.BusConnection(address)
        for _ in range(200):
            if bus.name_has_owner("org.freedesktop.Notifications"):
                break
            time.sleep(0.05)
        else:
            raise RuntimeError("the mock notification server did not start")
        yield address, bus
    finally:
        for proc in (server, daemon):
            proc.terminate()
            proc.wait()
        shutil.rmtree(rundir, ignore_errors=True)
