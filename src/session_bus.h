// Where the session bus is, and the connection to it: opened, authenticated
// and registered with the bus daemon before the bridge asks anything else.
// main() opens it once; everything else borrows it.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "bus.h"

namespace bridge {

// A stage that either succeeds or finds that this desktop cannot offer
// actionable notifications; the reason is one of the `reason::` codes.
struct NotAvailable {
    std::string_view reason;
    // The bus answered for the service: no connection owns its name and
    // none can be started, or the call was not let through (a filtering
    // proxy's refusal). The desktop portal may still show the notification.
    bool service_unreachable = false;
};
template <class T = void>
using Availability = std::expected<T, NotAvailable>;

// Where the session bus is: DBUS_SESSION_BUS_ADDRESS, else the socket "bus"
// in XDG_RUNTIME_DIR, else in /run/user/<effective uid>.
std::string session_bus_address();

// How many rounds of reading or writing the authentication may take before
// the bus is taken for none: a real bus needs 5, a bus that keeps answering
// with lines that lead nowhere gets about half as many answers.
inline constexpr int handshake_rounds = 128;

// Connects, authenticates and says Hello to the bus daemon before it
// returns, so that every one of those failures is "session-bus-unavailable".
// Hello goes through call_method like every later call, without a time
// limit; a bus that refuses the authentication ends the connection, and
// with it the wait, and one that talks past handshake_rounds is left.
Availability<std::unique_ptr<Bus>> open_session_bus();

}  // namespace bridge
