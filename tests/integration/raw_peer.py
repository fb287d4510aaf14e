"""A hostile peer on a private bus: a D-Bus connection written by hand.

dbus-python only sends what a well-behaved client sends. This connection
marshals messages itself (D-Bus Specification, "Message Format"), so a test
can deliver method returns and errors that answer calls it never received,
with any reply serial, and push look-alike signals as fast as the socket
takes them. It reads nothing after Hello: whatever the daemon sends it is
left unread (the daemon keeps it queued, or drops it at its limits).
"""

import os
import socket
import struct

METHOD_CALL, METHOD_RETURN, ERROR, SIGNAL = 1, 2, 3, 4
NO_REPLY_EXPECTED = 0x1

FIELD_CODES = {"path": (1, "o"), "interface": (2, "s"), "member": (3, "s"), "error_name": (4, "s"),
               "reply_serial": (5, "u"), "destination": (6, "s"), "sender": (7, "s"),
               "signature": (8, "g")}


class _Writer:
    """Little-endian marshalling of the few types the tests send."""

    def __init__(self):
        self.data = bytearray()

    def align(self, boundary):
        self.data += b"\0" * (-len(self.data) % boundary)

    def value(self, code, value):
        if code == "y":
            self.data.append(value)
        elif code == "u":
            self.align(4)
            self.data += struct.pack("<I", value)
        elif code == "i":
            self.align(4)
            self.data += struct.pack("<i", value)
        elif code in "so":
            encoded = value.encode() if isinstance(value, str) else value
            self.align(4)
            self.data += struct.pack("<I", len(encoded)) + encoded + b"\0"
        elif code == "g":
            encoded = value.encode()
            self.data += bytes([len(encoded)]) + encoded + b"\0"
        elif code == "as":
            self.align(4)
            length_at = len(self.data)
            self.data += b"\0\0\0\0"
            start = len(self.data)
            for item in value:
                self.value("s", item)
            struct.pack_into("<I", self.data, length_at, len(self.data) - start)
        else:
            raise ValueError(f"cannot marshal {code!r}")


def _split_signature(signature):
    """Top-level types of a signature made of basic types and "as"."""
    types, i = [], 0
    while i < len(signature):
        step = 2 if signature[i] == "a" else 1
        types.append(signature[i:i + step])
        i += step
    return types


def marshal(message_type, serial, signature="", args=(), flags=0, body=None, **fields):
    """A whole message; `body`, when given, is the body already marshalled
    for `signature` (large bodies are faster built by the caller)."""
    if body is None:
        writer = _Writer()
        types = _split_signature(signature)
        assert len(types) == len(args), (signature, args)
        for code, value in zip(types, args):
            writer.value(code, value)
        body = writer.data
    if signature:
        fields["signature"] = signature

    header = _Writer()
    header.data += struct.pack("<cBBBII", b"l", message_type, flags, 1, len(body), serial)
    header.data += b"\0\0\0\0"  # length of the header field array, filled in below
    start = len(header.data)
    for name, value in fields.items():
        code, value_type = FIELD_CODES[name]
        header.align(8)
        header.value("y", code)
        header.value("g", value_type)
        header.value(value_type, value)
    struct.pack_into("<I", header.data, 12, len(header.data) - start)
    header.align(8)
    return bytes(header.data + body)


def _address_path(address):
    """The socket of a "unix:path=..." address, as the tests' buses use."""
    for part in address.split(";")[0].split(":", 1)[1].split(","):
        key, _, value = part.partition("=")
        if key == "path":
            return _unescape(value)
    raise ValueError(f"not a unix:path= address: {address}")


def _unescape(value):
    out, i = bytearray(), 0
    while i < len(value):
        if value[i] == "%":
            out.append(int(value[i + 1:i + 3], 16))
            i += 3
        else:
            out += value[i].encode()
            i += 1
    return bytes(out)


class RawPeer:
    """One connection to the bus, authenticated and with its unique name."""

    def __init__(self, address):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(_address_path(address))
        self.sock.sendall(b"\0AUTH EXTERNAL " + str(os.getuid()).encode().hex().encode() + b"\r\n")
        assert self._read_line().startswith(b"OK "), "the bus refused authentication"
        self.sock.sendall(b"BEGIN\r\n")
        self.sock.sendall(marshal(METHOD_CALL, 1, path="/org/freedesktop/DBus", interface="org.freedesktop.DBus",
                                  member="Hello", destination="org.freedesktop.DBus"))
        self.unique_name = self._read_hello_reply()
        self._serial = 1

    def _read_line(self):
        line = b""
        while not line.endswith(b"\r\n"):
            chunk = self.sock.recv(1)
            assert chunk, "the bus closed the connection during authentication"
            line += chunk
        return line

    def _read_exactly(self, size):
        data = bytearray()
        while len(data) < size:
            chunk = self.sock.recv(size - len(data))
            assert chunk, "the bus closed the connection"
            data += chunk
        return bytes(data)

    def _read_message(self):
        """The next message as (type, reply serial, body); only the fields
        that the peer itself needs are decoded."""
        fixed = self._read_exactly(16)
        message_type = fixed[1]
        body_length, _serial, fields_length = struct.unpack_from("<III", fixed, 4)
        fields = self._read_exactly(fields_length + (-(16 + fields_length) % 8))
        body = self._read_exactly(body_length)
        reply_serial, at = None, 0
        while at < fields_length:
            at += -(16 + at) % 8
            code, signature_length = fields[at], fields[at + 1]
            value_type = fields[at + 2:at + 2 + signature_length].decode()
            at += 3 + signature_length
            if value_type == "g":
                at += fields[at] + 2
                continue
            at += -(16 + at) % 4
            (value,) = struct.unpack_from("<I", fields, at)
            if code == 5:
                reply_serial = value
            at += 4 if value_type == "u" else 4 + value + 1
        return message_type, reply_serial, body

    def _read_hello_reply(self):
        while True:
            message_type, reply_serial, body = self._read_message()
            if message_type == METHOD_RETURN and reply_serial == 1:
                (length,) = struct.unpack_from("<I", body)
                return body[4:4 + length].decode()

    def sync(self):
        """Returns once the daemon has routed everything sent so far: it
        handles one connection's messages in order, so the reply to a call
        made now comes after them."""
        self._serial += 1
        self.send(marshal(METHOD_CALL, self._serial, path="/org/freedesktop/DBus",
                          interface="org.freedesktop.DBus", member="GetId", destination="org.freedesktop.DBus"))
        while True:
            message_type, reply_serial, _body = self._read_message()
            if message_type in (METHOD_RETURN, ERROR) and reply_serial == self._serial:
                return

    def send(self, data):
        self.sock.sendall(data)

    def close(self):
        self.sock.close()


# A sender field is only for messages that do not pass through the daemon
# (which stamps the true one): see forging_proxy.py.

def method_return(destination, reply_serial, signature="", args=(), **sender):
    return marshal(METHOD_RETURN, 1, signature, args, flags=NO_REPLY_EXPECTED,
                   destination=destination, reply_serial=reply_serial, **sender)


def error_reply(destination, reply_serial, name="org.freedesktop.DBus.Error.Failed", text="forged", **sender):
    return marshal(ERROR, 1, "s", [text], flags=NO_REPLY_EXPECTED,
                   destination=destination, reply_serial=reply_serial, error_name=name, **sender)


def signal(member, signature, args, destination=None, path="/org/freedesktop/Notifications",
           interface="org.freedesktop.Notifications"):
    fields = {"path": path, "interface": interface, "member": member}
    if destination is not None:
        fields["destination"] = destination
    return marshal(SIGNAL, 1, signature, args, **fields)
