"""The desktop portal's Notification interface on a private bus, mocked
with python-dbusmock in a process of its own: the version property, and
AddNotification and RemoveNotification, which it records. Tests make it
send ActionInvoked as the portal of each release does: to the caller alone
(up to 1.20) or to everyone (from 1.21)."""

import os
import subprocess

import dbus

from bridge_process import HELPER_WAIT, stop_process, wait_until
from private_bus import PYTHON

PORTAL = "org.freedesktop.portal.Desktop"
PORTAL_PATH = "/org/freedesktop/portal/desktop"
PORTAL_NOTIFICATION = "org.freedesktop.portal.Notification"
MOCK_IFACE = "org.freedesktop.DBus.Mock"

SHOWN_VIA_PORTAL = '{"event":"shown","notification_id":0,"via":"portal"}\n'


def platform_data(token):
    """ActionInvoked's platform data, as the portal's parameter holds it."""
    return dbus.Dictionary({"activation-token": dbus.String(token)}, signature="sv")


class MockPortal:
    def __init__(self, bus, version=dbus.UInt32(1)):
        self.bus = bus
        self.proc = subprocess.Popen(
            [PYTHON, "-m", "dbusmock", "--session", PORTAL, PORTAL_PATH, PORTAL_NOTIFICATION],
            env={**os.environ, "DBUS_SESSION_BUS_ADDRESS": bus.address},
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.unique_name = wait_until(lambda: bus.owner_of(PORTAL), "the mock portal to own its name", HELPER_WAIT)
        bus.helper_names.add(self.unique_name)
        self._object = bus.client.get_object(self.unique_name, PORTAL_PATH, introspect=False)
        self._mock("AddProperty", PORTAL_NOTIFICATION, "version", version)
        self.set_method("AddNotification", "sa{sv}", "", "")
        self.set_method("RemoveNotification", "s", "", "")

    def _mock(self, member, *args):
        return self._object.get_dbus_method(member, MOCK_IFACE)(*args, timeout=HELPER_WAIT)

    def set_method(self, name, in_signature, out_signature, code):
        self._mock("AddMethod", PORTAL_NOTIFICATION, name, in_signature, out_signature, code)

    def calls(self, member=None):
        """The calls of the interface so far, as (member, args)."""
        return [(str(call[1]), list(call[2])) for call in self._mock("GetCalls")
                if member is None or call[1] == member]

    def added(self):
        """The (id, notification) of each AddNotification so far."""
        return [(str(args[0]), args[1]) for _, args in self.calls("AddNotification")]

    def notification_id(self):
        """The id of the first AddNotification, once it has come."""
        return wait_until(lambda: (self.added() or [(None,)])[0][0], "AddNotification")

    def removed(self):
        return [str(args[0]) for _, args in self.calls("RemoveNotification")]

    def action_invoked(self, notification_id, action, parameter=(), destination=None, signature="ssav"):
        """Emits ActionInvoked from the portal's connection: to `destination`
        alone, or to everyone; returns once the bus has routed it."""
        args = [dbus.String(notification_id), dbus.String(action)]
        if signature == "ssav":
            args.append(dbus.Array(list(parameter), signature="v"))
        typed = dbus.Array(args, signature="v")
        if destination is None:
            self._mock("EmitSignal", PORTAL_NOTIFICATION, "ActionInvoked", signature, typed)
        else:
            self._mock("EmitSignalDetailed", PORTAL_NOTIFICATION, "ActionInvoked", signature, typed,
                       {"destination": destination})

    def stop(self):
        stop_process(self.proc)
