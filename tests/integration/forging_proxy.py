"""A relay between one bridge and the bus that slips forged replies in
ahead of the true ones.

Another connection can send a reply carrying any serial, and the daemon
delivers it stamped with that connection's unique name as sender. A
sprayer through the daemon races the true reply, and the bus daemon
answers its own methods at once, so it rarely wins. This
relay sees each call as the bridge sends it, and delivers to the bridge,
before forwarding the call, exactly what the daemon would deliver had
another connection answered first: a reply with the call's serial and that
connection's unique name as sender. So the bridge's check of who answered
is driven for every call, the bus daemon's included.
"""

import select
import socket
import struct
import threading

from raw_peer import METHOD_CALL, METHOD_RETURN


def message_size(buffer):
    """Length of the first whole message in `buffer`, or None."""
    if len(buffer) < 16:
        return None
    body_length, _serial, fields_length = struct.unpack_from("<III", buffer, 4)
    size = 16 + fields_length + (-(16 + fields_length) % 8) + body_length
    return size if len(buffer) >= size else None


def header_fields(message):
    """The string and uint32 header fields of a little-endian message, by code."""
    _body_length, _serial, fields_length = struct.unpack_from("<III", message, 4)
    fields, at, end = {}, 16, 16 + fields_length
    while at < end:
        at += -at % 8
        code, signature_length = message[at], message[at + 1]
        value_type = chr(message[at + 2])
        at += 3 + signature_length
        if value_type == "g":
            length = message[at]
            fields[code] = message[at + 1:at + 1 + length].decode()
            at += length + 2
            continue
        at += -at % 4
        (value,) = struct.unpack_from("<I", message, at)
        if value_type == "u":
            fields[code] = value
            at += 4
        else:
            fields[code] = message[at + 4:at + 4 + value].decode()
            at += 4 + value + 1
    return fields


MEMBER, REPLY_SERIAL = 3, 5


class ForgingProxy:
    """Listens on `path`; relays the first connection to `bus_path`.

    `forge(member, serial, bridge_name)` returns the forged messages (bytes)
    to deliver ahead of each call that the bridge makes."""

    def __init__(self, path, bus_path, forge):
        self.address = f"unix:path={path}"
        self._forge = forge
        self._listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._listener.bind(str(path))
        self._listener.listen(1)
        self._bus_path = str(bus_path)
        self.forged_calls = []
        self._thread = threading.Thread(target=self._relay, daemon=True)
        self._thread.start()

    def _relay(self):
        client, _ = self._listener.accept()
        bus = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        bus.connect(self._bus_path)
        # Authentication: lines, relayed as they are, until the client's
        # BEGIN and one server line for each of its commands before it.
        from_client, from_bus = bytearray(), bytearray()
        client_lines = server_lines = 0
        began = False
        hello_serial, bridge_name = None, None
        while True:
            ready, _, _ = select.select([client, bus], [], [])
            for end in ready:
                try:
                    data = end.recv(1 << 16)
                except ConnectionResetError:
                    data = b""
                if not data:  # either side gone: so is the other
                    client.close()
                    bus.close()
                    return
                if end is client:
                    from_client += data
                else:
                    from_bus += data
            # Client to bus.
            while not began and b"\r\n" in from_client:
                line, _, rest = bytes(from_client).partition(b"\r\n")
                bus.sendall(line + b"\r\n")
                from_client[:] = rest
                if line == b"BEGIN":
                    began = True
                else:
                    client_lines += 1
            while began and (size := message_size(from_client)):
                message = bytes(from_client[:size])
                del from_client[:size]
                if message[1] == METHOD_CALL:
                    serial = struct.unpack_from("<I", message, 8)[0]
                    member = header_fields(message).get(MEMBER)
                    if member == "Hello":
                        hello_serial = serial
                    elif bridge_name:
                        forged = self._forge(member, serial, bridge_name)
                        if forged:
                            self.forged_calls.append(member)
                            client.sendall(b"".join(forged))
                bus.sendall(message)
            # Bus to client.
            while server_lines < client_lines and b"\r\n" in from_bus:
                line, _, rest = bytes(from_bus).partition(b"\r\n")
                client.sendall(line + b"\r\n")
                from_bus[:] = rest
                server_lines += 1
            while server_lines >= client_lines and began and (size := message_size(from_bus)):
                message = bytes(from_bus[:size])
                del from_bus[:size]
                if message[1] == METHOD_RETURN and header_fields(message).get(REPLY_SERIAL) == hello_serial:
                    body = message[size - struct.unpack_from("<I", message, 4)[0]:]
                    bridge_name = body[4:4 + struct.unpack_from("<I", body)[0]].decode()
                client.sendall(message)

    def close(self):
        self._listener.close()

