// Answers the method calls that other connections send to the bridge, as
// the D-Bus Specification asks of every connection. run() starts it once
// the bus is open; the bus hands it every message it reads.
#pragma once

#include "bus.h"

namespace bridge {

// org.freedesktop.DBus.Peer's Ping and GetMachineId are answered; any other
// call gets org.freedesktop.DBus.Error.UnknownMethod, so that no caller
// waits out its timeout. A call flagged NO_REPLY_EXPECTED gets nothing.
// Answering stops when the returned handle goes.
[[nodiscard]] Bus::Listening answer_method_calls(Bus& bus);

// The answer to one method call: a method return or an error, or none
// when the caller expects none (or libdbus cannot allocate one).
MessageHandle answer_to(DBusMessage* call);

}  // namespace bridge
