// The notification server's two signals, ActionInvoked and
// NotificationClosed: one Subscription per member, started by main() once
// the bus is open. The bus hands every message it reads to each
// subscription, which keeps its server's signals, decoded, until the event
// loop takes them.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <variant>

#include "bus.h"
#include "error.h"
#include "protocol.h"
#include "service_owner.h"

namespace bridge {

// A kept signal of the server, decoded as it arrives so that no long body
// (an action key can be of any length) is held while it waits: the
// notification id it names and, for ActionInvoked, what its key means for a
// request of up to four actions. The id is read first; a body that goes on
// otherwise than the member's signature says is kept as `malformed`, which
// fails the run when the signal names this run's notification. A signal
// whose id cannot be read at all is kept as its error, which fails the run
// whichever notification it names.
struct ServerSignal {
    std::uint32_t notification_id = 0;
    std::optional<BridgeEvent> event;
    std::optional<Error> malformed;
};

struct StreamEnded {};
// The connection that showed the notification has lost the service's name:
// the notification went with it.
struct ServerGone {};
using SignalItem = std::variant<Result<ServerSignal>, StreamEnded, ServerGone>;

// Reads a signal body of ActionInvoked (`action`) or NotificationClosed.
Result<ServerSignal> decode_signal(DBusMessage* signal, bool action);

// Signals of one member from the notification service, kept in arrival
// order until the event loop takes them. A signal is kept only when its
// sender is the connection that speaks for the service (ServiceOwner): any
// other program on the bus can emit a signal with the same member, path and
// interface, and it must never be taken for the server's. The stream ends
// when the bus connection is gone.
//
// The bus holds a pointer to it while it listens, so it is neither copied
// nor moved.
class Subscription {
public:
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    // Starts the owner watching if no subscription has yet, learns the
    // current owner, then registers this member's signal rule.
    static Result<std::unique_ptr<Subscription>> start(Bus& bus, const char* member, ServiceOwner& owner);

    // The next kept signal; once none is queued, the end of the stream or
    // the server gone; or nothing yet.
    std::optional<SignalItem> try_next();
    // When the next kept item arrived, if one is queued.
    [[nodiscard]] std::optional<std::uint64_t> next_arrival() const;

private:
    struct Kept {
        std::uint64_t arrival;
        Result<ServerSignal> signal;
    };

    Subscription(Bus& bus, const char* member, ServiceOwner& owner) : bus_(bus), member_(member), owner_(owner) {}

    void take(DBusMessage* message);

    Bus& bus_;
    const char* member_;
    ServiceOwner& owner_;
    Bus::Listening listening_;
    bool complete_ = false;  // the signal rule is in place
    std::deque<Kept> queue_;
};

}  // namespace bridge
