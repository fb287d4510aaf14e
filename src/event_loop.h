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
#include "request.h"

namespace bridge {

// What the loop uses; run() owns all of it and keeps it until the loop ends.
struct LoopInputs {
    LineReader& input;
    ServerSignals& signals;
    Bus& bus;
    ServiceOwner& owner;
    // The request as shown; updates change the loop's own copy.
    const ShowRequest& request;
    bool buttons;  // false: shown without buttons, and no action key is ours
    bool reply_field;  // the server opens a reply field for the reply button
    std::uint32_t notification_id;
};

// Waits on the server's signals and on command lines until the outcome is
// known. Each wake-up asks three positions (ActionInvoked, NotificationClosed,
// command lines) in that cyclic order from a start drawn at random, so none
// can starve another; the server's signals come from one queue in the order
// the server sent them, so a button press followed by the server's closure
// is never reported as a mere closure. Writes click, action and closed events
// and closes the notification where the outcome calls for it; a server that
// goes away takes its notification with it, which reads as closed.
//
// An update command changes the notification in place and is answered with
// updated or refused before anything else is read. Signals that arrive
// while its call is pending wait in the queue and are judged against the
// id and the actions in force when they arrived.
Result<> run_event_loop(const LoopInputs& in);

}  // namespace bridge
