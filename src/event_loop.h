// The wait for the outcome of a shown notification. It runs on the calling
// thread and multiplexes the bus connection and standard input with poll(2).
#pragma once

#include <cstddef>
#include <cstdint>

#include "error.h"
#include "bus.h"
#include "server_signals.h"
#include "service_owner.h"
#include "protocol.h"

namespace bridge {

// What the loop uses; run() owns all of it and keeps it until the loop ends.
struct LoopInputs {
    LineReader& input;
    Subscription& actions_invoked;
    Subscription& notifications_closed;
    Bus& bus;
    const ServiceOwner& owner;
    std::size_t action_count;
    bool offers_actions;  // false: shown without buttons, and no key is ours
    std::uint32_t notification_id;
};

// Waits on the three sources (ActionInvoked signals, NotificationClosed
// signals, command lines) until the outcome is known. Each wake-up asks
// them in that cyclic order from a start drawn at random, so none can
// starve another; but the server's own signals are taken in the order the
// server sent them, so a button press followed by the server's closure is
// never reported as a mere closure. Writes click, action and closed events
// and closes the notification where the outcome calls for it; a server that
// goes away takes its notification with it, which reads as closed.
Result<> run_event_loop(const LoopInputs& in);

}  // namespace bridge
